#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/wire/server.h"
#include "src/m4tests/digital_dac.h"
#include "src/m4tests/ethernet.h"
#include "src/m4tests/jig_diagnostic.h"
#include "src/m4tests/no_jig.h"
#include "src/m4tests/noise.h"
#include "src/m4tests/supply_checks.h"
#include "test/m4tests/emulated_unit.h"

namespace {

// The jig tests of a full run, in table order, on one healthy emulated unit and jig: each
// leaves the unit as the next one expects it (the jig values, the DAC levels, the TCP handle).
TEST(JigRun, AHealthyUnitPassesEveryJigTestInTableOrder) {
    for (bool pro : {false, true}) {
        m4test::EmulatedUnit unit(m4test::BenchScenario("", pro));
        sim::Server server(unit.device());
        std::string error;
        ASSERT_EQ(server.ListenTcp("127.0.0.2", 0, &error), 0) << error;
        server.Start();
        setenv("CVM_TCP_PORT", std::to_string(server.TcpPort()).c_str(), 1);

        TestContext& c = unit.context();
        c.runFlags = FullSet | JigAttached | CalibrationRun;
        struct Step {
            const char* name;
            TestFunction test;
        } steps[] = {
            {"Read Test Jig Info", ReadTestJigInfo}, {"Self Diagnostic", SelfDiagnostic},
            {"Check SD Card", CheckSdCard},          {"Vs and Current", VsAndCurrent},
            {"Vmux", Vmux},                          {"Temperature Sensor", TemperatureSensor},
            {"DIO Jig Test", DioJigTest},            {"DAC Test", DacTest},
            {"Ethernet test", EthernetTest},         {"AIn Noise (16b counts)", AinNoiseTest},
        };
        for (const Step& step : steps) {
            c.status = Passed;
            EXPECT_EQ(step.test(&c), 0) << step.name;
            EXPECT_EQ(c.status, Passed) << step.name << ": " << c.resultText;
        }
        // After the Ethernet test the run talks to the unit over TCP.
        EXPECT_NE(c.devices[0], c.devices[1]);
        CVM_Close(c.devices[0]);
        server.Stop();
        unsetenv("CVM_TCP_PORT");
    }
}

TEST(JigRun, EveryDeviceTestStopsOnACommunicationError) {
    struct Step {
        const char* name;
        TestFunction test;
        const char* text;
    } steps[] = {
        {"Read Test Jig Info", ReadTestJigInfo, "Comm Error: (2304)"},
        {"Self Diagnostic", SelfDiagnostic, "Comm Error: (2304)"},
        {"Check SD Card", CheckSdCard, "Comm error:  2304"},
        {"Vs and Current", VsAndCurrent, "Comm Error: (2304)"},
        {"Vmux", Vmux, "Comm Error: (2304)"},
        {"Temperature Sensor", TemperatureSensor, "Comm Error: (2304)"},
        {"DIO Jig Test", DioJigTest, "Comm Error: (2304)"},
        {"DAC Test", DacTest, "Comm Error: (2304)"},
        {"Ethernet test", EthernetTest, "Comm Error: (2304)"},
        {"Analog Test", AnalogTest, "Comm Error: (2304)"},
    };
    for (const Step& step : steps) {
        // Every request after the open is refused by the unit.
        m4test::EmulatedUnit unit(R"({"faults": {"fail_after_requests": 1, "fail_code": 2304}})");
        TestContext& c = unit.context();
        c.runFlags = FullSet | JigAttached;
        EXPECT_EQ(step.test(&c), 1) << step.name;
        EXPECT_STREQ(c.resultText, step.text) << step.name;
        EXPECT_EQ(c.status, Failed) << step.name;
    }
}

}  // namespace
