// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/acm/chooserdialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "platform/acm/chooserformats.h"
#include "platform/acm/driver.h"

namespace vorela::acm {

namespace {

// Lets the user pick an audio format from the ChooserFormats table through two linked lists, one
// of tags and one of the attributes under the chosen tag. Choose preselects the offered format,
// runs the dialog modally and copies out the bytes of the accepted entry. Each attribute item
// carries its index in the table, which is how Select finds an item and Selected reports it, so
// the table's order must not change while a dialog is open.
QString Text(const AnsiString& s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

// The chooser installed when no other is: the dialog.
class DialogChooser final : public FormatChooser {
public:
    // Blocks in the dialog's own event loop until the user answers; `chosen` is written only on
    // acceptance.
    MMRESULT Choose(const ChooserOffer& offer, std::vector<std::uint8_t>& chosen) override {
        // Without a widget application there is nothing to show the dialog on.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return MMSYSERR_NODRIVER;
        ChooserDialog dialog(offer.owner);
        dialog.setWindowTitle(Text(offer.title));
        // An index outside the table falls back to the first format in Select.
        dialog.Select(FindChooserFormat(offer.initial.data(), offer.initial.size()));
        if (dialog.exec() != QDialog::Accepted) return ACMERR_CANCELED;
        chosen = ChooserFormats()[static_cast<std::size_t>(dialog.Selected())].bytes;
        return MMSYSERR_NOERROR;
    }
};

} // namespace

FormatChooser& DialogFormatChooser() {
    static DialogChooser chooser;
    return chooser;
}

ChooserDialog::ChooserDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("FormatChooser");
    setModal(true);

    tags_ = new QComboBox(this);
    tags_->setObjectName("FormatTag");
    attributes_ = new QComboBox(this);
    attributes_->setObjectName("FormatAttributes");
    for (const auto& format : ChooserFormats())
        if (tags_->findText(Text(format.tag)) < 0) tags_->addItem(Text(format.tag));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("Buttons");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected after the tags are filled in, so adding them does not trigger ShowAttributes; the
    // Select(0) below finds the attribute list empty and fills it.
    connect(tags_, &QComboBox::currentTextChanged, this, &ChooserDialog::ShowAttributes);

    auto* fields = new QFormLayout;
    fields->addRow(tr("&Format:"), tags_);
    fields->addRow(tr("&Attributes:"), attributes_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(buttons);

    Select(0);
}

// Rebuilds the list for one tag. If entries 0 and 2 share it, the items sit at rows 0 and 1 but
// carry 0 and 2.
void ChooserDialog::ShowAttributes(const QString& tag) {
    attributes_->clear();
    const auto& formats = ChooserFormats();
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (Text(formats[i].tag) == tag)
            attributes_->addItem(Text(formats[i].attributes), static_cast<int>(i));
}

void ChooserDialog::Select(int index) {
    const auto& formats = ChooserFormats();
    if (index < 0 || static_cast<std::size_t>(index) >= formats.size()) index = 0;
    const QString tag = Text(formats[static_cast<std::size_t>(index)].tag);
    // A changed tag refills the list through the signal; an unchanged one sends none, hence the
    // explicit fill when the list is still empty.
    if (tags_->currentText() != tag)
        tags_->setCurrentText(tag); // refills the attributes
    else if (attributes_->count() == 0)
        ShowAttributes(tag);
    // Must follow the refill, as findData sees only the current tag's items.
    attributes_->setCurrentIndex(attributes_->findData(index));
}

int ChooserDialog::Selected() const {
    return attributes_->currentData().toInt();
}

} // namespace vorela::acm
