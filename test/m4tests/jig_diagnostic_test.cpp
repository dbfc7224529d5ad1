/*
 * Runs the jig checks ReadTestJigInfo, SelfDiagnostic and CheckSdCard on an emulated unit and jig.
 * Each case describes its hardware or fault in scenario text, sets run flags where the check
 * depends on them, calls the check on the bench's context and compares the return value, text and
 * status. The iteration limit of the self diagnostic cannot be placed exactly with simulated
 * physics, so those cases replace the chain's register with a scripted one that counts its reads.
 */
#include <gtest/gtest.h>

#include "sim/physics/bench.h"
#include "src/m4tests/jig_diagnostic.h"
#include "test/support/scripted_register.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::ScriptedRegister;
using support::UnitBench;

struct JigCase {
    const char* name;
    std::string scenario;
    const char* text;
    int32_t status;
};

class JigInfo : public ::testing::TestWithParam<JigCase> {};

// The text lists type, code and code lines, normally (6,5,5). A mismatch still returns 0 and fails
// through the status alone. With blank memory both the type and the code are wrong, and the text
// names the code, so that comparison is reported first. Five lines all high read 2^5 - 1 = 31.
TEST_P(JigInfo, ReadsTheMemoryThroughTheUnitAndChecksCodeAndType) {
    UnitBench unit(ConnectedUnit(GetParam().scenario));
    TestContext& c = unit.context;
    EXPECT_EQ(ReadTestJigInfo(&c), 0);
    EXPECT_STREQ(c.resultText, GetParam().text);
    EXPECT_EQ(c.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JigInfo,
    ::testing::Values(
        JigCase{"Found", BenchScenario(R"("jig": {})"), "Jig found: (6,5,5)", Passed},
        JigCase{"LinesDiffer", BenchScenario(R"("jig": {"code_lines": 4})"), "Code mismatch: (6,5,4)", Failed},
        JigCase{"WrongType", BenchScenario(R"("jig": {"type": 7})"), "Wrong Jig Type: (7,5,5)", Failed},
        // A blank chip reads all 0xFF: code 255 can never match five lines.
        JigCase{"BlankMemory", BenchScenario(R"("jig": {"memory_fill": 255, "code_lines": 31})"),
                "Code mismatch: (65535,255,31)", Failed},
        // No jig: nothing answers on the bus and the pulled-up lines read 31.
        JigCase{"NoJig", BenchScenario(R"("jig": {"attached": false})"), "Code mismatch: (65535,255,31)", Failed}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(JigInfoValues, TheSixValuesComeFromWordsOneToThreeAndFiveToSeven) {
    // These numbers are exact in binary floating point, so the comparison further down is not
    // blurred by rounding. Code 9 differs from the usual 5, which shows that it comes from the
    // memory.
    UnitBench unit(
        ConnectedUnit(BenchScenario(R"("jig": {"code": 9, "values": [2.5, 3.25, 9990, 49900, 0.125, 99800]})")));
    TestContext& c = unit.context;
    ReadTestJigInfo(&c);
    EXPECT_EQ(c.jigCode, 9);
    EXPECT_EQ(c.jigType, 6);
    const double expected[6] = {2.5, 3.25, 9990, 49900, 0.125, 99800};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(c.jigValues[i], expected[i]) << i;
}

TEST(SelfDiagnosticTest, AHealthyUnitBalancesBothRoundsAndLeavesTheDirectPath) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    c.runFlags = JigAttached | FullSet;
    EXPECT_EQ(SelfDiagnostic(&c), 0);
    EXPECT_STREQ(c.resultText, "No problems detected.");
    EXPECT_EQ(c.status, Passed);
    // The bench's physics is shared with the running unit, so it is only looked at under the
    // unit's lock, and only after the test has returned.
    auto lock = unit.Unit().Lock();
    EXPECT_TRUE(unit.Physics().lines().Level(sim::kChainPathLine));
    // Round 2 starts at 1.12 V and walks down about 440 steps of 20 ms to the attenuated balance.
    EXPECT_GT(unit.Clock().Slept(), 8.0);
    // 440 steps of 20 ms are 8.8 s, which leaves the window room for the remaining waits without
    // accepting a second long walk.
    EXPECT_LT(unit.Clock().Slept(), 12.0);
}

TEST(SelfDiagnosticTest, WithoutAJigOnlyTheCodeIsRead) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    // The emulated jig is there, but the flags leave out JigAttached. A drive of 0 and no time
    // slept show that the chain was not exercised.
    c.runFlags = FullSet;
    EXPECT_EQ(SelfDiagnostic(&c), 0);
    EXPECT_STREQ(c.resultText, "No problems detected.");
    auto lock = unit.Unit().Lock();
    EXPECT_EQ(unit.Physics().jig().Drive(), 0.0f);
    EXPECT_EQ(unit.Clock().Slept(), 0.0);
}

TEST(SelfDiagnosticTest, DiagnosticCodes) {
    // Code 2950 has a text of its own, while 1 stands for codes that only get the general wording.
    // Both stop the run by returning 1.
    struct Case {
        int code;
        const char* text;
    } cases[] = {{2950, "Main OSC Failure. (2950)"}, {1, "Diagnostic code: 1"}};
    for (const Case& k : cases) {
        UnitBench unit(ConnectedUnit(R"({"registers": [{"address": 60090, "type": "uint16", "value": )" +
                                     std::to_string(k.code) + "}]}"));
        TestContext& c = unit.context;
        EXPECT_EQ(SelfDiagnostic(&c), 1);
        EXPECT_STREQ(c.resultText, k.text);
        EXPECT_EQ(c.status, Failed);
    }
}

TEST(SelfDiagnosticTest, AnOpenChainNeverBalances) {
    // With a gain of 0 the drive never shows up in the reading, so the search runs to its limit
    // instead of finding a balance.
    UnitBench unit(ConnectedUnit(BenchScenario(R"("jig": {"direct_gain": 0})")));
    TestContext& c = unit.context;
    c.runFlags = JigAttached;
    EXPECT_EQ(SelfDiagnostic(&c), 1);
    EXPECT_STREQ(c.resultText, "Analog test chain not responding.. 0");
    EXPECT_EQ(c.status, Failed);
}

TEST(SelfDiagnosticTest, AConverterOffOnTheTenVoltRangeFailsItsGain) {
    // Only the first of the four entries is off, so the chain still balances and the error appears
    // in the gain check of the 10 V range in round 1.
    UnitBench unit(ConnectedUnit(BenchScenario(R"("converter": {"center_offset": [2600, 0, 0, 0]})")));
    TestContext& c = unit.context;
    c.runFlags = JigAttached;
    EXPECT_EQ(SelfDiagnostic(&c), 1);
    EXPECT_EQ(std::string(c.resultText).rfind("Gain error, Round 1, 10V,  ", 0), 0u) << c.resultText;
}

// The chain reading scripted: below the window until read `balanceAt`, then each round's
// expected gain readings.
uint32_t ScriptedChain(uint64_t n, uint64_t balanceAt) {
    // Two rounds of four readings: the first of each, 0xC00000, is the balance, and the other
    // three are the gain readings. Round 2 therefore balances on its very first read.
    static const uint32_t kAfter[] = {0xC00000, 0x891C40, 0xC03300, 0xFFFF00, 0xC00000, 0x891700, 0xC00B80, 0xFFFF00};
    // Reads are counted from 1, so n equal to balanceAt gives k = 0, the first balance. Earlier
    // reads return 0, which is below the window.
    if (n < balanceAt) return 0;
    uint64_t k = n - balanceAt;
    return k < 8 ? kAfter[k] : 0;
}

void RunWithBalanceAt(uint64_t balanceAt, std::string* text, int32_t* result, uint64_t* reads) {
    ScriptedRegister* chain = nullptr;
    // With the bench feature switched off, the scripted register is what answers at 50016.
    UnitBench unit(ConnectedUnit(BenchScenario(R"("off": true)"), [&](sim::Device& d) {
        auto feature =
            std::make_unique<ScriptedRegister>(50016, [balanceAt](uint64_t n) { return ScriptedChain(n, balanceAt); });
        // The pointer has to be taken before the move hands the register to the device. It is
        // valid only as long as `unit` lives, so the read count is fetched before this function
        // returns.
        chain = feature.get();
        std::string error;
        ASSERT_TRUE(d.Install(std::move(feature), &error)) << error;
    }));
    TestContext& c = unit.context;
    c.runFlags = JigAttached;
    *result = SelfDiagnostic(&c);
    *text = c.resultText;
    *reads = chain->reads();
}

TEST(SelfDiagnosticTest, BalancingOnTheLastAllowedIterationPasses) {
    std::string text;
    int32_t result = -1;
    uint64_t reads = 0;
    RunWithBalanceAt(65000, &text, &result, &reads);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "No problems detected.");
    // The search reads once per iteration: the 65000th read balances round 1, and the seven
    // readings left in the script finish both rounds.
    EXPECT_EQ(reads, 65000u + 7u);
}

TEST(SelfDiagnosticTest, ABalanceOnlyOnIteration65001Fails) {
    std::string text;
    int32_t result = -1;
    uint64_t reads = 0;
    RunWithBalanceAt(65001, &text, &result, &reads);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(text, "Analog test chain not responding.. 0");
    // The search gives up after 65000 reads, so the balance waiting at 65001 is never seen.
    // Together with the case above this pins the limit from both sides.
    EXPECT_EQ(reads, 65000u);
}

TEST(SdCard, ANonProUnitSkipsWhateverTheCardSays) {
    UnitBench unit(ConnectedUnit(R"({"identity": {"sd_card": false}})"));
    TestContext& c = unit.context;
    // The preset 77 shows that skipping leaves the status as it was, instead of setting it to
    // Passed.
    c.status = 77;
    EXPECT_EQ(CheckSdCard(&c), 0);
    EXPECT_STREQ(c.resultText, "Pro-Only, Skipping.");
    EXPECT_EQ(c.status, 77);
}

TEST(SdCard, AProUnitNeedsItsCard) {
    {
        // The block destroys this unit before the next one is built. A mounted card also leaves
        // the status at 77; of the two Pro outcomes only the missing card sets it, to Failed, and
        // returns 1.
        UnitBench unit(ConnectedUnit(R"({"pro": true})"));
        TestContext& c = unit.context;
        c.status = 77;
        EXPECT_EQ(CheckSdCard(&c), 0);
        EXPECT_STREQ(c.resultText, "SD Card Mounted.");
        EXPECT_EQ(c.status, 77);
    }
    UnitBench unit(ConnectedUnit(R"({"pro": true, "identity": {"sd_card": false}})"));
    TestContext& c = unit.context;
    EXPECT_EQ(CheckSdCard(&c), 1);
    EXPECT_STREQ(c.resultText, "SD Card could not be mounted.");
    EXPECT_EQ(c.status, Failed);
}

}  // namespace
