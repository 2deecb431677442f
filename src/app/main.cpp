#include "app/main.h"

#include <algorithm>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "app/storedvalues.h"
#include "platform/application.h"
#include "ui_main.h"

namespace vorela {

namespace {

constexpr const char* StoredFontFamily = "MS Sans Serif";
constexpr int StoredFontPixels = 11; // 8 points at 96 pixels per inch
constexpr int FontPoints = 8;
constexpr QPoint StoredPosition{215, 140};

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
    UseWindowFont();
    move(StoredPosition);

    // Owned by the window's component side: freed with it, also when loading fails below.
    Belmora1 = new TBelmora(this);
    Belmora1->Name = "Belmora1";
    LoadProperties(*Belmora1, Belmora1StoredValues, this);

    const auto clicks = [this](QPushButton* button, void (TVorela::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] {
            Application::Instance().Guard([&] { (this->*handler)(button); });
        });
    };
    clicks(Button1, &TVorela::Button1Click);
    clicks(Button2, &TVorela::Button2Click);
    clicks(Button3, &TVorela::Button3Click);
}

TVorela::~TVorela() {
    // No click may reach a handler while the telephone goes (its destruction can run the
    // event loop), nor after.
    for (QPushButton* button : {Button1, Button2, Button3})
        button->disconnect(this);
    hide();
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
}

void TVorela::Belmora1Called(TObject*, const AnsiString&) {
    Application::Instance().Dialogs().InformationBox("Information", "Get a call");
}

std::any TVorela::MethodAddress(const std::string& name) {
    if (name == "Belmora1Called")
        return TGeneralEvent::Handler(
            [this](TObject* sender, const AnsiString& text) { Belmora1Called(sender, text); });
    return {};
}

} // namespace vorela
