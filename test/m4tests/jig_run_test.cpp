#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/m4tests/digital_dac.h"
#include "src/m4tests/ethernet.h"
#include "src/m4tests/jig_diagnostic.h"
#include "src/m4tests/no_jig.h"
#include "src/m4tests/noise.h"
#include "src/m4tests/supply_checks.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::UnitBench;

// The jig tests of a full run, in table order, on one healthy emulated unit and jig: each
// leaves the unit as the next one expects it (the jig values, the DAC levels, the TCP handle).
TEST(JigRun, AHealthyUnitPassesEveryJigTestInTableOrder) {
    for (bool pro : {false, true}) {
        UnitBench::Options options = ConnectedUnit(BenchScenario("", pro));
        options.tcpListener = "127.0.0.2";  // where the Ethernet test finds the unit
        UnitBench unit(options);
        TestContext& c = unit.context;
        c.runFlags = FullSet | JigAttached | CalibrationRun;
        struct Step {
            const char* name;
            TestFunction test;
        } steps[] = {
            {"Read Test Jig Info", ReadTestJigInfo},
            {"Self Diagnostic", SelfDiagnostic},
            {"Check SD Card", CheckSdCard},
            {"Vs and Current", VsAndCurrent},
            {"Vmux", Vmux},
            {"Temperature Sensor", TemperatureSensor},
            {"DIO Jig Test", DioJigTest},
            {"DAC Test", DacTest},
            {"Ethernet test", EthernetTest},
            {"AIn Noise (16b counts)", AinNoiseTest},
        };
        for (const Step& step : steps) {
            c.status = Passed;
            EXPECT_EQ(step.test(&c), 0) << step.name;
            EXPECT_EQ(c.status, Passed) << step.name << ": " << c.resultText;
        }
        // After the Ethernet test the run talks to the unit over TCP.
        EXPECT_NE(c.devices[0], c.devices[1]);
    }
}

struct CommErrorCase {
    const char* name;
    TestFunction test;
    uint32_t runFlags;
    int32_t returns;  // 1 stops the run; a loop that goes on returns 0
    const char* text;
};

void PrintTo(const CommErrorCase& k, std::ostream* os) { *os << k.name; }

class CommError : public ::testing::TestWithParam<CommErrorCase> {};

// Every request after the open is refused by the unit: the test fails with the unit's code, in
// its own words, whatever status and text the context held.
TEST_P(CommError, EveryDeviceTestFailsWithTheUnitsCode) {
    const CommErrorCase& k = GetParam();
    UnitBench unit(ConnectedUnit(R"({"faults": {"fail_after_requests": 1, "fail_code": 2304}})"));
    TestContext& c = unit.context;
    c.runFlags = k.runFlags;
    c.status = 77;
    std::strcpy(c.resultText, "keep");
    EXPECT_EQ(k.test(&c), k.returns);
    EXPECT_STREQ(c.resultText, k.text);
    EXPECT_EQ(c.status, Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, CommError,
    ::testing::Values(CommErrorCase{"ReadTestJigInfo", ReadTestJigInfo, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"SelfDiagnostic", SelfDiagnostic, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"CheckSdCard", CheckSdCard, FullSet | JigAttached, 1, "Comm error:  2304"},
                      CommErrorCase{"VsAndCurrent", VsAndCurrent, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"Vmux", Vmux, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"TemperatureSensor", TemperatureSensor, FullSet | JigAttached, 1,
                                    "Comm Error: (2304)"},
                      CommErrorCase{"DioJigTest", DioJigTest, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"DacTest", DacTest, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"EthernetTest", EthernetTest, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      CommErrorCase{"AnalogTest", AnalogTest, FullSet | JigAttached, 1, "Comm Error: (2304)"},
                      // Without a jig.
                      CommErrorCase{"DioShortTest", DioShortTest, 0, 1, "Comm Error: (2304)"},
                      CommErrorCase{"AinNoiseTest", AinNoiseTest, 0, 1, "Comm Error: (2304)"},
                      // The no-jig loop fails the test and carries on.
                      CommErrorCase{"TestDioOperation", TestDioOperation, NoJig, 0, "Comm Error: (2304)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
