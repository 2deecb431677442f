// SPDX-License-Identifier: GPL-3.0-or-later
// The values the main window stores for its telephone, in published order, as its stored
// description hands them to the telephone's writers when the window is created.
#pragma once

namespace vorela {

extern const char* const Belmora1StoredValues;

} // namespace vorela
