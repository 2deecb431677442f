// What waits for the speaker: the oldest sound goes out first, a dry queue plays silence, the
// bound drops the oldest sound, and every frame pushed is counted once it has left, played or
// dropped, which is what the playback device finishes its buffers by.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/wave/playout.h"
#include "platform/wave/pulse_driver.h"

namespace vorela::wave {
namespace {

using Frames = std::vector<std::int16_t>;
const auto Now = std::chrono::steady_clock::time_point{};

Frames Counting(std::size_t n, std::int16_t from = 1) {
    Frames f(n);
    std::iota(f.begin(), f.end(), from);
    return f;
}

Frames Pull(Playout& p, std::size_t frames, std::uint16_t channels = 1) {
    Frames out(frames * channels, -1);
    p.Pull(out.data(), frames, Now);
    return out;
}

TEST(Playout, PlaysInOrderAndPadsWithSilence) {
    Playout p(8000, 1);
    const Frames a = Counting(30), b = Counting(20, 100);
    p.Push(a.data(), a.size(), Now);
    p.Push(b.data(), b.size(), Now);
    EXPECT_EQ(p.Level(), 50u);
    Frames first = a;
    first.insert(first.end(), b.begin(), b.begin() + 10);
    EXPECT_EQ(Pull(p, 40), first);
    EXPECT_EQ(p.Consumed(), 40u);
    Frames rest = Pull(p, 15);
    EXPECT_EQ(Frames(rest.begin(), rest.begin() + 10), Frames(b.begin() + 10, b.end()));
    EXPECT_EQ(Frames(rest.begin() + 10, rest.end()), Frames(5, 0)) << "silence once dry";
    EXPECT_EQ(p.Consumed(), 50u) << "silence is not pushed sound";
    EXPECT_EQ(p.Level(), 0u);
}

// Stereo frames move as wholes.
TEST(Playout, KeepsChannelsTogether) {
    Playout p(8000, 2);
    const Frames a = Counting(8); // four frames
    p.Push(a.data(), 4, Now);
    EXPECT_EQ(Pull(p, 3, 2), Frames(a.begin(), a.begin() + 6));
    EXPECT_EQ(Pull(p, 2, 2), (Frames{7, 8, 0, 0}));
    EXPECT_EQ(p.Consumed(), 4u);
}

TEST(Playout, DropsTheOldestBeyondItsBoundAndCountsItAsGone) {
    const std::size_t bound = 8000 * MaxWaitingPlaybackMs / 1000;
    struct Case {
        const char* name;
        std::vector<std::size_t> pushes;
        std::size_t level;
        std::uint64_t consumed;
        std::int16_t first; // the first frame a pull gives
    };
    const Case cases[] = {
        {"up to the bound", {bound - 10, 10}, bound, 0, 1},
        {"just over", {bound, 1}, bound, 1, 2},
        {"many pushes over", {bound, bound / 2, bound / 2}, bound, bound, 1},
        {"one push over the bound alone", {bound + 25}, bound, 25, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playout p(8000, 1);
        for (std::size_t n : c.pushes) {
            const Frames f = Counting(n);
            p.Push(f.data(), n, Now);
        }
        EXPECT_EQ(p.Level(), c.level);
        EXPECT_EQ(p.Consumed(), c.consumed);
        EXPECT_EQ(Pull(p, 1)[0], c.first);
    }
}

TEST(Playout, ResetLetsEverythingGo) {
    Playout p(8000, 1);
    const Frames a = Counting(100);
    p.Push(a.data(), a.size(), Now);
    Pull(p, 30);
    p.Reset();
    EXPECT_EQ(p.Level(), 0u);
    EXPECT_EQ(p.Consumed(), 100u);
    EXPECT_EQ(Pull(p, 3), Frames(3, 0));
    p.Push(a.data(), 5, Now);
    EXPECT_EQ(Pull(p, 5), Frames(a.begin(), a.begin() + 5));
    EXPECT_EQ(p.Consumed(), 105u);
}

} // namespace
} // namespace vorela::wave
