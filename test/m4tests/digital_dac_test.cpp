/*
 * Runs the digital line tests and the DAC test against an emulated unit whose wiring and faults
 * are written as JSON in the scenario. BenchScenario wraps that JSON, UnitBench provides the unit
 * and its context, and the test under check leaves its verdict in the context's text and status.
 * The return value is 0 even when a fault is found, so it says nothing about the verdict. Where
 * the state left in the unit matters, it is read from the physics directly while holding the
 * unit's lock.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/physics/bench.h"
#include "src/m4tests/digital_dac.h"
#include "test/support/scripted_register.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::ScriptedRegister;
using support::UnitBench;

struct LineCase {
    const char* digital;  // the bench's "digital" section
    const char* text;
    int32_t status;
};

TEST(DioShortLines, FindsShortsAndStuckLinesOnAUnitWithoutJig) {
    const LineCase cases[] = {
        {"{}", "All tests passed", Passed},
        {R"({"shorts": [[5, 9]]})", "Possible short DIO#: 5, 9", Finding},
        // The stuck line shows in the baseline first; the first step replaces that text.
        {R"({"stuck_low": [12]})", "Possible short DIO#: 0, 12", Finding},
        // Several lines pulled low with the line under test: the highest is named.
        {R"({"shorts": [[3, 10, 17]]})", "Possible short DIO#: 3, 17", Finding},
        {R"({"stuck_high": [7]})", "Possible short DIO#: 7, stays high", Finding},
    };
    for (const LineCase& k : cases) {
        // The jig is detached because its loops join lines and would look like shorts.
        UnitBench unit(
            ConnectedUnit(BenchScenario(std::string(R"("jig": {"attached": false}, "digital": )") + k.digital)));
        TestContext& c = unit.context;
        EXPECT_EQ(DioShortTest(&c), 0) << k.digital;
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, k.status) << k.digital;
    }
}

TEST(DioShortLines, LineZeroStuckLowShowsInTheFirstStepThatExpectsItHigh) {
    // Step 0 drives line 0 low itself and matches; step 1 expects line 0 high and names it.
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"attached": false}, "digital": {"stuck_low": [0]})")));
    TestContext& c = unit.context;
    EXPECT_EQ(DioShortTest(&c), 0);
    EXPECT_STREQ(c.resultText, "Possible short DIO#: 1, 0");
}

TEST(DioJigPatterns, TheJigsWiringGivesEveryPattern) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    EXPECT_EQ(DioJigTest(&c), 0);
    EXPECT_STREQ(c.resultText, "8 tests passed");
    EXPECT_EQ(c.status, Passed);
    auto lock = unit.Unit().Lock();
    // The test must leave the direction of ports 1 to 3 at 0; port 0 is not checked here.
    for (int port = 1; port < 4; ++port) EXPECT_EQ(unit.Physics().lines().PortDirection(port), 0) << port;
}

// In the reported word EIO takes bits 0 to 7 and CIO bits 8 to 11. The jig ties EIO7 low, so bit 7
// should be clear; a short to EIO6 clears bit 6 as well, giving 3F in the low byte, and without
// the jig it reads FF. In 0x340 bits 8 and 9 are CIO0 and CIO1, both held high.
TEST(DioJigPatterns, TheFirstFailingRowIsReportedWithTheWholeWord) {
    struct Case {
        std::string scenario;
        const char* text;
    } cases[] = {
        // EIO6 shorted to the grounded EIO7.
        {BenchScenario(R"("digital": {"shorts": [[14, 15]]})"), "All input: 0x00070F3F"},
        // No jig: EIO7 is not tied low and nothing loops back.
        {BenchScenario(R"("jig": {"attached": false})"), "All input: 0x00070FFF"},
        // CIO1 stuck high holds its looped partner CIO0 high while row 2 drives it low.
        {BenchScenario(R"("digital": {"stuck_high": [17]})"), "E/C/M 0,2,4 output low: 0x00000340"},
    };
    for (const Case& k : cases) {
        UnitBench unit(ConnectedUnit(k.scenario));
        TestContext& c = unit.context;
        EXPECT_EQ(DioJigTest(&c), 0);
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, Failed);
    }
}

TEST(DacOutputs, AHealthyUnitPassesAndKeepsTheSecondPair) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    EXPECT_EQ(DacTest(&c), 0);
    EXPECT_STREQ(c.resultText, "All tests passed.");
    auto lock = unit.Unit().Lock();
    // The test sets two pairs: first DAC0 0x2000 with DAC1 0xC000, then the reverse. The second
    // stays on the outputs.
    EXPECT_EQ(unit.Physics().outputs().Code(0), 0xC000u);
    EXPECT_EQ(unit.Physics().outputs().Code(1), 0x2000u);
}

// The larger slope lowers DAC0: 0xC000 is 49152, and 49152 / 14000 is roughly 3.5, under the limit
// of 3.625. The low code gives about 8192 / 14000 = 0.59 and still passes, so only the high code
// is reported.
TEST(DacOutputs, AnOutputOffByAGainFailsItsHighCode) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("dac": {"slope": [14000, 13206]})")));
    TestContext& c = unit.context;
    EXPECT_EQ(DacTest(&c), 0);
    // rfind with position 0 is a test for the start of the string.
    EXPECT_EQ(std::string(c.resultText).rfind("DAC0 0xC000 Error: 3.50", 0), 0u) << c.resultText;
    EXPECT_EQ(std::string(c.resultText).substr(std::strlen(c.resultText) - 2), ", ");
    EXPECT_EQ(c.status, Failed);
    auto lock = unit.Unit().Lock();
    EXPECT_EQ(unit.Physics().outputs().Code(0), 0xC000u);
}

// The digit is the DAC, first and second the pair. The low code must read 0.5 to 0.75 and the high
// code 3.625 to 3.875, edges included. These four edges are exact in binary, so a mean of equal
// readings lands exactly on them.
struct WindowCase {
    float first0, first1, second0, second1;
    const char* text;
    int32_t status;
};

TEST(DacOutputs, MeansOnTheWindowEdgesPass) {
    const WindowCase cases[] = {
        {0.5f, 3.875f, 3.625f, 0.75f, "All tests passed.", Passed},
        {0.75f, 3.625f, 3.875f, 0.5f, "All tests passed.", Passed},
        {0.7501f, 3.7f, 3.7f, 0.6f, "DAC0 0x2000 Error: 0.750, ", Failed},
        {0.6f, 3.8751f, 3.7f, 0.6f, "DAC1 0xC000 Error: 3.875, ", Failed},
        {0.6f, 3.7f, 3.6249f, 0.6f, "DAC0 0xC000 Error: 3.625, ", Failed},
        {0.6f, 3.7f, 3.7f, 0.4999f, "DAC1 0x2000 Error: 0.500, ", Failed},
    };
    for (const WindowCase& k : cases) {
        // Sixteen readings of each input per pair, in order.
        auto script = [](float first, float second) {
            // Captured by value, since the function outlives the call that made it. Reads 1 to 16
            // belong to the first pair and 17 onwards to the second; a different number of
            // readings per pair would mix the two.
            return [=](uint64_t n) { return sim::FloatBits(n <= 16 ? first : second); };
        };
        UnitBench unit(ConnectedUnit(BenchScenario(R"("off": true)"), [&](sim::Device& d) {
            std::string error;
            // A failed ASSERT leaves only this lambda, not the test. Each scripted value is 32
            // bits wide and takes two addresses, so DAC0's input is at 0 and DAC1's at 2.
            ASSERT_TRUE(d.Install(std::make_unique<ScriptedRegister>(0, script(k.first0, k.second0)), &error));
            ASSERT_TRUE(d.Install(std::make_unique<ScriptedRegister>(2, script(k.first1, k.second1)), &error));
        }));
        TestContext& c = unit.context;
        EXPECT_EQ(DacTest(&c), 0);
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, k.status);
    }
}

}  // namespace
