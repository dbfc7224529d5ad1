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
