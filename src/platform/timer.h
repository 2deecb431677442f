// SPDX-License-Identifier: GPL-3.0-or-later
// TTimer: a component that fires OnTimer every Interval milliseconds while Enabled.
//
// Interval is an unsigned 32-bit count of milliseconds; 0 never fires, and values above
// 2^31-1 ms (about 24.8 days) work rather than wrapping into "fire at once". Enabling a running
// timer keeps its count; changing Interval restarts a running count. Runs on the UI thread;
// OnTimer is called through the application's guard.
#pragma once

#include <cstdint>
#include <memory>

#include <QDeadlineTimer>

#include "platform/component.h"
#include "platform/event.h"

class QTimer;

namespace vorela {

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    std::uint32_t Interval() const { return interval_; }
    void SetInterval(std::uint32_t interval);

    TNotifyEvent OnTimer;

    // Milliseconds until the next tick, or -1 when the timer will not fire.
    std::int64_t RemainingMs() const;

private:
    void Restart();
    void Schedule();
    void Expired();

    bool enabled_ = true;
    std::uint32_t interval_ = 1000;
    std::unique_ptr<QTimer> qt_;
    QDeadlineTimer deadline_;
};

} // namespace vorela
