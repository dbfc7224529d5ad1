/*
 * Runs the digital and analog tests of the no-jig suite against a simulated unit and checks
 * status, result text and side effects. The digital tests inject stuck or shorted lines through
 * the scenario and expect the port and step of the first mismatch. The analog tests use either the
 * simulated outputs and inputs or, through RunRows, scripted registers that return chosen readings
 * for the eight rows. Tests that must show a field was left alone call Prefill first and look for
 * its values afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/physics/bench.h"
#include "src/m4tests/no_jig.h"
#include "test/support/scripted_register.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::ScriptedRegister;
using support::UnitBench;

// Puts recognizable values into the two result fields, so that "left alone" can be told from
// "written". A test that calls this has to do so before the call under test.
void Prefill(TestContext& c) {
    c.status = 77;
    std::strcpy(c.resultText, "keep");
}

TEST(TestDioOperationTest, WithAJigItDoesNothing) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    Prefill(c);
    c.runFlags = NoJig | JigAttached;
    EXPECT_EQ(TestDioOperation(&c), 0);
    EXPECT_EQ(c.status, 77);
    EXPECT_STREQ(c.resultText, "keep");
    // The simulated clock has not moved, so the port walk with its waits was not started.
    EXPECT_EQ(unit.Clock().Slept(), 0.0);
}

TEST(TestDioOperationTest, AHealthyUnitLeavesStatusAndText) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"attached": false})")));
    TestContext& c = unit.context;
    Prefill(c);
    c.runFlags = NoJig;
    EXPECT_EQ(TestDioOperation(&c), 0);
    // Success leaves no trace in the context: the digital test writes status and text on a
    // mismatch, not on a clean run.
    EXPECT_EQ(c.status, 77);
    EXPECT_STREQ(c.resultText, "keep");
    // 23 rounds of four ports, 20 direction steps of 2 ms each.
    EXPECT_NEAR(unit.Clock().Slept(), 23 * 4 * 20 * 0.002, 1e-9);
}

TEST(TestDioOperationTest, AReadBackMismatchIsReportedWithPortAndStep) {
    struct Case {
        const char* digital;
        const char* text;
    } cases[] = {
        {R"({"stuck_low": [11]})", "DIO port 1, level walk step 4: 0x00 expected 0x08"},
        {R"({"shorts": [[1, 2]]})", "DIO port 0, level walk step 2: 0x00 expected 0x02"},
        // CIO has four lines: line 3 high while it should follow the walk low.
        {R"({"stuck_high": [19]})", "DIO port 2, level walk step 0: 0x08 expected 0x00"},
    };
    for (const Case& k : cases) {
        UnitBench unit(
            ConnectedUnit(BenchScenario(std::string(R"("jig": {"attached": false}, "digital": )") + k.digital)));
        TestContext& c = unit.context;
        Prefill(c);
        c.runFlags = NoJig;
        // A mismatch is told through status and text; the return value stays 0.
        EXPECT_EQ(TestDioOperation(&c), 0);
        EXPECT_EQ(c.status, Failed) << k.digital;
        EXPECT_STREQ(c.resultText, k.text);
    }
}

TEST(PortExerciseTest, ReturnsTheStepOfTheMismatch) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"attached": false}, "digital": {"stuck_low": [11]})")));
    TestContext& c = unit.context;
    PortReadBack readBack{};
    EXPECT_EQ(PortExercise(0, &c, &readBack), 0);
    EXPECT_FALSE(readBack.mismatched);
    EXPECT_EQ(PortExercise(1, &c, &readBack), 4);
    EXPECT_TRUE(readBack.mismatched);
    // The mismatch came from the level walk, not from the direction walk.
    EXPECT_FALSE(readBack.directionWalk);
}

TEST(AnalogChannels, WithoutAJigNothingIsMeasured) {
    UnitBench unit(ConnectedUnit());
    TestContext& c = unit.context;
    c.runFlags = NoJig;
    EXPECT_EQ(AnalogTest(&c), 0);
    EXPECT_STREQ(c.resultText, "w/o Jig test not implemented");
    // Nothing was measured, yet the status is Passed; the text is what tells the two apart.
    EXPECT_EQ(c.status, Passed);
}

TEST(AnalogChannels, AnUncalibratedUnitOnTheJigPassesAndWritesNoText) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    Prefill(c);
    c.runFlags = NoJig | JigAttached;
    EXPECT_EQ(AnalogTest(&c), 0);
    // Unlike the digital test, this one writes the status on success, so the 77 from Prefill is
    // gone while the text stays.
    EXPECT_EQ(c.status, Passed);
    EXPECT_STREQ(c.resultText, "keep");
    // Held to the end of the test, while the output voltages are read straight from the simulated
    // bench.
    auto lock = unit.Unit().Lock();
    // Both outputs stay at the last row's 0.004 V.
    EXPECT_NEAR(unit.Physics().outputs().TrueVolts(0), 0.004, 0.0005);
    EXPECT_NEAR(unit.Physics().outputs().TrueVolts(1), 0.004, 0.0005);
}

TEST(AnalogChannels, AnOutputOffByAGainFails) {
    // The two slopes differ by about 2.2 percent. At the 4 V rows that is some 0.09 V, and a
    // reading of 4.02 V is already too far off.
    UnitBench unit(ConnectedUnit(BenchScenario(R"("dac": {"slope": [13500, 13206]})")));
    TestContext& c = unit.context;
    c.runFlags = NoJig | JigAttached;
    EXPECT_EQ(AnalogTest(&c), 0);
    EXPECT_EQ(c.status, Failed);
}

// Readings of the eight rows: AIN0 for rows 1-4, AIN1 for rows 5-8.
void RunRows(const std::array<float, 8>& readings, TestContext* out, uint64_t* reads) {
    // The device takes ownership of both registers in Install. These raw pointers are kept to read
    // the counters and are valid as long as unit lives.
    ScriptedRegister* ain0 = nullptr;
    ScriptedRegister* ain1 = nullptr;
    UnitBench unit(ConnectedUnit(BenchScenario(R"("off": true)"), [&](sim::Device& d) {
        std::string error;
        // Reads are counted from 1, so read 1 of AIN0 gives readings[0].
        auto a0 =
            std::make_unique<ScriptedRegister>(0, [&readings](uint64_t n) { return sim::FloatBits(readings[n - 1]); });
        // AIN1 starts at row 5: its read 1 gives readings[4] and its read 4 gives readings[7]. A
        // fifth read would index past the array, so the script relies on one read per row.
        auto a1 =
            std::make_unique<ScriptedRegister>(2, [&readings](uint64_t n) { return sim::FloatBits(readings[n + 3]); });
        ain0 = a0.get();
        ain1 = a1.get();
        ASSERT_TRUE(d.Install(std::move(a0), &error));
        ASSERT_TRUE(d.Install(std::move(a1), &error));
    }));
    unit.context.runFlags = NoJig | JigAttached;
    EXPECT_EQ(AnalogTest(&unit.context), 0);
    *out = unit.context;
    *reads = ain0->reads() + ain1->reads();
}

TEST(AnalogChannels, ToleranceEdgesInSinglePrecision) {
    const std::array<float, 8> exact = {4.0f, 0.4f, 0.04f, 0.004f, 4.0f, 0.4f, 0.04f, 0.004f};
    // Pairs of readings on either side of a limit. Row 1 (4.0 V) accepts an error of 0.009 and
    // refuses 0.02; row 8 (0.004 V) accepts 0.0009 and refuses 0.0011. The row 2 pair pins the
    // comparison to float arithmetic, since neighboring floats get different results.
    struct Case {
        int row;
        float reading;
        int32_t status;
    } cases[] = {
        {1, 4.009f, Passed},
        {1, 4.02f, Failed},
        // The float nearest 0.401 lies within 0.001 of 0.4; the next float up does not.
        {2, 0.400999993f, Passed},
        {2, 0.401000023f, Failed},
        {8, 0.0049f, Passed},
        {8, 0.0051f, Failed},
    };
    for (const Case& k : cases) {
        // One row is changed and seven stay exact, so the status can be put down to that row. Rows
        // count from 1, the array from 0.
        std::array<float, 8> readings = exact;
        readings[k.row - 1] = k.reading;
        TestContext c;
        uint64_t reads = 0;
        RunRows(readings, &c, &reads);
        EXPECT_EQ(c.status, k.status) << k.row << " " << k.reading;
        EXPECT_EQ(reads, 8u);  // every row is measured, also after a failure
    }
}

}  // namespace
