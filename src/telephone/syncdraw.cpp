// SPDX-License-Identifier: GPL-3.0-or-later
#include "telephone/syncdraw.h"

#include <random>
#include <utility>

namespace vorela {

namespace {

struct SyncDraws {
    // Default-constructed: the engine's fixed start state, the same at every start.
    std::mt19937 engine;
    // Exact over the range: it rejects the engine's values that would favour low numbers.
    std::uniform_int_distribution<int> range{0, SyncDrawRange - 1};
    std::function<int()> substitute;
};

SyncDraws& Draws() {
    static SyncDraws draws;
    return draws;
}

} // namespace

int DrawSync() {
    SyncDraws& d = Draws();
    if (d.substitute) return d.substitute();
    return d.range(d.engine);
}

void SubstituteSyncDraws(std::function<int()> source) {
    Draws().substitute = std::move(source);
}

} // namespace vorela
