// The program's start. Until the main window exists this holds one telephone, created with the
// values the window stores for it, and says where it listens; it runs until interrupted.
#include <cstdio>

#include <QApplication>

#include "app/storedvalues.h"
#include "platform/application.h"
#include "telephone/belmora.h"

namespace {

// The telephone's owner: resolves the handler names of its stored description.
class Shell : public vorela::TComponent {
public:
    Shell() : TComponent(nullptr) {}
    std::any MethodAddress(const std::string& name) override {
        if (name == "Belmora1Called")
            return vorela::TGeneralEvent::Handler([](vorela::TObject*, const vorela::AnsiString&) {
                vorela::Application::Instance().Dialogs().InformationBox("Information", "Get a call");
            });
        return {};
    }
};

} // namespace

int main(int argc, char** argv) {
    // Nothing is drawn yet, so a host without a display (a server, a test host) can run it too.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    Shell shell;
    auto* belmora1 = new vorela::TBelmora(&shell);
    belmora1->Name = "Belmora1";
    try {
        vorela::LoadProperties(*belmora1, vorela::Belmora1StoredValues);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorela: %s\n", e.what());
        return 1;
    }
    std::printf("Vorela %s: a telephone listening on UDP port %d (voice) and %d (ping).\n"
                "The main window is not built yet; press Ctrl+C to stop.\n",
                belmora1->Version().c_str(), belmora1->Local_Port(), belmora1->Local_Ping_Port());
    std::fflush(stdout);
    return app.exec();
}
