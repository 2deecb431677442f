// SPDX-License-Identifier: GPL-3.0-or-later
// TVorela: the program's one window. It lets the user type the other host's address, place a
// call, end it and switch auto-answer, and tells of an incoming call. All telephone behaviour is
// Belmora1's; the window adds only the button states and the auto-answer caption, and below
// the stored controls a status line (the address others call, whether calls from the internet
// get through and which calls are answered by themselves, the call in progress) with a button
// that copies the address, a mute toggle, and the ring and the "Incoming call" box (Answer,
// Decline) of a call that waits for the person.
//
// The controls come from main.ui; Belmora1 is created with the window and configured from the
// values the window stores for it (storedvalues.cpp), each handed to its writer in published
// order, its OnCalled bound to Belmora1Called by name. Everything runs on the UI thread; the
// click handlers run inside the application's guard, so an error escaping one is shown in the
// error box and the program goes on.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "app/callnotice.h"
#include "app/incomingcall.h"
#include "app/statusline.h"
#include "audio/ringer.h"
#include "net/portmapper.h"
#include "platform/component.h"
#include "telephone/belmora.h"
#include "telephone/callquality.h"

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

    // Below the stored controls: the status line and the button that copies the address.
    QLabel* StatusLine = nullptr;
    QPushButton* CopyAddress = nullptr;
    // Below those: the microphone's mute toggle (keys M and Ctrl+M).
    QPushButton* MuteButton = nullptr;
    // The box of a call that waits for the person (hidden otherwise).
    IncomingCallBox* IncomingBox = nullptr;

    // "Call": disables itself, enables "End Call", then places a call to the edit box's text
    // as it stands.
    void Button1Click(QObject* Sender);
    // "End Call": ends the call, enables "Call". "End Call" itself stays enabled.
    void Button2Click(QObject* Sender);
    // Switches auto-answer, decided by the button's caption, not by reading Auto_Answer.
    void Button3Click(QObject* Sender);
    // Belmora1's OnCalled: the "Incoming call" box for a call that waits for the person, else
    // (answered by itself) the modal "Get a call" box.
    void Belmora1Called(TObject* Sender, const AnsiString& text);
    // The incoming call's "Answer" and "Decline".
    void AnswerClick();
    void DeclineClick();
    // The mute toggle: the telephone's Mute follows it.
    void MuteClick();

    // The published handlers by name, for Belmora1's stored event values.
    std::any MethodAddress(const std::string& name) override;

    // What the router in front of this host does for the voice port (Off until told).
    void ShowMapping(const net::MappingStatus& status);
    // Takes this host's own address as given from now on, instead of asking the system each
    // time the status line is drawn (for tests).
    void UseHostAddress(std::optional<std::uint32_t> address);
    // The status line as shown (UTF-8).
    std::string StatusText() const;
    // What the telephone refused without a word, for --control's "counts": datagrams from the
    // peer's address that did not open in a private call (forged, changed, replayed), and
    // invitations from others during a call.
    std::string CountsText() const;
    // "Copy address": puts the address others call on the clipboard.
    void CopyAddressClick();
    // Told once at the end of each call whose sound ran: the call's delay stage by stage and
    // its lost sound, in one line (the program writes it to standard error under --control).
    std::function<void(const std::string&)> OnCallSummary;

    // A call that waits for the person rings (and the window asks the desktop for attention)
    // until the person answers or declines it, or the caller gives up.
    bool Ringing() const { return ringing_; }
    bool DemandsAttention() const { return attention_; }
    // The status line says that no sound server answers (found at start, or when a call's
    // devices would not open); rechecked every few seconds until one does.
    bool SaysNoSoundServer() const { return noSoundServer_; }
    void CheckSoundServer();

private:
    void UseWindowFont();
    void FitCaptions();
    void CallChanged(TBelmora::CallChange change);
    void RefreshStatus();
    void ReadQuality();
    void StartRinging();
    void StopRinging();
    // Closes the "Incoming call" box and its notice once no call waits any more.
    void FollowWaitingCall();
    // Turns the buttons to what the call allows: "End Call" while sound runs.
    void FollowSound();

    std::unique_ptr<Ui::Vorela> ui_;
    net::MappingStatus mapping_;
    // This host's own address, asked for whenever the line is drawn: it changes when the host
    // joins another network.
    std::function<std::optional<std::uint32_t>()> hostAddress_;
    StatusReport status_;
    CallPhase phase_ = CallPhase::Idle;
    QElapsedTimer talking_;    // since the call's sound started
    QTimer clock_;             // ticks the call's length while a call is on
    CallQualityMeter quality_; // the call's sound, read from the devices at each tick
    Ringer ringer_;
    bool ringing_ = false;
    bool attention_ = false;
    CallNotice notice_;
    bool noSoundServer_ = false;
    QTimer soundCheck_;
};

// The window's font: "MS Sans Serif" at 8 points (11 pixels) where it exists, otherwise the
// desktop's default sans-serif font at 8 points.
QFont WindowFont();

// The text of a control as the telephone takes it: one byte per character.
AnsiString ToAnsi(const QString& text);

} // namespace vorela
