/*
 * Checks the clocks behind the platform's time calls: a virtual one that jumps by each sleep, a
 * scaled one that runs faster than real time, and the real one. The free functions such as SleepMs
 * and NowSeconds work on whichever clock is installed, so a test that installs its own has to take
 * it out again. Scaled clocks agree when they share an origin, which can also be handed over in an
 * environment variable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/clock.h"

namespace {

TEST(VirtualClock, SleepsAdvanceTimeAtOnce) {
    platform::VirtualClock clock(1000.0);
    platform::InstallClock(&clock);
    platform::SleepMs(40000);
    EXPECT_DOUBLE_EQ(platform::NowSeconds(), 1040.0);
    EXPECT_EQ(platform::WallSeconds(), 1040);
    EXPECT_DOUBLE_EQ(clock.Slept(), 40.0);
    clock.Advance(0.5);
    EXPECT_DOUBLE_EQ(clock.Now(), 1040.5);
    EXPECT_DOUBLE_EQ(clock.Slept(), 40.0);
    // The clock lives on this test's stack, so it must be uninstalled before the test returns.
    platform::InstallClock(nullptr);
    EXPECT_FALSE(platform::ClockInstalled());
}

TEST(VirtualClock, WatchersHearEveryMoveUntilUnwatched) {
    platform::VirtualClock clock(1000.0);
    int moves = 0;
    int id = clock.Watch([&] { ++moves; });
    EXPECT_NE(id, 0);
    clock.SleepMs(10);
    clock.Advance(1.0);
    clock.Set(2000.0);
    EXPECT_EQ(moves, 3);
    clock.Unwatch(id);
    clock.Advance(1.0);
    EXPECT_EQ(moves, 3);
    // Virtual time cannot say how long a real wait would be.
    EXPECT_TRUE(std::isinf(clock.RealSecondsUntil(2500.0)));
}

TEST(CalendarTime, UtcAndItsAscTimeText) {
    std::tm t = platform::UtcTime(1798761600);  // 2027-01-01 00:00:00 UTC
    // tm_year counts from 1900 and tm_mon from 0, so 127 and 0 are January 2027.
    EXPECT_EQ(t.tm_year, 127);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(platform::AscTime(t), "Fri Jan  1 00:00:00 2027\n");
}

}  // namespace

namespace {

TEST(ScaledClock, ClocksWithOneOriginAgree) {
    double origin = platform::RealClock().Now() - 10.0;
    platform::ScaledClock a(50.0, origin), b(50.0, origin);
    double ta = a.Now(), tb = b.Now();
    // Ten real seconds since the origin are five hundred bench seconds.
    EXPECT_GT(ta, origin + 499.0);
    // The clocks are read one after the other; at scale 50 a bench second allows 20 ms of real
    // time between the reads.
    EXPECT_NEAR(ta, tb, 1.0);
    ::setenv(platform::kClockOriginVariable, std::to_string(origin).c_str(), 1);
    auto c = platform::MakeBenchClock(50.0);
    EXPECT_NEAR(c->Now(), b.Now(), 1.0);
    ::unsetenv(platform::kClockOriginVariable);
}

TEST(ScaledClock, RealWaitsAreBenchWaitsOverTheScale) {
    platform::ScaledClock clock(1000.0);
    double now = clock.Now();
    // 100 bench seconds are a tenth of a real second, less what has passed since `now`.
    double left = clock.RealSecondsUntil(now + 100.0);
    EXPECT_LE(left, 0.1);
    EXPECT_GT(left, 0.05);
    // A moment already past gives a wait of zero, not a negative one.
    EXPECT_EQ(clock.RealSecondsUntil(now - 1.0), 0.0);
    EXPECT_EQ(clock.Watch([] {}), 0) << "a running clock needs no watching";
    platform::RealClock real;
    EXPECT_NEAR(real.RealSecondsUntil(real.Now() + 2.0), 2.0, 0.5);
}

}  // namespace
