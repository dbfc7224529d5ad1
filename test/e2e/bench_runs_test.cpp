// Whole runs of the module on an emulated bench: the emulator, its meter on a pseudo-terminal
// and the test server run as their own programs, on the bench's virtual time (and off the meter
// on a scaled bench clock too).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/commands/run_command.h"
#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "src/module/run_status.h"
#include "test/postgres/postgres_cluster.h"
#include "test/support/measurement_table.h"

namespace {

const std::string kBin = STATION_BIN_DIR;
constexpr uint32_t kAssign = AssignSerial | AssignMac;
const char* kProUnit = R"({"model": "m4", "pro": true})";
const char* kPlainUnit = R"({"model": "m4", "pro": false})";
const char* kNoJigUnit = R"({"model": "m4", "pro": true, "features": {"bench": {"jig": {"attached": false}}}})";
const char* kShortedNoJigUnit =
    R"({"model": "m4", "pro": true, "features": {"bench": {"jig": {"attached": false}, "digital": {"shorts": [[5, 9]]}}}})";

// Bench seconds per real second, or host::kVirtualTime. A scaled bench clock runs on through
// every real delay, and a delay counts scale times over: a saturated machine holds the station,
// the emulator or the pseudo-terminal's delivery back for 40 to 140 ms now and then, which at
// 200x is 8 to 28 s of bench time, beyond the slack of a measurement. Runs that use the meter
// therefore go on virtual time (on either server store), where no real delay moves the clock;
// the runs off the meter also go at 200x, so the scaled clock stays proven end to end.
class BenchRuns : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override { StartBench(""); }

    // database: the test server's --db; empty for the bench folder's SQLite file.
    void StartBench(const std::string& database) {
        host::EmulatedBench::Options options;
        options.binDir = kBin;
        options.database = database;
        options.timeScale = GetParam();
        std::string error;
        ASSERT_TRUE(bench.Start(options, &error)) << error;
        database_ = database.empty() ? bench.Dir() + "/server.db" : "'" + database + "'";
    }

    void StartUnit(const char* scenario) {
        std::string error;
        ASSERT_TRUE(bench.StartUnit(scenario, &error)) << error;
    }

    host::RunOutcome Run(int32_t suite, uint32_t flags) {
        host::RunOutcome outcome;
        std::string record;
        int code = bench.Run(suite, flags, false, &outcome, &record);
        EXPECT_FALSE(record.empty());
        lastExit = code;
        lastRecord = record;
        return outcome;
    }

    // Every row of docs/measurements.md that a run of this kind (a word of the table's run
    // column) reports is in the last run's record, with the documented unit and limits.
    void ExpectDocumentedMeasurements(int suite, const std::string& kind) {
        std::ifstream in(lastRecord);
        nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(record.is_object()) << lastRecord;
        size_t checked = 0;
        for (const support::DocumentedMeasurement& row : support::DocumentedMeasurements()) {
            if (row.suite != suite || row.runs.find(kind) == std::string::npos) continue;
            const nlohmann::json* found = nullptr;
            for (const auto& t : record["tests"]) {
                if (t.value("name", "") != row.test || !t.contains("measurements")) continue;
                for (const auto& m : t["measurements"])
                    if (m.value("name", "") == row.name) found = &m;
            }
            std::string key = row.test + "/" + row.name;
            ++checked;
            if (found == nullptr) {
                ADD_FAILURE() << key << " is not in " << lastRecord;
                continue;
            }
            EXPECT_EQ(found->value("unit", "?"), row.unit) << key;
            for (auto [text, side] : {std::pair{row.low, "low"}, std::pair{row.high, "high"}}) {
                const nlohmann::json& limit = (*found)[side];
                if (text == "—") {
                    EXPECT_TRUE(limit.is_null()) << key << " " << side;
                } else if (text.find_first_not_of("0123456789.e+-") == std::string::npos) {
                    ASSERT_TRUE(limit.is_number()) << key << " " << side;
                    double want = std::stod(text);
                    EXPECT_NEAR(limit.get<double>(), want, 1e-6 * std::fabs(want) + 1e-12) << key << " " << side;
                }
            }
        }
        EXPECT_GT(checked, 0u);
    }

    // Names of the tests that did not pass, with their texts.
    static std::vector<std::string> NotPassed(const host::RunOutcome& outcome) {
        std::vector<std::string> names;
        for (const auto& t : outcome.tests)
            if (t.status != Passed)
                names.push_back(t.name + " [" + run_status::TestStatusName(t.status) + "] " + t.resultText);
        return names;
    }

    std::string ServerReport(uint64_t serial) {
        std::string command =
            kBin + "/testserver report --db " + database_ + " --serial " + std::to_string(serial) + " 2>&1";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return out;
        std::array<char, 4096> buffer;
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
        pclose(pipe);
        return out;
    }

    void CalibrationThenProduction();

    host::EmulatedBench bench;
    int lastExit = -1;
    std::string lastRecord;
    std::string database_;
};

class BenchRunsOffTheMeter : public BenchRuns {};

// The same station against a test server on a PostgreSQL database.
class BenchRunsOnPostgres : public BenchRuns {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.Running());
        StartBench(cluster.Url());
    }
    postgres_test::Cluster cluster;
};

TEST_P(BenchRuns, CalibrationThenProductionOnAProUnit) { CalibrationThenProduction(); }
TEST_P(BenchRunsOnPostgres, CalibrationThenProductionOnAProUnit) { CalibrationThenProduction(); }

void BenchRuns::CalibrationThenProduction() {
    StartUnit(kProUnit);
    host::RunOutcome calibration = Run(2, FullSet | JigAttached | UseServer | CalibrationRun | kAssign);
    EXPECT_EQ(calibration.testCount, 31);
    EXPECT_EQ(calibration.reportIndex, 29);
    EXPECT_EQ(calibration.tests.size(), 31u);
    EXPECT_EQ(NotPassed(calibration), std::vector<std::string>{});
    EXPECT_EQ(lastExit, host::kExitPassed);
    uint64_t serial = calibration.serialNumber;
    EXPECT_GE(serial, 470010002u);
    ExpectDocumentedMeasurements(2, "calibration");

    host::RunOutcome production = Run(2, FullSet | JigAttached | UseServer);
    EXPECT_EQ(production.testCount, 26);
    EXPECT_EQ(production.reportIndex, 25);
    EXPECT_EQ(NotPassed(production), std::vector<std::string>{});
    EXPECT_EQ(production.serialNumber, serial);  // the unit kept the serial it was given
    ExpectDocumentedMeasurements(2, "production");

    // The server holds the calibration and both result reports of the unit.
    std::string report = ServerReport(serial);
    EXPECT_NE(report.find("cal"), std::string::npos) << report;
    EXPECT_NE(report.find("HS 10.0V PSlope"), std::string::npos) << report;
    EXPECT_NE(report.find("Calibrate"), std::string::npos) << report;
}

// A unit that came through a calibration run holds its recovery image and constants, so the
// short set on the jig passes whole.
TEST_P(BenchRuns, ShortSetOnTheJigAfterCalibration) {
    StartUnit(kProUnit);
    host::RunOutcome calibration = Run(2, FullSet | JigAttached | UseServer | CalibrationRun | kAssign);
    ASSERT_EQ(NotPassed(calibration), std::vector<std::string>{});

    host::RunOutcome withJig = Run(2, ShortSet | UseServer | JigAttached);
    EXPECT_EQ(withJig.testCount, 24);
    EXPECT_EQ(NotPassed(withJig), std::vector<std::string>{});
}

TEST_P(BenchRunsOffTheMeter, StationWithoutAJig) {
    StartUnit(kNoJigUnit);
    host::RunOutcome run = Run(2, NoJig);
    EXPECT_EQ(run.testCount, 4);
    EXPECT_EQ(run.reportIndex, NoReportIndex);
    EXPECT_EQ(NotPassed(run), std::vector<std::string>{});
}

TEST_P(BenchRuns, M5Calibration) {
    StartUnit(R"({"model": "m5"})");
    host::RunOutcome run = Run(3, FullSet | CalibrationRun);
    EXPECT_EQ(run.testCount, 2);
    EXPECT_EQ(NotPassed(run), std::vector<std::string>{});
    ASSERT_EQ(run.tests.size(), 2u);
    EXPECT_EQ(run.tests[1].resultText, "Cal Complete");
    ExpectDocumentedMeasurements(3, "calibration");
}

// The short set off the jig on new units (no recovery image, no calibration yet, which two
// tests report): a healthy one passes the rest, one with two digital lines shorted fails only
// the short test, which names both lines.
TEST_P(BenchRunsOffTheMeter, AFaultyUnitFailsOnlyWhatItShould) {
    StartUnit(kShortedNoJigUnit);
    host::RunOutcome run = Run(2, ShortSet | UseServer | kAssign);
    std::vector<std::string> expected{"Recovery Version [Failed] 0.0000, 0.6606 Required",
                                      "Check Calibration [Finding] Calibration Blank",
                                      "DIO Short Test [Finding] Possible short DIO#: 5, 9"};
    EXPECT_EQ(NotPassed(run), expected);
    EXPECT_EQ(lastExit, host::kExitNotPassed);

    StartUnit(kNoJigUnit);
    host::RunOutcome healthy = Run(2, ShortSet | UseServer | kAssign);
    EXPECT_EQ(healthy.testCount, 20);
    expected.pop_back();
    EXPECT_EQ(NotPassed(healthy), expected);
    bool shortTest = false;
    for (const auto& t : healthy.tests) shortTest |= t.name == "DIO Short Test" && t.status == Passed;
    EXPECT_TRUE(shortTest);
}

// The demo's faulty unit fails both its runs on the jig, on the DIO jig test alone: drawn from
// the lot with a blank serial, it still takes its serial number and MAC first.
TEST_P(BenchRuns, TheFaultyUnitFailsItsCalibrationAndItsProductionRun) {
    host::LotUnit lot;
    lot.unit = 7;
    StartUnit(host::LotUnitScenario("faulty", lot).c_str());
    const std::vector<std::string> expected{"DIO Jig Test [Failed] E/C/M 0,2,4 output low: 0x00000000"};
    host::RunOutcome calibration = Run(2, FullSet | JigAttached | UseServer | CalibrationRun | kAssign);
    EXPECT_EQ(NotPassed(calibration), expected);
    EXPECT_EQ(lastExit, host::kExitNotPassed);
    host::RunOutcome production = Run(2, FullSet | JigAttached | UseServer);
    EXPECT_EQ(production.testCount, 26);
    EXPECT_EQ(NotPassed(production), expected);
    EXPECT_EQ(lastExit, host::kExitNotPassed);
    std::ifstream in(lastRecord);
    nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(record.value("serialNumber", uint64_t{0}), 470010002u) << lastRecord;
}

// On virtual time a bench starts at the time its scenario fixes and no real delay reaches it:
// two fresh benches give one run the same results, texts (the unit's clock, the calibration
// constants the meter's readings gave) and output, whatever the machine was doing meanwhile.
TEST_P(BenchRuns, TwoFreshBenchesGiveTheSameRunWordForWord) {
    if (GetParam() != host::kVirtualTime) GTEST_SKIP() << "a scaled bench runs on real time";
    // The module stays loaded from the first bench to the second, as it does under the
    // sanitizers (a dlclose need not unload it): nothing it kept of the first bench's emulator,
    // its clock or the bytes its meter saw, may reach the second.
    void* kept = dlopen((kBin + "/libzoredod4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(kept, nullptr) << dlerror();
    auto texts = [this] {
        StartUnit(kProUnit);
        host::RunOutcome run = Run(2, FullSet | JigAttached | UseServer | CalibrationRun | kAssign);
        std::vector<std::string> out;
        for (const auto& t : run.tests)
            out.push_back(t.name + " [" + run_status::TestStatusName(t.status) + "] " + t.resultText + "\n" +
                          t.console);
        return out;
    };
    std::vector<std::string> first = texts();
    ASSERT_EQ(first.size(), 31u);
    bench.Stop();
    StartBench("");
    std::vector<std::string> second = texts();
    ASSERT_EQ(second.size(), first.size());
    for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(second[k], first[k]);
    dlclose(kept);
}

TEST_P(BenchRuns, APlainUnitCalibrates) {
    StartUnit(kPlainUnit);
    host::RunOutcome run = Run(2, FullSet | JigAttached | UseServer | CalibrationRun | kAssign);
    EXPECT_EQ(run.testCount, 31);
    EXPECT_EQ(NotPassed(run), std::vector<std::string>{});
}

std::string ScaleName(const ::testing::TestParamInfo<double>& info) {
    return info.param == host::kVirtualTime ? "virtual" : "x" + std::to_string(int(info.param));
}
INSTANTIATE_TEST_SUITE_P(TimeScales, BenchRuns, ::testing::Values(host::kVirtualTime), ScaleName);
INSTANTIATE_TEST_SUITE_P(TimeScales, BenchRunsOffTheMeter, ::testing::Values(host::kVirtualTime, 200.0), ScaleName);
INSTANTIATE_TEST_SUITE_P(TimeScales, BenchRunsOnPostgres, ::testing::Values(host::kVirtualTime), ScaleName);

}  // namespace
