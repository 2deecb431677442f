// SPDX-License-Identifier: GPL-3.0-or-later
// Driving a modal dialog from a test: the dialog's exec() runs its own event loop, so the test
// acts on it from a timer while the loop runs.
#pragma once

#include <functional>

class QWidget;

namespace vorela::test {

// Once a modal widget is active, runs `action` on it (once). A widget still open five seconds
// later is rejected, so a test whose action fails ends instead of hanging.
void WhenModalOpens(std::function<void(QWidget*)> action);

} // namespace vorela::test
