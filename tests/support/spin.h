// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting in tests: spin the event loop until a condition holds, with a deadline. Never sleep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "doubles/recording_dialogs.h"

class QTimer;

namespace vorela::test {

// Runs the event loop until `done` returns true or `timeout` passes; returns `done()`.
bool SpinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the event loop for the given time (for "nothing else happens" checks).
void SpinFor(std::chrono::milliseconds time);

// Runs `tick` on the event loop about every `interval`, as long as it lives, catching up on
// ticks a busy machine delayed (so that `tick` runs as often as the time passed says): for
// feeding a device at the pace a call's datagrams arrive.
class Every {
public:
    Every(std::chrono::milliseconds interval, std::function<void()> tick);
    ~Every();
    Every(const Every&) = delete;
    Every& operator=(const Every&) = delete;

private:
    std::unique_ptr<QTimer> timer_;
};

// The recording dialogs the test program installed. Tests clear it in their fixtures.
RecordingDialogs& Dialogs();
void SetDialogs(RecordingDialogs* dialogs);

} // namespace vorela::test
