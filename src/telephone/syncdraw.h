// SPDX-License-Identifier: GPL-3.0-or-later
// The draws of the synchronisation drop: one pseudo-random generator for the whole process,
// shared by what we send and what we play. It is never seeded, so every start draws the same
// sequence. Each draw is a whole number from 0 to SyncDrawRange - 1, each equally likely.
//
// UI thread only, like everything that draws.
#pragma once

#include <functional>

namespace vorela {

inline constexpr int SyncDrawRange = 1200;

int DrawSync();

// Tests replace the generator by a sequence of their own; an empty function puts the
// generator back (where it left off).
void SubstituteSyncDraws(std::function<int()> source);

} // namespace vorela
