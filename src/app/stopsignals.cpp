// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/stopsignals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "platform/object.h"

namespace vorela {

namespace {

// Carries a stop signal from the handler into the Qt event loop. OnStopSignal writes to a pipe,
// the notifier on its read end wakes the loop, and the slot empties the pipe, restores the earlier
// handlers and calls stop_. The pipe and the saved handlers are shared by the whole file, so two
// objects at once would overwrite each other's.
constexpr int StopSignals[] = {SIGINT, SIGTERM};

// The pipe the handler writes to; the only state a signal handler may touch.
int pipeEnds[2] = {-1, -1};
struct sigaction previous[2];

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

void RestoreHandlers() {
    for (std::size_t i = 0; i < std::size(StopSignals); ++i)
        ::sigaction(StopSignals[i], &previous[i], nullptr);
}

} // namespace

StopOnSignals::StopOnSignals(std::function<void()> stop) : stop_(std::move(stop)) {
    // Non-blocking, so that the slot's read loop ends once the pipe is empty and the handler
    // cannot hang on a full one.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(std::string("Cannot watch for stop signals: ") + std::strerror(errno));
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
        }
        notifier_->setEnabled(false);
        RestoreHandlers(); // a second signal is not taken gently
        stop_();
    });

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(StopSignals); ++i)
        ::sigaction(StopSignals[i], &action, &previous[i]);
}

StopOnSignals::~StopOnSignals() {
    // The handlers go first, so that no signal writes to a closed pipe, then the notifier, before
    // the descriptor it watches.
    RestoreHandlers();
    notifier_.reset();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace vorela
