// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <QElapsedTimer>

#include "platform/application.h"
#include "platform/timer.h"
#include "support/spin.h"

namespace vorela {
namespace {

using std::chrono::milliseconds;

// Each test gets its own TTimer, stopped, with a handler that checks the sender and counts ticks
// in fired. The tests spin in between to let ticks come.
class TimerTest : public testing::Test {
protected:
    void SetUp() override {
        // The dialog recorder is shared by all tests, so boxes and hooks left by an earlier one
        // are dropped.
        test::Dialogs().shown.clear();
        test::Dialogs().onShow = nullptr;
        timer.SetEnabled(false);
        timer.OnTimer = TNotifyEvent([this](TObject* sender) {
            EXPECT_EQ(&timer, sender);
            ++fired;
        });
    }

    TTimer timer{nullptr};
    int fired = 0;
};

TEST_F(TimerTest, FiresAfterEachIntervalWhileEnabled) {
    QElapsedTimer clock;
    clock.start();
    timer.SetInterval(50);
    timer.SetEnabled(true);
    ASSERT_TRUE(test::SpinUntil([&] { return fired >= 1; }));
    // Only lower bounds are checked. A busy machine may delay ticks, but three intervals of 50 ms
    // cannot be over before 150 ms.
    EXPECT_GE(clock.elapsed(), 50);
    ASSERT_TRUE(test::SpinUntil([&] { return fired >= 3; }));
    EXPECT_GE(clock.elapsed(), 150);

    timer.SetEnabled(false);
    const int before = fired;
    // -1 stands for a timer that is not counting.
    EXPECT_EQ(-1, timer.RemainingMs());
    test::SpinFor(milliseconds(120));
    EXPECT_EQ(before, fired);
}

TEST_F(TimerTest, EnablingARunningTimerKeepsItsCountAndANewIntervalRestartsIt) {
    timer.SetInterval(10000);
    timer.SetEnabled(true);
    test::SpinFor(milliseconds(60));
    const std::int64_t counted = timer.RemainingMs();
    ASSERT_GT(counted, 0);
    // At least 60 of the 10000 ms have passed, so at most 9940 can be left.
    ASSERT_LE(counted, 9940);

    // Enabling a running timer must not restart it: the time left would then jump back above
    // counted.
    timer.SetEnabled(true);
    EXPECT_LE(timer.RemainingMs(), counted);

    timer.SetInterval(10000); // the same value still restarts the count
    EXPECT_GT(timer.RemainingMs(), counted);
    EXPECT_LE(timer.RemainingMs(), 10000);

    test::SpinFor(milliseconds(60));
    const std::int64_t again = timer.RemainingMs();
    timer.SetEnabled(false);
    timer.SetEnabled(true); // stopped and started: a new count
    EXPECT_GT(timer.RemainingMs(), again);

    // A new interval on a stopped timer starts nothing.
    timer.SetEnabled(false);
    timer.SetInterval(20);
    EXPECT_EQ(-1, timer.RemainingMs());
    test::SpinFor(milliseconds(80));
    EXPECT_EQ(0, fired);

    // And a running one restarts with the new interval.
    timer.SetInterval(10000);
    timer.SetEnabled(true);
    timer.SetInterval(30);
    EXPECT_LE(timer.RemainingMs(), 30);
    ASSERT_TRUE(test::SpinUntil([&] { return fired == 1; }));
}

TEST_F(TimerTest, ZeroAndVeryLongIntervalsDoNotFire) {
    timer.SetInterval(0);
    timer.SetEnabled(true);
    // With interval 0 the timer may be enabled and still count nothing.
    EXPECT_EQ(-1, timer.RemainingMs());
    test::SpinFor(milliseconds(100));
    EXPECT_EQ(0, fired);

    // Above 2^31-1 ms: must not wrap into a short or negative wait.
    for (std::uint32_t interval : {2147483648u, 4294966296u, 4294967295u}) {
        SCOPED_TRACE(interval);
        timer.SetInterval(interval);
        EXPECT_EQ(interval, timer.Interval());
        // The remaining time is compared as 64 bits, since these values do not fit a signed 32-bit
        // integer. The 1000 ms of slack allow for a slow run.
        EXPECT_GT(timer.RemainingMs(), static_cast<std::int64_t>(interval) - 1000);
        test::SpinFor(milliseconds(100));
        EXPECT_EQ(0, fired);
        EXPECT_GT(timer.RemainingMs(), static_cast<std::int64_t>(interval) - 2000);
    }
}

TEST_F(TimerTest, AnErrorInOnTimerGoesToTheErrorBoxAndTheTimerGoesOn) {
    timer.OnTimer = TNotifyEvent([this](TObject*) {
        ++fired;
        // The count is raised before the throw, so the box at index i must say "tick failed" with
        // i + 1, and there must be as many boxes as ticks.
        throw Exception("tick failed " + std::to_string(fired));
    });
    timer.SetInterval(20);
    timer.SetEnabled(true);
    ASSERT_TRUE(test::SpinUntil([&] { return fired >= 2; }));
    timer.SetEnabled(false);
    const auto& shown = test::Dialogs().shown;
    ASSERT_EQ(static_cast<std::size_t>(fired), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(RecordingDialogs::Kind::Error, shown[i].kind);
        EXPECT_EQ(Application::Instance().Title(), shown[i].caption);
        EXPECT_EQ("tick failed " + std::to_string(i + 1), shown[i].text);
    }
}

TEST_F(TimerTest, OnTimerMayDestroyItsTimer) {
    auto owned = std::make_unique<TTimer>(nullptr);
    int ticks = 0;
    // The handler is a member of the timer it destroys, so the tick is counted first and nothing
    // is done after the reset.
    owned->OnTimer = TNotifyEvent([&](TObject*) {
        ++ticks;
        owned.reset();
    });
    owned->SetInterval(10);
    ASSERT_TRUE(test::SpinUntil([&] { return !owned; }));
    // Four intervals long, so a tick surviving the timer would show.
    test::SpinFor(milliseconds(40));
    EXPECT_EQ(1, ticks);
}

} // namespace
} // namespace vorela
