// TVorela: the program's one window. It lets the user type the other host's address, place a
// call, end it and switch auto-answer, and tells of an incoming call. All telephone behaviour is
// Belmora1's; the window adds only the button states and the auto-answer caption.
//
// The controls come from main.ui; Belmora1 is created with the window and configured from the
// values the window stores for it (storedvalues.cpp), each handed to its writer in published
// order, its OnCalled bound to Belmora1Called by name. Everything runs on the UI thread; the
// click handlers run inside the application's guard, so an error escaping one is shown in the
// error box and the program goes on.
#pragma once

#include <any>
#include <memory>
#include <string>

#include <QWidget>

#include "platform/component.h"
#include "telephone/belmora.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class Vorela;
}

namespace vorela {

class TVorela : public QWidget, public TComponent {
    Q_OBJECT

public:
    static constexpr const char* AutoanswerOnCaption = "Autoanswer on";
    static constexpr const char* AutoanswerOffCaption = "Autoanswer off";

    // Creates the controls and Belmora1 (whose construction binds the voice and ping ports)
    // and loads Belmora1's stored values. Raises when they cannot be loaded.
    explicit TVorela(QWidget* parent = nullptr);
    // Destroys Belmora1 first, while the window is still whole: its destruction ends a call it
    // placed and stops its voice path, and may run the event loop meanwhile.
    ~TVorela() override;

    // The window's parts, in declared order. The window owns them all; the panel is the parent
    // of the label, the edit box and the three buttons.
    QFrame* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    TBelmora* Belmora1 = nullptr;
    QPushButton* Button3 = nullptr;

    // "Call": disables itself, enables "End Call", then places a call to the edit box's text
    // as it stands.
    void Button1Click(QObject* Sender);
    // "End Call": ends the call, enables "Call". "End Call" itself stays enabled.
    void Button2Click(QObject* Sender);
    // Switches auto-answer, decided by the button's caption, not by reading Auto_Answer.
    void Button3Click(QObject* Sender);
    // Belmora1's OnCalled: the modal "Get a call" box.
    void Belmora1Called(TObject* Sender, const AnsiString& text);

    // The published handlers by name, for Belmora1's stored event values.
    std::any MethodAddress(const std::string& name) override;

private:
    void UseWindowFont();
    void FitCaptions();

    std::unique_ptr<Ui::Vorela> ui_;
};

// The window's font: "MS Sans Serif" at 8 points (11 pixels) where it exists, otherwise the
// desktop's default sans-serif font at 8 points.
QFont WindowFont();

// The text of a control as the telephone takes it: one byte per character.
AnsiString ToAnsi(const QString& text);

} // namespace vorela
