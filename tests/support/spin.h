// Waiting in tests: spin the event loop until a condition holds, with a deadline. Never sleep.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dialogs.h"

namespace vorela::test {

// Runs the event loop until `done` returns true or `timeout` passes; returns `done()`.
bool SpinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the event loop for the given time (for "nothing else happens" checks).
void SpinFor(std::chrono::milliseconds time);

// The recording dialogs the test program installed. Tests clear it in their fixtures.
RecordingDialogs& Dialogs();
void SetDialogs(RecordingDialogs* dialogs);

} // namespace vorela::test
