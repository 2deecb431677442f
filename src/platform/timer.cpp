// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/timer.h"

#include <algorithm>

#include <QTimer>

#include "platform/application.h"

namespace vorela {

// Qt takes a signed int of milliseconds; a long interval is waited for in slices.
static constexpr std::int64_t MaxSliceMs = 1 << 30;

TTimer::TTimer(TComponent* owner) : TComponent(owner), qt_(std::make_unique<QTimer>()) {
    qt_->setSingleShot(true);
    qt_->setTimerType(Qt::PreciseTimer);
    QObject::connect(qt_.get(), &QTimer::timeout, [this] { Expired(); });
    Restart();
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled) {
    if (enabled == enabled_) return; // a running timer keeps its count
    enabled_ = enabled;
    Restart();
}

void TTimer::SetInterval(std::uint32_t interval) {
    interval_ = interval;
    Restart();
}

std::int64_t TTimer::RemainingMs() const {
    if (!enabled_ || interval_ == 0) return -1;
    return std::max<std::int64_t>(0, deadline_.remainingTime());
}

void TTimer::Restart() {
    if (!enabled_ || interval_ == 0) {
        qt_->stop();
        return;
    }
    deadline_ = QDeadlineTimer(static_cast<qint64>(interval_), Qt::PreciseTimer);
    Schedule();
}

void TTimer::Schedule() {
    std::int64_t left = std::clamp<std::int64_t>(deadline_.remainingTime(), 0, MaxSliceMs);
    qt_->start(static_cast<int>(left));
}

void TTimer::Expired() {
    if (!enabled_ || interval_ == 0) return;
    if (!deadline_.hasExpired()) {
        Schedule(); // one slice of a long interval has passed
        return;
    }
    Restart(); // the next count starts now, before the handler may change anything
    if (OnTimer) Application::Instance().Guard([this] { OnTimer(this); });
}

} // namespace vorela
