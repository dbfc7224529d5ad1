// The panel's settings and the day's summary.
#include <gtest/gtest.h>

#include "host/panel/panel_settings.h"
#include "host/records/today.h"
#include "src/module/run_status.h"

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

host::DayRun Attempt(uint64_t serial, const char* step, const char* status, double time, uint64_t scanned = 0) {
    host::DayRun r;
    r.serial = serial;
    r.step = step;
    r.status = status;
    r.startTime = time;
    r.scannedSerial = scanned;
    return r;
}

TEST(Today, YieldIsPerStepOfKnownUnitsAndFaultsAndInterruptionsAreNoAttempts) {
    std::vector<host::DayRun> runs = {
        Attempt(11, "calibration", "failed", 100),
        Attempt(11, "production", "passed", 200),
        Attempt(11, "calibration", "passed", 300),  // its calibration passed, on the second attempt
        Attempt(12, "production", "passed", 150),   // first pass
        Attempt(13, "production", "station-fault", 120),
        Attempt(13, "production", "passed", 160),  // the fault is no attempt
        Attempt(14, "production", "interrupted", 130),
        Attempt(14, "production", "incomplete", 170),
        Attempt(0, "no-jig", "passed", 180),
        Attempt(470010000, "no-jig", "failed", 190),           // no known unit: not counted
        Attempt(0, "m5-calibration", "passed", 195, 15),       // known by its scanned serial
        Attempt(470010000, "calibration", "failed", 196, 16),  // the factory default names no unit
    };
    host::DaySummary day = host::Summarise(runs);
    EXPECT_EQ(day.attempts, 8);
    EXPECT_EQ(day.unidentified, 2);
    EXPECT_EQ(day.units, 6);           // 11 to 16
    EXPECT_EQ(day.passedUnits, 4);     // 11, 12, 13, 15: every step they were tried at passed
    EXPECT_EQ(day.firstPassUnits, 3);  // 12, 13, 15
    ASSERT_EQ(day.runs.size(), runs.size());
    EXPECT_EQ(day.runs.front().startTime, 300) << "newest first";
    struct Want {
        const char* step;
        int attempts, units, passed, firstPass;
    };
    std::vector<Want> want = {{"calibration", 3, 2, 1, 0}, {"production", 4, 4, 3, 3}, {"m5-calibration", 1, 1, 1, 1}};
    ASSERT_EQ(day.steps.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(want[k].step);
        EXPECT_EQ(day.steps[k].step, want[k].step) << "in the process's order";
        EXPECT_EQ(day.steps[k].attempts, want[k].attempts);
        EXPECT_EQ(day.steps[k].units, want[k].units);
        EXPECT_EQ(day.steps[k].passedUnits, want[k].passed);
        EXPECT_EQ(day.steps[k].firstPassUnits, want[k].firstPass);
    }
    auto j = host::DayJson(day);
    EXPECT_DOUBLE_EQ(j["yield"].get<double>(), 4.0 / 6);
    EXPECT_DOUBLE_EQ(j["firstPassYield"].get<double>(), 3.0 / 6);
    EXPECT_TRUE(j["runs"][4]["unit"].is_null()) << j["runs"][4].dump();  // 470010000 at 190
    EXPECT_EQ(j["runs"][3]["unit"], 15);
    EXPECT_EQ(j["runs"][2]["unit"], 16);
    EXPECT_TRUE(host::DayJson(host::Summarise({}))["yield"].is_null());
}

TEST(Today, AFailedCalibrationIsNotMadeGoodByAPassedProductionRun) {
    auto j = host::DayJson(
        host::Summarise({Attempt(21, "calibration", "failed", 100), Attempt(21, "production", "passed", 200)}));
    EXPECT_EQ(j["units"], 1);
    EXPECT_EQ(j["count"], 2);
    ASSERT_EQ(j["steps"].size(), 2u);
    EXPECT_EQ(j["steps"][0]["step"], "calibration");
    EXPECT_EQ(j["steps"][0]["yield"], 0.0);
    EXPECT_EQ(j["steps"][0]["firstPassYield"], 0.0);
    EXPECT_EQ(j["steps"][1]["step"], "production");
    EXPECT_EQ(j["steps"][1]["yield"], 1.0);
    EXPECT_EQ(j["yield"], 0.0) << "the unit's calibration never passed";
}

TEST(RunStatus, StepAndUnitOfARun) {
    struct Case {
        int32_t suite;
        uint32_t flags;
        std::string_view step;
    };
    for (const Case& c : std::vector<Case>{
             {2, FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac, "calibration"},
             {2, FullSet | JigAttached | UseServer, "production"},
             {2, FullSet | JigAttached, "production"},
             {2, ShortSet | JigAttached | UseServer, "short-set"},
             {2, NoJig, "no-jig"},
             {2, FullSet | UseServer, "no-jig"},  // not on the jig
             {3, FullSet | CalibrationRun, "m5-calibration"},
             {3, 0, "m5-calibration"},
         })
        EXPECT_EQ(run_status::RunStep(c.suite, c.flags), c.step) << c.suite << " 0x" << std::hex << c.flags;
    EXPECT_EQ(run_status::RunUnit(470010123, 470010456), 470010123u) << "the unit's own serial first";
    EXPECT_EQ(run_status::RunUnit(470010000, 470010456), 470010456u);
    EXPECT_EQ(run_status::RunUnit(0, 470010456), 470010456u);
    EXPECT_EQ(run_status::RunUnit(0, 470010000), 0u);
    EXPECT_EQ(run_status::RunUnit(0, 0), 0u);
    EXPECT_TRUE(run_status::IsWrongUnit(470010456, 470010123));
    EXPECT_FALSE(run_status::IsWrongUnit(470010456, 470010456));
    EXPECT_FALSE(run_status::IsWrongUnit(470010456, 470010000)) << "a unit not yet given its serial";
    EXPECT_FALSE(run_status::IsWrongUnit(0, 470010123)) << "nothing scanned";
}

}  // namespace
