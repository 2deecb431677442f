// SPDX-License-Identifier: GPL-3.0-or-later
// The program's start: the command line, the application object, the main window (which
// creates its telephone from the stored values), the check that its ports are its own, the
// mapping of the voice port on the router in front of this host, the event loop, and the way
// out, on which the window and with it the telephone are destroyed (a placed call is ended, the
// voice path stopped) and the mapping is removed: when the window is closed, or on SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <unistd.h>

#include "app/announcingdialogs.h"
#include "app/commandline.h"
#include "app/control.h"
#include "app/main.h"
#include "app/ports.h"
#include "app/stopsignals.h"
#include "net/portmapper.h"
#include "platform/application.h"
#include "platform/wave/pulse_driver.h"

namespace {

// Closing the main window ends the program, also while boxes are open: every running loop
// (the main one and those of the boxes) is told to end, and the handlers that opened the boxes
// return on the way out.
class EndOnClose : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) QCoreApplication::exit(0);
        return QObject::eventFilter(watched, event);
    }
};

void SayLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed = vorela::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* error = std::get_if<vorela::CommandLineError>(&parsed)) {
        std::fprintf(stderr, "vorela: %s\nTry 'vorela --help' for more information.\n",
                     error->message.c_str());
        return 2;
    }
    const auto& options = std::get<vorela::CommandLine>(parsed);
    if (options.help) {
        std::fputs(vorela::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(vorela::VersionText().c_str(), stdout);
        return 0;
    }
    if (!options.echoCancellation) vorela::wave::SetEchoCancellation(false);

    // A host without a display (a server, a test host) draws the window off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The options are ours alone: Qt's settings come from its environment variables.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName("vorela");
    QApplication::setApplicationVersion(VORELA_VERSION);
    // The launcher entry's name: a desktop finds the window's icon and menu entry by it.
    QGuiApplication::setDesktopFileName("org.vorela.Vorela");

    vorela::QtDialogs boxes;
    std::optional<vorela::AnnouncingDialogs> announcing;
    if (options.control) {
        // A controller that went away must not end the program unannounced on the next line
        // written: the write fails instead, and the window stays.
        std::signal(SIGPIPE, SIG_IGN);
        announcing.emplace(boxes, SayLine);
        vorela::Application::Instance().SetDialogs(&*announcing);
    }

    std::unique_ptr<vorela::TVorela> window;
    std::unique_ptr<vorela::StopOnSignals> stop;
    try {
        window = std::make_unique<vorela::TVorela>();
        if (options.codec) window->Belmora1->Connection = *options.codec;
        window->Belmora1->SetEncryption(options.encryption);
        if (options.answerEveryone) window->Belmora1->Answer_Everyone = true;
        if (options.control)
            window->OnCallSummary = [](const std::string& summary) {
                std::fprintf(stderr, "vorela: call quality: %s\n", summary.c_str());
            };
        stop = std::make_unique<vorela::StopOnSignals>([&window] { window->close(); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorela: %s\n", vorela::MessageOf(error).c_str());
        return 1;
    }
    // A copy that cannot hear calls must not look as if it could. It always says why on
    // standard error; a box also tells whoever started it from a desktop's menu (or drives it
    // with --control), over its window so that it is clear which program speaks, and the copy
    // ends once the box is closed. Off screen nobody could close the box: it ends at once.
    const vorela::PortsReport ports = vorela::CheckPorts(*window->Belmora1);
    if (!ports.warning.empty()) std::fprintf(stderr, "vorela: %s\n", ports.warning.c_str());
    const bool deaf = !ports.fatal.empty();
    if (deaf) {
        std::fprintf(stderr, "vorela: %s\n", ports.fatal.c_str());
        if (!options.control && QGuiApplication::platformName() == QLatin1String("offscreen"))
            return 1;
    }

    EndOnClose endOnClose;
    window->installEventFilter(&endOnClose);
    window->show();

    // Asked on a thread of its own: a router that is slow or absent delays neither the window
    // nor a call.
    std::unique_ptr<vorela::net::PortMapper> mapper;
    if (options.portMapping) {
        mapper = std::make_unique<vorela::net::PortMapper>(
            vorela::net::HomeRouterProtocols(),
            static_cast<std::uint16_t>(window->Belmora1->Local_Port()));
        QObject::connect(mapper.get(), &vorela::net::PortMapper::Changed, window.get(),
                         &vorela::TVorela::ShowMapping);
        mapper->Start();
    }

    std::unique_ptr<vorela::ControlChannel> control;
    if (options.control) {
        control = std::make_unique<vorela::ControlChannel>(*window, STDIN_FILENO, SayLine);
        QTimer::singleShot(0, [] { SayLine("ready"); }); // once the loop runs
    }
    if (deaf) {
        QTimer::singleShot(0, [&ports] {
            auto& application = vorela::Application::Instance();
            application.Dialogs().ErrorBox(application.Title(), ports.fatal);
            QCoreApplication::exit(1);
        });
    }

    const int status = app.exec();
    control.reset();
    stop.reset();
    window.reset();
    // Until the router has removed the mapping, or the bound has passed; a signal meanwhile
    // ends the program at once (the handlers are the default ones again).
    if (mapper) mapper->Stop(vorela::net::QuitBound);
    mapper.reset();
    vorela::Application::Instance().SetDialogs(nullptr);
    return deaf ? 1 : status;
}
