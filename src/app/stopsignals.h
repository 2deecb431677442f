// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT and SIGTERM end the program the normal way: the handler only writes a byte into a
// pipe, and the event loop, which watches the pipe (also inside a box), then runs `stop` on the
// UI thread; so the window and its telephone are destroyed as on any other way out (a placed
// call is ended, the voice path stopped). A second signal, once the first was taken, ends the
// program at once.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace vorela {

class StopOnSignals : public QObject {
    Q_OBJECT

public:
    // One per process. Raises Exception when the pipe or the handlers cannot be set up.
    explicit StopOnSignals(std::function<void()> stop);
    // Puts the previous handlers back.
    ~StopOnSignals() override;

private:
    std::function<void()> stop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace vorela
