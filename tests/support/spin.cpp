#include "support/spin.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace vorela::test {

namespace {
RecordingDialogs* installed = nullptr;

// Runs a real event loop (which sleeps while nothing happens) and looks at `stop` every few
// milliseconds, so a waiting test does not keep a core busy.
void RunLoopUntil(const std::function<bool()>& stop) {
    if (stop()) return;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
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
    return done();
}

void SpinFor(std::chrono::milliseconds time) {
    QDeadlineTimer deadline(time);
    RunLoopUntil([&] { return deadline.hasExpired(); });
}

RecordingDialogs& Dialogs() {
    return *installed;
}
void SetDialogs(RecordingDialogs* dialogs) {
    installed = dialogs;
}

} // namespace vorela::test
