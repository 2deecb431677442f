// SPDX-License-Identifier: GPL-3.0-or-later
#include "doubles/recording_dialogs.h"

namespace vorela {

// Turns each kind of box into one Box record, with an empty caption for plain messages, and hands
// it to Show.
void RecordingDialogs::ShowMessage(const AnsiString& text) {
    Show({Kind::Message, {}, text});
}

void RecordingDialogs::InformationBox(const AnsiString& caption, const AnsiString& text) {
    Show({Kind::Information, caption, text});
}

void RecordingDialogs::ErrorBox(const AnsiString& caption, const AnsiString& text) {
    Show({Kind::Error, caption, text});
}

void RecordingDialogs::Show(const Box& box) {
    // Stored before the callback runs, so onShow already finds its box in shown.
    shown.push_back(box);
    if (onShow) onShow(box);
}

} // namespace vorela
