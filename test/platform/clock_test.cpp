#include <gtest/gtest.h>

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
    platform::InstallClock(nullptr);
    EXPECT_FALSE(platform::ClockInstalled());
}

TEST(CalendarTime, UtcAndItsAscTimeText) {
    std::tm t = platform::UtcTime(1798761600);   // 2027-01-01 00:00:00 UTC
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
    EXPECT_NEAR(ta, tb, 1.0);
    ::setenv(platform::kClockOriginVariable, std::to_string(origin).c_str(), 1);
    auto c = platform::MakeBenchClock(50.0);
    EXPECT_NEAR(c->Now(), b.Now(), 1.0);
    ::unsetenv(platform::kClockOriginVariable);
}

}  // namespace
