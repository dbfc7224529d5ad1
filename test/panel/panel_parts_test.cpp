// The panel's settings and the day's summary.
#include <gtest/gtest.h>

#include "host/panel/panel_settings.h"
#include "host/records/today.h"

namespace {

TEST(PanelSettings, DefaultsWhenNoneAreGiven) {
    host::PanelSettings s;
    std::string error;
    ASSERT_TRUE(host::ParsePanelSettings("[server]\nport = 5001\n", "t.toml", &s, &error)) << error;
    ASSERT_EQ(s.presets.size(), 5u);
    EXPECT_EQ(s.presets[0].name, "Calibration run");
    EXPECT_EQ(s.presets[0].flags, 0x701C0u);
    EXPECT_EQ(s.presets[4].suite, 3);
    EXPECT_EQ(s.presets[4].flags, 0x40080u);
    EXPECT_EQ(s.testTimeLimitSeconds, 900);
    EXPECT_EQ(s.access.host, "127.0.0.1");
    EXPECT_EQ(s.access.sessionHours, 12);
}

TEST(PanelSettings, PanelAndPresets) {
    host::PanelSettings s;
    std::string error;
    ASSERT_TRUE(host::ParsePanelSettings(R"(
[panel]
listen = "0.0.0.0:8443"
token = "tok"
tls_certificate = "c.pem"
tls_key = "k.pem"
test_time_limit_seconds = 120
session_hours = 8.5
[[preset]]
name = "Line A"
suite = 2
flags = "FullSet,JigAttached"
[[preset]]
name = "M5"
suite = 3
flags = 0x40080
)",
                                         "t.toml", &s, &error))
        << error;
    EXPECT_EQ(s.access.host, "0.0.0.0");
    EXPECT_EQ(s.access.port, 8443);
    EXPECT_EQ(s.access.token, "tok");
    EXPECT_EQ(s.testTimeLimitSeconds, 120);
    EXPECT_EQ(s.access.sessionHours, 8.5);
    ASSERT_EQ(s.presets.size(), 2u);
    EXPECT_EQ(s.presets[0].flags, 0x60000u);
    EXPECT_EQ(s.presets[1].flags, 0x40080u);
}

TEST(PanelSettings, BadValuesNameTheKeyNotTheValue) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"[panel]\nlisten = \"nowhere\"\n", "panel.listen"},
        {"[panel]\ntoken = 12\n", "panel.token"},
        {"[panel]\ntest_time_limit_seconds = 0\n", "test_time_limit_seconds"},
        {"[panel]\nsession_hours = 0\n", "panel.session_hours"},
        {"[panel]\nsession_hours = 9000\n", "panel.session_hours"},
        {"[panel]\nsession_hours = \"12\"\n", "panel.session_hours"},
        {"[[preset]]\nname = \"a\"\nsuite = 4\nflags = 1\n", "suite"},
        {"[[preset]]\nsuite = 2\nflags = 1\n", "needs a name"},
        {"[[preset]]\nname = \"a\"\nsuite = 2\nflags = \"Bogus\"\n", "flags"},
        {"[[preset]]\nname = \"a\"\nsuite = 2\nflags = 0x40000\n[[preset]]\nname = \"a\"\nsuite = 2\nflags = 0x40000\n",
         "twice"},
        {"[[preset]]\nname = \"a\"\nsuite = 2\nflags = 0x40001\n",
         "preset 1.flags: run flag bits 0x1 are known to no test"},
        {"[panel\n", "not valid"},
    };
    for (const Case& c : cases) {
        host::PanelSettings s;
        std::string error;
        EXPECT_FALSE(host::ParsePanelSettings(c.text, "t.toml", &s, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    host::PanelSettings s;
    std::string error;
    EXPECT_FALSE(host::ParsePanelSettings("[panel]\ntoken = 12\n", "t.toml", &s, &error));
}

TEST(Today, StationFaultsAndInterruptionsAreNoAttempts) {
    // serial, status, time
    std::vector<host::DayRun> runs = {
        {11, "p", "failed", 100, ""},        {11, "p", "passed", 200, ""},  // passed on the second attempt
        {12, "p", "passed", 150, ""},                                       // first pass
        {13, "p", "station-fault", 120, ""}, {13, "p", "passed", 160, ""},  // the fault is no attempt
        {14, "p", "interrupted", 130, ""},   {14, "p", "incomplete", 170, ""},
        {0, "p", "passed", 180, ""},         {0, "p", "failed", 190, ""},  // no serial: a unit each
    };
    host::DaySummary day = host::Summarise(runs);
    EXPECT_EQ(day.attempts, 7);
    EXPECT_EQ(day.units, 6);
    EXPECT_EQ(day.passedUnits, 4);     // 11, 12, 13, one of the unnamed
    EXPECT_EQ(day.firstPassUnits, 3);  // 12, 13, one of the unnamed
    ASSERT_EQ(day.runs.size(), runs.size());
    EXPECT_EQ(day.runs.front().startTime, 200) << "newest first";
    auto j = host::DayJson(day);
    EXPECT_DOUBLE_EQ(j["yield"].get<double>(), 4.0 / 6);
    EXPECT_DOUBLE_EQ(j["firstPassYield"].get<double>(), 3.0 / 6);
    EXPECT_TRUE(host::DayJson(host::Summarise({}))["yield"].is_null());
}

}  // namespace
