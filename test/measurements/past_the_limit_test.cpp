// For each test that judges values: a unit that pushes one judged value past its limit. That
// measurement, as the module reports it, lies outside the limits it carries and is failed, and
// so is the test: the limits reported are the ones the test really judged by.
#include <gtest/gtest.h>

#include <string>

#include "test/measurements/suite_run.h"

namespace {

// Some values, such as the temperatures, are judged against limits only in calibration runs, so
// those cases need this set. The others use the production flags.
constexpr uint32_t kCalibration = CalibrationRun | JigAttached | FullSet;
constexpr uint32_t kProduction = JigAttached | FullSet;

// features is the inside of the features object, without its braces. extra is spliced in before it
// and must end with a comma, or the JSON breaks.
std::string ProM4(const std::string& features, const std::string& extra = "") {
    return R"({"model": "m4", "pro": true, )" + extra + R"("features": {)" + features + "}}";
}
std::string Jig(const std::string& jig) { return ProM4(R"("bench": {"jig": {)" + jig + "}}"); }

// test and measurement are matched by exact name against the run's records, so renaming either one
// in a suite means changing its row here. label becomes part of the test's name.
struct PastTheLimit {
    const char* label;
    int32_t suite;
    uint32_t flags;
    std::string scenario;
    const char* test;
    const char* measurement;
};

// Each scenario is meant to upset one value: 4.5 V is too low only when calibrating, for example,
// so that row needs kCalibration. The DAC offset [2000, 97] appears twice because different flags
// bring different tests to judge it. The M5 row runs suite 3 with the jig flag removed.
const PastTheLimit kCases[] = {
    {"DiagnosticCode", 2, kProduction,
     ProM4("", R"("registers": [{"address": 60090, "type": "uint16", "value": 7}], )"), "Self Diagnostic",
     "diagnostic code"},
    {"SupplyHigh", 2, kProduction, Jig(R"("supply_v": 5.7)"), "Vs and Current", "Vs"},
    {"SupplyTooLowToCalibrate", 2, kCalibration, Jig(R"("supply_v": 4.5)"), "Vs and Current", "Vs"},
    {"PositiveRail", 2, kProduction, Jig(R"("vm_plus": 14.6)"), "Vmux", "Vm+"},
    {"NegativeRail", 2, kProduction, Jig(R"("vm_minus": -10.5)"), "Vmux", "Vm-"},
    {"ExternalTemperature", 2, kCalibration, Jig(R"("temperature_k": 312.0)"), "Temperature Sensor", "Tex"},
    {"InternalTemperature", 2, kCalibration, ProM4(R"("bench": {"unit": {"temperature_k": 285.0}})"),
     "Temperature Sensor", "Tin"},
    {"DacOutput", 2, kProduction, ProM4(R"("bench": {"dac": {"offset": [2000, 97]}})"), "DAC Test", "DAC0 0x2000"},
    {"StreamChannel", 2, kProduction, ProM4(R"("bench": {"dac": {"offset": [103, 500]}})"), "Ethernet test", "CH0"},
    {"Noise", 2, kProduction,
     ProM4(
         R"("bench": {"noise": {"hum": [{"channel": 15, "range": 0, "resolution": 1, "counts": 200, "setups": 0}]}})"),
     "AIn Noise (16b counts)", "step 1"},
    {"CurrentSource", 2, kCalibration, ProM4(R"("bench": {"unit": {"i10_a": 11.2e-6}})"), "Calibrate", "IS 10uA"},
    {"Accuracy", 2, kCalibration, ProM4(R"("bench": {"noise": {"scale": 400.0}})"), "Test AIn Accuracy", "HS error 0"},
    {"AnalogPath", 2, NoJig | JigAttached, ProM4(R"("bench": {"dac": {"offset": [2000, 97]}})"), "Analog Test",
     "AIN0 range 0"},
    {"M5Slope", 3, kCalibration & ~JigAttached,
     R"({"model": "m5", "features": {"m5_analog": {"faulty_input": 3, "faulty_gain_error": 0.2}}})", "Calibrate",
     "AIN3 range 0"},
};

class PastItsLimit : public ::testing::TestWithParam<PastTheLimit> {};

TEST_P(PastItsLimit, TheMeasurementAndItsTestFail) {
    const PastTheLimit& c = GetParam();
    measuretest::SuiteRunOptions options{c.suite, c.flags, c.scenario, true, host::NewSecrets()};
    measuretest::SuiteRunResult run = measuretest::RunSuiteInProcess(options);
    // A run that ended in an error may hold few records, so its message is reported before any
    // lookup.
    ASSERT_TRUE(run.error.empty()) << run.error;
    // Points into run.tests, which must not be changed while the pointer is in use. If a name
    // occurs twice, the last record wins.
    const host::TestRecord* test = nullptr;
    for (const host::TestRecord& t : run.tests)
        if (t.name == c.test) test = &t;
    ASSERT_NE(test, nullptr) << c.test << " did not run";
    EXPECT_EQ(test->status, Failed) << test->resultText;
    const host::Measurement* m = nullptr;
    for (const host::Measurement& each : test->measurements)
        if (each.name == c.measurement) m = &each;
    ASSERT_NE(m, nullptr) << c.measurement << " not reported; " << test->measurements.size() << " were";
    EXPECT_EQ(m->outcome, MeasurementFailed);
    // A value equal to a limit counts as inside. A NaN fails both comparisons and so fails this
    // expectation.
    EXPECT_TRUE(m->value < m->low || m->value > m->high)
        << m->value << " against " << m->low << " .. " << m->high << ": " << test->resultText;
    // The run's other measurements are no worse off than the unit.
    for (const host::TestRecord& t : run.tests) {
        // The chosen test was checked above. It is skipped by address, so another record with the
        // same name would still be looked at.
        if (&t == test) continue;
        for (const host::Measurement& other : t.measurements) {
            // The altered unit may upset other tests too, which is allowed, but a failed
            // measurement must not sit inside a test that passed.
            if (other.outcome == MeasurementFailed) { EXPECT_NE(t.status, Passed) << t.name << "/" << other.name; }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(JudgingTests, PastItsLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PastTheLimit>& param) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here, so labels must contain no spaces or hyphens.
                             return std::string(param.param.label);
                         });

}  // namespace
