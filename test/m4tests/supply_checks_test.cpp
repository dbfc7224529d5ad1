/*
 * Checks the supply voltage and current, the Vm+ and Vm- rails and the temperature sensors by the
 * result text, status and return value that the checks leave behind. A test builds a bench from a
 * scenario, sets the run flags or jig values its check needs, then calls the check on the bench's
 * context. Preset scenarios put exact numbers in the registers, so limits can be probed precisely.
 * BenchScenario runs pass through the modelled jig instead, and their readings are compared within
 * a tolerance.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "src/m4tests/supply_checks.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::UnitBench;

// A unit without the analog model whose volts registers hold exact values.
std::string Preset(std::initializer_list<std::pair<int, double>> floats) {
    std::string list;
    for (auto [address, value] : floats) {
        if (!list.empty()) list += ",";
        // std::to_string prints six decimals, so 4.21 goes in as 4.210000 and anything finer than
        // a millionth is lost.
        list += R"({"address": )" + std::to_string(address) + R"(, "type": "float32", "value": )" +
                std::to_string(value) + "}";
    }
    return R"({"features": {"bench": {"off": true}}, "registers": [)" + list + "]}";
}

// The first two values scale the Vm+ and Vm- readings; the exact-limit rail test uses 1.0 there
// instead.
void SetJigValues(TestContext& c) {
    const double values[6] = {3.0, 3.0, 10000, 50000, 0.1, 100000};
    for (int i = 0; i < 6; ++i) c.jigValues[i] = values[i];
}

// One reading for register 12 and the outcome expected from it. Status and result move together
// here: Failed comes with 1, Passed with 0.
struct VsCase {
    double vs;
    uint32_t flags;
    const char* text;
    int32_t status;
    int32_t result;
};

// 4.21 V passes and gives 4.21 / 0.1 = 42.1 A. The same 4.5 V passes in an ordinary run but is too
// low once CalibrationRun is set, so the lower limit depends on the flags.
TEST(VsAndCurrentTest, LimitsOnExactReadings) {
    // The shunt reading comes from the same register, so Is is Vs / 0.1.
    const VsCase cases[] = {
        {4.21, 0, "Vs: 4.210V, Is: 42.100A", Passed, 0},
        {4.2, 0, "Vs too low: 4.200", Failed, 1},  // the float nearest 4.2 lies below the double 4.2
        {5.5, 0, "Vs: 5.500V, Is: 55.000A", Passed, 0},
        {4.5, 0, "Vs: 4.500V, Is: 45.000A", Passed, 0},
        {4.5, CalibrationRun, "Vs too low to Cal: 4.500", Failed, 1},
        {5.612, 0, "Vs too high: 5.612", Failed, 1},
    };
    for (const VsCase& k : cases) {
        // A fresh bench per case keeps the text and status of one case out of the next.
        UnitBench unit(ConnectedUnit(Preset({{12, k.vs}})));
        TestContext& c = unit.context;
        SetJigValues(c);
        c.runFlags = JigAttached | FullSet | k.flags;
        EXPECT_EQ(VsAndCurrent(&c), k.result) << k.vs;
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, k.status) << k.vs;
    }
}

TEST(VsAndCurrentTest, MeasuresSupplyAndShuntThroughTheJig) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"supply_v": 5.05, "supply_a": 0.25})")));
    TestContext& c = unit.context;
    SetJigValues(c);
    c.runFlags = JigAttached | FullSet;
    EXPECT_EQ(VsAndCurrent(&c), 0);
    // An uncalibrated unit reads through the nominal constants: a few millivolts off.
    float vs = 0, is = 0;
    // Both numbers must parse before they are compared, or the zeros they start with would be
    // judged.
    ASSERT_EQ(std::sscanf(c.resultText, "Vs: %fV, Is: %fA", &vs, &is), 2) << c.resultText;
    EXPECT_NEAR(vs, 5.05, 0.01);
    EXPECT_NEAR(is, 0.25, 0.005);
}

// Without JigAttached the check ends with its own text, so the jig values can stay unset here.
TEST(VsAndCurrentTest, NeedsTheJig) {
    UnitBench unit(ConnectedUnit());
    TestContext& c = unit.context;
    c.runFlags = FullSet;
    EXPECT_EQ(VsAndCurrent(&c), 1);
    EXPECT_STREQ(c.resultText, "Test Jig Required.");
    EXPECT_EQ(c.status, Failed);
}

// The limits are inclusive: magnitudes of 11 and 14 pass, 14.01 and 10.99 fail. 11 and 14 are
// exact in binary, so rounding cannot tip them.
TEST(VmuxTest, BothRailsAtTheirLimitsPassAndAFailureStillShowsBoth) {
    struct Case {
        double plus, minus;
        const char* text;
        int32_t status;
    } cases[] = {
        {11.0, -11.0, "Vm+: 11.000V, Vm-: -11.000V", Passed},
        {14.0, -14.0, "Vm+: 14.000V, Vm-: -14.000V", Passed},
        {14.01, -12.0, "Vm+: 14.010V, Vm-: -12.000V", Failed},
        {12.0, -10.99, "Vm+: 12.000V, Vm-: -10.990V", Failed},
    };
    for (const Case& k : cases) {
        UnitBench unit(ConnectedUnit(Preset({{26, k.plus}, {24, k.minus}})));
        TestContext& c = unit.context;
        // Factors of 1.0 make the text show registers 26 and 24 unscaled.
        c.jigValues[0] = 1.0;
        c.jigValues[1] = 1.0;
        EXPECT_EQ(Vmux(&c), k.status == Passed ? 0 : 1) << k.plus;
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, k.status);
    }
}

TEST(VmuxTest, TheRailsReachTheInputsThroughTheJigsDividers) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"vm_plus": 12.5, "vm_minus": -12.25})")));
    TestContext& c = unit.context;
    SetJigValues(c);
    EXPECT_EQ(Vmux(&c), 0);
    float plus = 0, minus = 0;
    ASSERT_EQ(std::sscanf(c.resultText, "Vm+: %fV, Vm-: %fV", &plus, &minus), 2) << c.resultText;
    EXPECT_NEAR(plus, 12.5, 0.05);
    EXPECT_NEAR(minus, -12.25, 0.05);

    // 10.5 V lies below the 11 V minimum, so Vm+ alone is enough to fail the check.
    UnitBench low(ConnectedUnit(BenchScenario(R"("jig": {"vm_plus": 10.5})")));
    TestContext& d = low.context;
    SetJigValues(d);
    EXPECT_EQ(Vmux(&d), 1);
    EXPECT_EQ(d.status, Failed);
}

// tin goes to register 60052 and jigVolts to register 10. The jig's sensor gives 100 °F per volt,
// so 0.7 V is 70 °F, or (70 - 32) * 5 / 9 + 273.15 = 294.26 K.
struct TemperatureCase {
    double tin;
    double jigVolts;  // 1.0 V is 100 °F on the jig's sensor: 310.93 K
    uint32_t flags;
    const char* text;
    int32_t status;
};

// The first row keeps the jig's sensor at 294.26 K, inside 290 to 308, so only Tin can cause its
// failure. Outside calibration a Tin of 279 K gives just a Warning.
TEST(TemperatureSensorTest, TextsInAndOutOfCalibrationRuns) {
    const TemperatureCase cases[] = {
        {309.12, 0.7, CalibrationRun | JigAttached, "Int Temp: 309.12K, 290.00 to 308.00 required", Failed},
        {300.0, 1.0, CalibrationRun | JigAttached, "Ext Temp: 310.93K, 290.00 to 308.00 required", Failed},
        {300.0, 1.0, CalibrationRun, "Tin: 300.00K", Passed},  // without a jig only Tin is judged
        {279.0, 1.0, JigAttached, "Tin: 279.00K, Tex: 310.93K", Warning},
        {300.0, 1.0, JigAttached, "Tin: 300.00K, Tex: 310.93K", Passed},  // Tex is judged in calibration runs only
    };
    for (const TemperatureCase& k : cases) {
        UnitBench unit(ConnectedUnit(Preset({{60052, k.tin}, {10, k.jigVolts}})));
        TestContext& c = unit.context;
        c.runFlags = ShortSet | k.flags;
        // The call returns 0 even for the Failed rows; the verdict is in the status alone.
        EXPECT_EQ(TemperatureSensor(&c), 0) << k.text;
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, k.status) << k.text;
        // Declared after the bench, the lock is released before the bench is destroyed.
        auto lock = unit.Unit().Lock();
        EXPECT_EQ(unit.Unit().Registers().U16(48005), 1);
    }
}

TEST(TemperatureSensorTest, TheUnitsSensorAndTheJigsSensor) {
    UnitBench unit(
        ConnectedUnit(BenchScenario(R"("unit": {"temperature_k": 301.5}, "jig": {"temperature_k": 295.0})")));
    TestContext& c = unit.context;
    // CalibrationRun applies the 290 to 308 K limits to both sensors, and 301.5 and 295.0 lie
    // inside them.
    c.runFlags = FullSet | JigAttached | CalibrationRun;
    EXPECT_EQ(TemperatureSensor(&c), 0);
    EXPECT_EQ(c.status, Passed);
    float tin = 0, tex = 0;
    ASSERT_EQ(std::sscanf(c.resultText, "Tin: %fK, Tex: %fK", &tin, &tex), 2) << c.resultText;
    EXPECT_NEAR(tin, 301.5, 0.3);
    EXPECT_NEAR(tex, 295.0, 0.3);

    UnitBench hot(ConnectedUnit(BenchScenario(R"("unit": {"temperature_k": 320.0})")));
    TestContext& d = hot.context;
    d.runFlags = FullSet;
    EXPECT_EQ(TemperatureSensor(&d), 0);
    EXPECT_EQ(d.status, Warning);
}

}  // namespace
