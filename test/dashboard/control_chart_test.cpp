// The control chart's limits and run rules as a table of sequences: each rule, its edge, and
// sequences that must not trigger it.
#include "testserver/dashboard/control_chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace dashboard;

// Centre 0, sigma 1: limits at +-3, the 2-sigma zone edge at +-2.
ControlLimits Unit() {
    ControlLimits l;
    l.valid = true;
    l.baselineCount = 25;
    l.centre = 0.0;
    l.sigma = 1.0;
    l.upper = 3.0;
    l.lower = -3.0;
    return l;
}

struct RuleCase {
    const char* what;
    std::vector<double> values;
    std::vector<std::pair<size_t, uint32_t>> flagged;  // every point flagged, with its rules
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class RunRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RunRules, FlagExactlyThesePoints) {
    const RuleCase& c = GetParam();
    std::vector<uint32_t> flags = RunRuleFlags(c.values, Unit());
    ASSERT_EQ(flags.size(), c.values.size());
    std::vector<uint32_t> want(c.values.size(), 0);
    for (auto [index, rules] : c.flagged) want[index] = rules;
    EXPECT_EQ(flags, want) << c.what;
}

std::vector<double> Repeat(double v, int n) { return std::vector<double>(n, v); }
std::vector<double> Join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint32_t B3 = kBeyondThreeSigma, N9 = kNineOneSide, T6 = kSixTrending, Z2 = kTwoOfThreeBeyondTwoSigma;

INSTANTIATE_TEST_SUITE_P(
    Table, RunRules,
    ::testing::Values(
        // Beyond 3 sigma: strictly beyond a limit, either side.
        RuleCase{"just above the upper limit", {0.0, 3.0001}, {{1, B3}}},
        RuleCase{"just below the lower limit", {-3.0001}, {{0, B3}}}, RuleCase{"on a limit is inside", {3.0, -3.0}, {}},
        RuleCase{"two beyond in a row are also two of three", {3.5, 3.5}, {{0, B3}, {1, B3 | Z2}}},
        // Nine in a row on one side: the ninth and every one after it.
        RuleCase{"nine above", Repeat(0.5, 9), {{8, N9}}},
        RuleCase{"eleven below", Repeat(-0.5, 11), {{8, N9}, {9, N9}, {10, N9}}},
        RuleCase{"eight above is not enough", Repeat(0.5, 8), {}},
        RuleCase{"a point on the centre breaks the run", Join(Join(Repeat(0.5, 5), {0.0}), Repeat(0.5, 4)), {}},
        RuleCase{"a point across breaks the run", Join(Join(Repeat(0.5, 8), {-0.5}), Repeat(0.5, 8)), {}},
        // Six in a row rising or falling: five steps the same way.
        RuleCase{"six rising", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {{5, T6}}},
        RuleCase{"six falling across the centre", {0.3, 0.2, 0.1, -0.1, -0.2, -0.3}, {{5, T6}}},
        RuleCase{"seven rising", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, {{5, T6}, {6, T6}}},
        RuleCase{"five rising is not enough", {0.1, 0.2, 0.3, 0.4, 0.5}, {}},
        RuleCase{"a repeated value breaks the trend", {0.1, 0.2, 0.3, 0.3, 0.4, 0.5, 0.6}, {}},
        RuleCase{"a step back breaks the trend", {0.1, 0.2, 0.3, 0.25, 0.4, 0.5, 0.6, 0.7}, {}},
        // Two of three beyond 2 sigma on one side: flagged on the point that completes it.
        RuleCase{"two of three above", {2.1, 0.0, 2.1}, {{2, Z2}}},
        RuleCase{"two in a row below", {-2.5, -2.5}, {{1, Z2}}},
        RuleCase{"two of four is too far apart", {2.1, 0.0, 0.0, 2.1}, {}},
        RuleCase{"opposite sides do not count", {2.1, -2.1, 0.0}, {}},
        RuleCase{"on the 2 sigma line is inside", {2.0, 2.1, 0.0, 2.0}, {}},
        // Ordinary noise flags nothing.
        RuleCase{"an in-control stretch", {0.3, -1.2, 0.8, 1.9, -0.4, 0.1, -2.1, 0.6, -0.7, 1.1, 0.2, -0.9}, {}}));

TEST(IndividualsLimits, SigmaIsTheMeanMovingRangeOverD2) {
    std::vector<double> baseline = {10.0, 12.0, 11.0, 13.0, 12.0};  // moving ranges 2, 1, 2, 1
    ControlLimits l = IndividualsLimits(baseline);
    ASSERT_TRUE(l.valid);
    EXPECT_EQ(l.baselineCount, 5u);
    EXPECT_DOUBLE_EQ(l.centre, 11.6);
    EXPECT_DOUBLE_EQ(l.sigma, 1.5 / 1.128);
    EXPECT_DOUBLE_EQ(l.upper, 11.6 + 3 * 1.5 / 1.128);
    EXPECT_DOUBLE_EQ(l.lower, 11.6 - 3 * 1.5 / 1.128);
}

TEST(IndividualsLimits, ARampInTheBaselineDoesNotWidenTheLimitsAsAStandardDeviationWould) {
    std::vector<double> ramp;
    for (int i = 0; i < 25; ++i) ramp.push_back(i);
    ControlLimits l = IndividualsLimits(ramp);
    EXPECT_DOUBLE_EQ(l.sigma, 1.0 / 1.128);  // the sample standard deviation would be 7.36
    EXPECT_DOUBLE_EQ(l.centre, 12.0);
}

TEST(IndividualsLimits, FewerThanTwoValuesGiveNoLimitsAndNoFlags) {
    EXPECT_FALSE(IndividualsLimits({}).valid);
    std::vector<double> one = {4.0};
    ControlLimits l = IndividualsLimits(one);
    EXPECT_FALSE(l.valid);
    EXPECT_EQ(l.baselineCount, 1u);
    std::vector<double> far = {100.0, -100.0, 100.0};
    EXPECT_EQ(RunRuleFlags(far, l), std::vector<uint32_t>(3, 0));
}

TEST(IndividualsLimits, AConstantBaselineFlagsAnyOtherValueOnly) {
    std::vector<double> constant = {-92.6, -92.6, -92.6};
    ControlLimits l = IndividualsLimits(constant);
    ASSERT_TRUE(l.valid);
    EXPECT_EQ(l.sigma, 0.0);
    std::vector<double> later = {-92.6, -92.6, -92.6, -92.5};
    std::vector<uint32_t> flags = RunRuleFlags(later, l);
    EXPECT_EQ(flags[0] | flags[1] | flags[2], 0u);
    EXPECT_TRUE(flags[3] & kBeyondThreeSigma);
}

TEST(RunRuleName, NamesEachRule) {
    EXPECT_STREQ(RunRuleName(kBeyondThreeSigma), "beyond 3 sigma");
    EXPECT_STREQ(RunRuleName(kNineOneSide), "9 on one side");
    EXPECT_STREQ(RunRuleName(kSixTrending), "6 rising or falling");
    EXPECT_STREQ(RunRuleName(kTwoOfThreeBeyondTwoSigma), "2 of 3 beyond 2 sigma");
}

}  // namespace

namespace {

TEST(Resolution, IsTheSmallestStepBetweenDistinctValues) {
    struct Case {
        std::vector<double> values;
        double step;
    } cases[] = {{{}, 0.0},
                 {{5.0, 5.0, 5.0}, 0.0},
                 {{0.000000316, 0.000000315, 0.000000316, 0.000000317}, 1e-9},
                 {{1.0, 1.25, 2.0, 1.5}, 0.25}};
    for (const Case& c : cases) EXPECT_NEAR(dashboard::Resolution(c.values), c.step, c.step * 1e-6) << c.values.size();
}

TEST(Resolution, StepsWiderThanSigmaCannotShowTheProcess) {
    dashboard::ControlLimits l;
    l.valid = true;
    l.sigma = 2e-10;
    EXPECT_FALSE(dashboard::ResolutionAdequate(1e-9, l));
    l.sigma = 1e-9;
    EXPECT_TRUE(dashboard::ResolutionAdequate(1e-9, l));
    l.sigma = 0.0;  // a constant that never varied: any step is a signal
    EXPECT_TRUE(dashboard::ResolutionAdequate(1e-9, l));
    l.valid = false;
    EXPECT_TRUE(dashboard::ResolutionAdequate(1.0, l));
}

}  // namespace
