// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QWindow>

#include "app/storedvalues.h"
#include "net/addresses.h"
#include "platform/application.h"
#include "platform/wave/wave.h"
#include "telephone/privatecall.h"
#include "ui_main.h"

namespace vorela {

namespace {

constexpr const char* StoredFontFamily = "MS Sans Serif";
constexpr int StoredFontPixels = 11; // 8 points at 96 pixels per inch
constexpr int FontPoints = 8;
constexpr QPoint StoredPosition{215, 140};
// How often a missing sound server is looked for again.
constexpr int SoundCheckMs = 5000;
constexpr const char* BuiltInIcon = ":/vorela/vorela-64.png";
constexpr const char* Dot = " \u00B7 ";

CallPrivacy PrivacyOf(const PrivateCall& call) {
    CallPrivacy privacy;
    switch (call.GetState()) {
    case PrivateCall::State::Agreeing:
        privacy.kind = CallPrivacy::Kind::Agreeing;
        break;
    case PrivateCall::State::Encrypted:
        privacy.kind = CallPrivacy::Kind::Encrypted;
        privacy.words = call.Words();
        break;
    case PrivateCall::State::Plain:
        privacy.kind = CallPrivacy::Kind::Plain;
        break;
    case PrivateCall::State::Off:
        break;
    }
    return privacy;
}

// Widens (and heightens) a control whose text needs more room than its stored size gives in
// the font in use, keeping its top left corner, and never past the panel's inner edge. A label
// then sizes to its text; a button grows to its widest caption, so a caption that changes later
// does not move anything.
void GrowToFit(QWidget* control, const QStringList& captions, const QRect& inside) {
    QSize needed = control->size();
    auto* label = qobject_cast<QLabel*>(control);
    auto* button = qobject_cast<QPushButton*>(control);
    const QString current = label ? label->text() : button->text();
    for (const QString& caption : captions) {
        if (label) label->setText(caption);
        if (button) button->setText(caption);
        needed = needed.expandedTo(control->sizeHint());
    }
    if (label) label->setText(current);
    if (button) button->setText(current);
    const QRect wanted(control->pos(), needed);
    control->setGeometry(wanted.intersected(inside));
}

} // namespace

QFont WindowFont() {
    if (QFontDatabase::hasFamily(StoredFontFamily)) {
        QFont font(StoredFontFamily);
        font.setPixelSize(StoredFontPixels);
        return font;
    }
    // The generic family: whatever sans-serif face the desktop's font configuration names.
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(FontPoints);
    return font;
}

AnsiString ToAnsi(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return AnsiString(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

TVorela::TVorela(QWidget* parent) : QWidget(parent), TComponent(nullptr), ui_(new Ui::Vorela) {
    ui_->setupUi(this);
    Name = "Vorela";
    Panel1 = ui_->Panel1;
    Label1 = ui_->Label1;
    Edit1 = ui_->Edit1;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    Button3 = ui_->Button3;
    StatusLine = ui_->StatusLine;
    CopyAddress = ui_->CopyAddress;
    MuteButton = ui_->MuteButton;
    UseWindowFont();
    move(StoredPosition);
    setWindowIcon(
        QIcon::fromTheme(QStringLiteral("vorela"), QIcon(QString::fromLatin1(BuiltInIcon))));

    // What assistive technology reads: the label names the address box, the toggles say
    // whether they are on.
    Label1->setBuddy(Edit1);
    Edit1->setAccessibleName(QStringLiteral("Remote IP Address"));
    Button3->setCheckable(true);
    Button3->setAccessibleName(QStringLiteral("Answer calls by itself"));
    MuteButton->setAccessibleName(QStringLiteral("Mute the microphone"));
    MuteButton->setToolTip(QStringLiteral("Mute the microphone (M)"));
    StatusLine->setAccessibleName(QStringLiteral("Status"));

    // Owned by the window's component side: freed with it, also when loading fails below.
    Belmora1 = new TBelmora(this);
    Belmora1->Name = "Belmora1";
    LoadProperties(*Belmora1, Belmora1StoredValues, this);
    // Only neighbours are answered by themselves; the internet rings.
    Belmora1->OwnNetwork = net::OnOwnNetwork;
    Button3->setChecked(Belmora1->Auto_Answer);

    const auto clicks = [this](QPushButton* button, void (TVorela::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] {
            Application::Instance().Guard([&] { (this->*handler)(button); });
        });
    };
    clicks(Button1, &TVorela::Button1Click);
    clicks(Button2, &TVorela::Button2Click);
    clicks(Button3, &TVorela::Button3Click);
    connect(CopyAddress, &QPushButton::clicked, this, [this] { CopyAddressClick(); });
    connect(MuteButton, &QPushButton::clicked, this,
            [this] { Application::Instance().Guard([&] { MuteClick(); }); });
    // Enter in the address box presses "Call", when "Call" can be pressed.
    connect(Edit1, &QLineEdit::returnPressed, this, [this] {
        if (Button1->isEnabled()) Button1->click();
    });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_M), QKeySequence(Qt::CTRL | Qt::Key_M)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] {
            if (MuteButton->isEnabled()) MuteButton->click();
        });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            [this] { close(); });

    IncomingBox = new IncomingCallBox(this);
    IncomingBox->setFont(font());
    IncomingBox->OnAnswer = [this] { Application::Instance().Guard([&] { AnswerClick(); }); };
    IncomingBox->OnDecline = [this] { Application::Instance().Guard([&] { DeclineClick(); }); };
    notice_.OnAnswer = IncomingBox->OnAnswer;
    notice_.OnDecline = IncomingBox->OnDecline;

    Belmora1->OnCallChange = [this](TBelmora::CallChange change) { CallChanged(change); };
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, [this] {
        ReadQuality();
        RefreshStatus();
    });
    hostAddress_ = net::OutgoingAddress;
    soundCheck_.setInterval(SoundCheckMs);
    connect(&soundCheck_, &QTimer::timeout, this, [this] { CheckSoundServer(); });
    RefreshStatus();
    // Once the window is up: the answer may take a moment.
    QTimer::singleShot(0, this, [this] { CheckSoundServer(); });
}

TVorela::~TVorela() {
    // No click may reach a handler while the telephone goes (its destruction can run the
    // event loop), nor after.
    for (QPushButton* button : {Button1, Button2, Button3, CopyAddress, MuteButton})
        button->disconnect(this);
    IncomingBox->OnAnswer = nullptr;
    IncomingBox->OnDecline = nullptr;
    notice_.OnAnswer = nullptr;
    notice_.OnDecline = nullptr;
    notice_.Withdraw();
    clock_.stop();
    soundCheck_.stop();
    StopRinging();
    hide();
    Belmora1->OnCallChange = nullptr;
    delete Belmora1;
    Belmora1 = nullptr;
}

void TVorela::UseWindowFont() {
    setFont(WindowFont());
    FitCaptions();
}

void TVorela::FitCaptions() {
    layout()->activate(); // the panel takes the client area now, not when first shown
    const QRect inside = Panel1->contentsRect();
    GrowToFit(Label1, {Label1->text()}, inside);
    GrowToFit(Button1, {Button1->text()}, inside);
    GrowToFit(Button2, {Button2->text()}, inside);
    GrowToFit(Button3, {AutoanswerOnCaption, AutoanswerOffCaption}, inside);
    GrowToFit(CopyAddress, {CopyAddress->text()}, inside);
    GrowToFit(MuteButton, {MuteButton->text()}, inside);
}

void TVorela::Button1Click(QObject*) {
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    Belmora1->PlaceCall(ToAnsi(Edit1->text()));
}

void TVorela::Button2Click(QObject*) {
    Belmora1->SetCalling(false);
    Button1->setEnabled(true);
}

void TVorela::Button3Click(QObject*) {
    if (Button3->text() == QLatin1String(AutoanswerOnCaption)) {
        Belmora1->Auto_Answer = false;
        Button3->setText(AutoanswerOffCaption);
    } else {
        Belmora1->Auto_Answer = true;
        Button3->setText(AutoanswerOnCaption);
    }
    Button3->setChecked(Belmora1->Auto_Answer);
    RefreshStatus();
}

void TVorela::Belmora1Called(TObject*, const AnsiString&) {
    if (Belmora1->WaitingForPerson()) {
        // The person decides: one box (a later caller's replaces an earlier one's), the ring,
        // and the desktop's notice.
        const AnsiString caller = Belmora1->WaitingCaller();
        const QString who = QString::fromLatin1(caller.data(), qsizetype(caller.size()));
        const QString codec = QString::fromStdString(CodecLabel(Belmora1->WaitingCodec()));
        const QString text = QStringLiteral("Call from ") + who + QString::fromUtf8(Dot) + codec;
        IncomingBox->Offer(text);
        Application::Instance().Dialogs().Opened("incoming", ToAnsi(text));
        if (!ringing_) StartRinging();
        notice_.Show(QStringLiteral("Call from ") + who, codec);
        return;
    }
    // Answered by itself already (or the peer invited again during the call).
    Application::Instance().Dialogs().InformationBox("Information", "Get a call");
}

void TVorela::AnswerClick() {
    IncomingBox->Withdraw();
    notice_.Withdraw();
    StopRinging(); // before the call's sound takes the devices
    Belmora1->AnswerCall();
    FollowSound();
}

void TVorela::DeclineClick() {
    IncomingBox->Withdraw();
    notice_.Withdraw();
    StopRinging();
    Belmora1->DeclineCall();
}

void TVorela::MuteClick() {
    Belmora1->Mute = MuteButton->isChecked();
    RefreshStatus();
}

void TVorela::FollowWaitingCall() {
    if (Belmora1->WaitingForPerson()) return;
    if (IncomingBox->isVisible()) IncomingBox->Withdraw();
    notice_.Withdraw();
    StopRinging();
}

void TVorela::FollowSound() {
    // Either side hangs up: "End Call" works for the one who was called too.
    if (Belmora1->AudioRunning()) Button2->setEnabled(true);
    RefreshStatus();
}

void TVorela::ShowMapping(const net::MappingStatus& status) {
    mapping_ = status;
    RefreshStatus();
}

void TVorela::UseHostAddress(std::optional<std::uint32_t> address) {
    hostAddress_ = [address] { return address; };
    RefreshStatus();
}

std::string TVorela::StatusText() const {
    return status_.text;
}

std::string TVorela::CountsText() const {
    return "dropped " + std::to_string(Belmora1->PrivateCallState().Dropped()) +
           ", unanswered invitations " + std::to_string(Belmora1->StrangerInvitations());
}

void TVorela::CopyAddressClick() {
    if (!status_.address.empty())
        QGuiApplication::clipboard()->setText(QString::fromStdString(status_.address));
}

void TVorela::CallChanged(TBelmora::CallChange change) {
    if (change == TBelmora::CallChange::NoDevices) CheckSoundServer();
    // Devices that opened have a server behind them.
    if (Belmora1->AudioRunning() && noSoundServer_) {
        noSoundServer_ = false;
        soundCheck_.stop();
    }
    FollowWaitingCall(); // the caller gave up, or the call was decided
    FollowSound();
}

void TVorela::CheckSoundServer() {
    noSoundServer_ = !wave::CurrentWaveDriver().ServerAnswers();
    if (noSoundServer_ && !soundCheck_.isActive()) soundCheck_.start();
    if (!noSoundServer_) soundCheck_.stop();
    RefreshStatus();
}

void TVorela::RefreshStatus() {
    CallPhase phase = CallPhase::Idle;
    if (Belmora1->Calling() && Belmora1->AwaitingAnswer())
        phase = CallPhase::Calling;
    else if (Belmora1->AudioRunning())
        phase = CallPhase::Talking;
    else if (Belmora1->WaitingForPerson())
        phase = CallPhase::Ringing;
    if (phase == CallPhase::Talking && phase_ != CallPhase::Talking) {
        talking_.start();
        wave::CaptureFigures capture;
        wave::PlaybackFigures playback;
        double bufferMs = 0;
        Belmora1->SoundFigures(&capture, &playback, &bufferMs);
        quality_.Start(bufferMs);
    }
    if (phase_ == CallPhase::Talking && phase != CallPhase::Talking && OnCallSummary)
        OnCallSummary(quality_.Summary());
    phase_ = phase;

    StatusFacts facts;
    facts.mapping = mapping_;
    facts.hostAddress = hostAddress_();
    facts.port = Belmora1->Local_Port();
    facts.call = phase;
    facts.peer = phase == CallPhase::Ringing ? Belmora1->WaitingCaller() : Belmora1->Remote_IP();
    facts.codec = phase == CallPhase::Ringing ? Belmora1->WaitingCodec() : Belmora1->Connection;
    if (Belmora1->Auto_Answer)
        facts.answering = Belmora1->Answer_Everyone ? Answering::Everyone : Answering::OwnNetworks;
    facts.muted = Belmora1->Mute;
    facts.noSoundServer = noSoundServer_;
    if (phase == CallPhase::Talking) facts.seconds = talking_.elapsed() / 1000;
    facts.privacy = PrivacyOf(Belmora1->PrivateCallState());
    if (phase == CallPhase::Talking) {
        if (const auto quality = quality_.Now()) facts.quality = QualityText(*quality);
    }
    status_ = DescribeStatus(facts);

    StatusLine->setText(QString::fromStdString(status_.text));
    StatusLine->setToolTip(QString::fromStdString(status_.detail));
    CopyAddress->setEnabled(!status_.address.empty());
    // The length ticks while a call is on; an idle window has nothing that changes by itself.
    if (phase == CallPhase::Idle)
        clock_.stop();
    else if (!clock_.isActive())
        clock_.start();
}

// A second's figures from the sound devices, while the call's sound runs.
void TVorela::ReadQuality() {
    if (phase_ != CallPhase::Talking) return;
    wave::CaptureFigures capture;
    wave::PlaybackFigures playback;
    double bufferMs = 0;
    if (Belmora1->SoundFigures(&capture, &playback, &bufferMs)) quality_.Sample(capture, playback);
}

void TVorela::StartRinging() {
    ringing_ = true;
    ringer_.Start(); // silent when no device plays it: the box and the attention still tell
    attention_ = true;
    QApplication::alert(this, 0); // until the window is looked at, or the ring ends
    RefreshStatus();
}

void TVorela::StopRinging() {
    if (!ringing_) return;
    ringing_ = false;
    ringer_.Stop();
    if (attention_) {
        attention_ = false;
        // Qt offers no public way to withdraw a request for attention before the window is
        // activated; its own timed alert withdraws through this slot.
        QWindow* handle = windowHandle();
        if (handle && handle->metaObject()->indexOfMethod("_q_clearAlert()") >= 0)
            QMetaObject::invokeMethod(handle, "_q_clearAlert");
    }
    RefreshStatus();
}

std::any TVorela::MethodAddress(const std::string& name) {
    if (name == "Belmora1Called")
        return TGeneralEvent::Handler(
            [this](TObject* sender, const AnsiString& text) { Belmora1Called(sender, text); });
    return {};
}

} // namespace vorela
