// SPDX-License-Identifier: GPL-3.0-or-later
// The format chooser as the user sees it: a modal dialog with a format-tag choice and an
// attributes choice (rate, width, channels and data rate) over ChooserFormats().
//
// Widgets carry object names so that tests can drive the real dialog: the dialog
// "FormatChooser", the combo boxes "FormatTag" and "FormatAttributes", the button box
// "Buttons". Runs on the UI thread; exec() keeps the event loop running while it is open.
#pragma once

#include <QDialog>

class QComboBox;

namespace vorela::acm {

class ChooserDialog final : public QDialog {
public:
    explicit ChooserDialog(QWidget* parent = nullptr);

    // Shows the entry `index` of ChooserFormats() (the first one for an index out of range).
    void Select(int index);
    // The entry shown now.
    int Selected() const;

private:
    void ShowAttributes(const QString& tag);

    QComboBox* tags_;
    QComboBox* attributes_;
};

} // namespace vorela::acm
