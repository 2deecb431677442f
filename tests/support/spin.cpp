// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/spin.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdint>

namespace vorela::test {

namespace {
RecordingDialogs* installed = nullptr;

// Runs a real event loop (which sleeps while nothing happens) and looks at `stop` every few
// milliseconds, so a waiting test does not keep a core busy.
void RunLoopUntil(const std::function<bool()>& stop) {
    // A condition that already holds returns here without any event being handled.
    if (stop()) return;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    // The timer and the loop are locals of this call, so the captured references stay valid for as
    // long as polling runs.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stop()) loop.quit();
    });
    poll.start(2);
    loop.exec();
}
} // namespace

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    RunLoopUntil([&] { return done() || deadline.hasExpired(); });
    // Asked again after the loop, so a condition met just at the deadline still counts; `done`
    // must therefore give the same answer when called twice.
    return done();
}

void SpinFor(std::chrono::milliseconds time) {
    QDeadlineTimer deadline(time);
    RunLoopUntil([&] { return deadline.hasExpired(); });
}

Every::Every(std::chrono::milliseconds interval, std::function<void()> tick)
    : timer_(std::make_unique<QTimer>()) {
    const auto start = std::chrono::steady_clock::now();
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout,
                     [start, interval, tick = std::move(tick), done = std::int64_t{0}]() mutable {
                         // Whole intervals since the start, rounded down: with 20 ms and a loop
                         // held up for 70 ms, `due` is 3 and the ticks still owed run back to
                         // back.
                         const auto due = (std::chrono::steady_clock::now() - start) / interval;
                         for (; done < due; ++done)
                             tick();
                     });
    // Polling at a quarter of the interval keeps a tick's lateness small; 3 ms / 4 rounds to 0,
    // hence the 1 ms floor.
    timer_->start(std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), interval / 4));
}

Every::~Every() = default;

RecordingDialogs& Dialogs() {
    // SetDialogs must have run first, as main does before the tests start.
    return *installed;
}
void SetDialogs(RecordingDialogs* dialogs) {
    installed = dialogs;
}

} // namespace vorela::test
