// The measurement sink observes and changes nothing: whole runs of suites 2 and 3 with and
// without it put out the same console, the same frames to the unit and the same lines to the
// test server; and the measurements it gets are the ones docs/measurements.md lists.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "test/measurements/suite_run.h"

namespace {

using measuretest::RunSuiteInProcess;
using measuretest::SuiteRunOptions;
using measuretest::SuiteRunResult;

constexpr uint32_t kM4Calibration = AssignSerial | CalibrationRun | AssignMac | UseServer | JigAttached | FullSet;
constexpr uint32_t kM4Production = UseServer | JigAttached | FullSet;
const char* kProM4 = R"({"model": "m4", "pro": true})";
const char* kM5 = R"({"model": "m5"})";

struct SuiteCase {
    const char* name;
    int32_t suite;
    uint32_t flags;
    const char* scenario;
};
const SuiteCase kRuns[] = {
    {"M4Calibration", 2, kM4Calibration, kProM4},
    {"M4Production", 2, kM4Production, kProM4},
    {"M5Calibration", 3, FullSet | CalibrationRun, kM5},
};

class WithAndWithoutSink : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(WithAndWithoutSink, TheRunIsByteIdentical) {
    const SuiteCase& run = GetParam();
    SuiteRunOptions options;
    options.suite = run.suite;
    options.runFlags = run.flags;
    options.scenario = run.scenario;
    options.secrets = host::NewSecrets();
    options.sink = false;
    SuiteRunResult without = RunSuiteInProcess(options);
    options.sink = true;
    SuiteRunResult with = RunSuiteInProcess(options);
    ASSERT_TRUE(without.error.empty()) << without.error;
    ASSERT_TRUE(with.error.empty()) << with.error;

    ASSERT_GT(without.tests.size(), 1u);
    EXPECT_EQ(with.console, without.console);
    EXPECT_TRUE(with.frames == without.frames) << with.frames.size() << " frames against " << without.frames.size();
    EXPECT_EQ(with.serverBytes, without.serverBytes);
    ASSERT_EQ(with.tests.size(), without.tests.size());
    size_t reported = 0;
    for (size_t k = 0; k < with.tests.size(); ++k) {
        EXPECT_EQ(with.tests[k].status, without.tests[k].status) << with.tests[k].name;
        EXPECT_EQ(with.tests[k].resultText, without.tests[k].resultText) << with.tests[k].name;
        EXPECT_TRUE(without.tests[k].measurements.empty());
        reported += with.tests[k].measurements.size();
    }
    EXPECT_GT(reported, 0u);
    // The run really reached the unit and, where it uses one, the server.
    EXPECT_GT(without.frames.size(), 100u);
    if (run.flags & UseServer) { EXPECT_FALSE(without.serverBytes.empty()); }
}

INSTANTIATE_TEST_SUITE_P(Suites, WithAndWithoutSink, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<SuiteCase>& param) {
                             return std::string(param.param.name);
                         });

// A healthy unit passes every measurement of its calibration: names are unique within a test
// and a passed value lies within its limits. (A production run of a new unit fails its
// accuracy, which only a calibration makes good.)
TEST(Measurements, AHealthyCalibrationFailsNone) {
    for (const SuiteCase& run : kRuns) {
        if (!(run.flags & CalibrationRun)) continue;
        SuiteRunOptions options{run.suite, run.flags, run.scenario, true, host::NewSecrets()};
        SuiteRunResult result = RunSuiteInProcess(options);
        ASSERT_TRUE(result.error.empty()) << result.error;
        for (const host::TestRecord& t : result.tests) {
            std::set<std::string> names;
            for (const host::Measurement& m : t.measurements) {
                EXPECT_NE(m.outcome, MeasurementFailed) << run.name << ": " << t.name << "/" << m.name;
                EXPECT_TRUE(names.insert(m.name).second) << "twice in " << t.name << ": " << m.name;
                EXPECT_EQ(m.name.find('/'), std::string::npos) << m.name;
                if (m.outcome == MeasurementPassed) {
                    EXPECT_FALSE(m.value < m.low) << t.name << "/" << m.name;
                    EXPECT_FALSE(m.value > m.high) << t.name << "/" << m.name;
                }
            }
        }
    }
}

}  // namespace
