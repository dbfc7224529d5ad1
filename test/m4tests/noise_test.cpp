/*
 * Checks the analog input noise test on a simulated unit: the values in its result text, the step
 * numbers it prints and how often it repeats. A pass over the steps that exceeds a limit is
 * repeated, up to three passes, and the console output shows how many were made. Healthy and
 * humming units come from the scenario. The exact limit and the handling of large raw values are
 * checked through RunScripted, which replaces the input register with a fixed sequence of samples.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "src/m4tests/noise.h"
#include "test/support/scripted_register.h"
#include "test/support/unit_bench.h"

namespace {

using support::BenchScenario;
using support::ConnectedUnit;
using support::ScriptedRegister;
using support::UnitBench;

TEST(NoiseTest, AHealthyUnitPassesWithFourValues) {
    UnitBench unit(ConnectedUnit(BenchScenario("")));
    TestContext& c = unit.context;
    EXPECT_EQ(AinNoiseTest(&c), 0);
    EXPECT_EQ(c.status, Passed) << c.resultText;
    float v[4];
    char rest[8] = "";
    // The trailing %7s catches anything after the fourth value, such as a comma or a fifth number.
    // A result of 4 and not 5 therefore means that the text ends there.
    ASSERT_EQ(std::sscanf(c.resultText, "Noise: %f,%f,%f,%f%7s", &v[0], &v[1], &v[2], &v[3], rest), 4) << c.resultText;
    // The narrow range is noisier in counts, a higher resolution quieter.
    EXPECT_GT(v[1], v[0]);
    // Values 1 and 3 differ in resolution, values 1 and 2 in range. The third must still be above
    // zero, as a simulated input without noise would make these comparisons worthless.
    EXPECT_LT(v[2], v[0]);
    EXPECT_GT(v[2], 0.0f);
    EXPECT_EQ(unit.Console().Output(), "Noise Step: 1 2 3 4");
}

TEST(NoiseTest, AProUnitAddsItsHighResolutionSteps) {
    UnitBench unit(ConnectedUnit(BenchScenario("", true)));
    TestContext& c = unit.context;
    EXPECT_EQ(AinNoiseTest(&c), 0);
    EXPECT_EQ(c.status, Passed) << c.resultText;
    float v[6];
    ASSERT_EQ(std::sscanf(c.resultText, "Noise: %f,%f,%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6)
        << c.resultText;
    // sscanf stops after the sixth number and would not notice a comma behind it, so the last
    // character is checked separately.
    EXPECT_NE(c.resultText[std::strlen(c.resultText) - 1], ',');
    EXPECT_LE(v[4], v[2]);
    // The six-step output ends with a space, the four-step output does not.
    EXPECT_EQ(unit.Console().Output(), "Noise Step: 1 2 3 4 5 6 ");
}

TEST(NoiseTest, HumOnStepTwoFailsAllThreePasses) {
    // The hum is tied to one combination of channel, range and resolution, the one step 2 uses, so
    // the other three steps stay quiet.
    UnitBench unit(ConnectedUnit(
        BenchScenario(R"("noise": {"hum": [{"channel": 15, "range": 3, "resolution": 1, "counts": 200}]})")));
    TestContext& c = unit.context;
    EXPECT_EQ(AinNoiseTest(&c), 0);
    EXPECT_EQ(c.status, Failed);
    // A pass is not cut short at the failing step: steps 3 and 4 still run each time, and the test
    // gives up after the third pass.
    EXPECT_EQ(unit.Console().Output(), "Noise Step: 1 2 3 4 1 2 3 4 1 2 3 4");
    float v[4];
    ASSERT_EQ(std::sscanf(c.resultText, "Noise: %f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3]), 4) << c.resultText;
    EXPECT_GT(v[1], 110.0f);
}

TEST(NoiseTest, HumThatGoesAwayAfterTheFirstPassPasses) {
    // With "setups": 1 the hum is present for the first pass and gone for the second.
    UnitBench unit(ConnectedUnit(BenchScenario(
        R"("noise": {"hum": [{"channel": 15, "range": 3, "resolution": 1, "counts": 200, "setups": 1}]})")));
    TestContext& c = unit.context;
    EXPECT_EQ(AinNoiseTest(&c), 0);
    EXPECT_EQ(c.status, Passed);
    EXPECT_EQ(unit.Console().Output(), "Noise Step: 1 2 3 4 1 2 3 4");
    // The text holds the values of the last pass; those of the failed first one, where step 2 was
    // too noisy, are not kept.
    float v[4];
    ASSERT_EQ(std::sscanf(c.resultText, "Noise: %f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3]), 4);
    EXPECT_LT(v[1], 110.0f);
}

// Step 1 alternates between two raw values `spread` apart; every other step reads one value.
void RunScripted(uint32_t low, uint32_t spread, bool pro, TestContext* out, std::string* console) {
    UnitBench unit(ConnectedUnit(BenchScenario(R"("off": true)", pro), [&](sim::Device& d) {
        std::string error;
        // Each of the first four steps takes 128 samples, 512 in a pass; a Pro unit takes 32 more
        // for its two extra steps. n counts from 1 across passes, so the modulo makes every pass
        // see the same samples. Within step 1 the odd positions return low + spread.
        auto script = [=](uint64_t n) {
            uint64_t inPass = (n - 1) % (pro ? 544 : 512);
            return inPass < 128 && inPass % 2 == 1 ? low + spread : low;
        };
        ASSERT_TRUE(d.Install(std::make_unique<ScriptedRegister>(50030, script), &error)) << error;
    }));
    EXPECT_EQ(AinNoiseTest(&unit.context), 0);
    *out = unit.context;
    *console = unit.Console().Output();
}

TEST(NoiseTest, NoiseEqualToTheLimitPasses) {
    TestContext c;
    std::string console;
    // 256 raw units are one count in the result, so a spread of 12 * 256 = 3072 reads as 12.0 and
    // still passes. One raw unit more fails.
    RunScripted(0x800000, 12 * 256, false, &c, &console);
    EXPECT_EQ(c.status, Passed);
    EXPECT_STREQ(c.resultText, "Noise: 12.0,0.0,0.00,0.00");
    RunScripted(0x800000, 12 * 256 + 1, false, &c, &console);
    EXPECT_EQ(c.status, Failed);
    // RunScripted replaces the string, so this is the output of the second run alone: three full
    // passes.
    EXPECT_EQ(console, "Noise Step: 1 2 3 4 1 2 3 4 1 2 3 4");
}

TEST(NoiseTest, SamplesWithBitThirtyOneCountAsUnsigned) {
    TestContext c;
    std::string console;
    // 0x7FFFFF80 and 0x80000080 are 256 apart as unsigned numbers.
    RunScripted(0x7FFFFF80u, 0x100, true, &c, &console);
    // Read as signed numbers the two samples would lie at opposite ends of the range and give a
    // huge spread. As unsigned ones they are one count apart, which gives the 1.0 below.
    EXPECT_EQ(c.status, Passed);
    EXPECT_STREQ(c.resultText, "Noise: 1.0,0.0,0.00,0.00,0.00,0.00");
}

TEST(NoiseTest, AFailedReadInsideAStepEndsTheTest) {
    // Read 5 falls among the 128 samples of step 1, so the failure comes in the middle of a step.
    UnitBench unit(ConnectedUnit(R"({"faults": {"fail_reads": [{"address": 50030, "at": [5]}], "fail_code": 2304}})"));
    TestContext& c = unit.context;
    // A failed read returns 1, whereas excessive noise returns 0 with status Failed.
    EXPECT_EQ(AinNoiseTest(&c), 1);
    EXPECT_STREQ(c.resultText, "Comm Error: (2304)");
    EXPECT_EQ(c.status, Failed);
}

}  // namespace
