// Cp, Cpk and their intervals against worked examples of the literature, each figure as printed
// there (to the printed digits); then the cases that give nothing and the histogram's bins.
#include "testserver/dashboard/capability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

using namespace dashboard;

struct Published {
    const char* source;
    Moments moments;
    std::optional<double> low, high;
    std::optional<double> cp;        // as printed
    double cpLower, cpUpper;         // NaN: the source gives no interval
    double cpk, cpkLower, cpkUpper;  // NaN: the source gives no interval
    double digits;                   // half a unit of the last printed digit, and a rounding
};

constexpr double kNone = NAN;

const Published kPublished[] = {
    // Montgomery, Introduction to Statistical Quality Control, 6th ed. (Wiley, 2009), sec. 8.3.5,
    // Example 8.5: USL 62, LSL 38, n = 20, s = 1.75, centred; 1.57 <= Cp <= 3.01 (chi-square
    // 8.91 and 32.85 on 19 degrees).
    {"Montgomery Example 8.5", {20, 50.0, 1.75}, 38.0, 62.0, 2.29, 1.57, 3.01, 2.29, kNone, kNone, 0.006},
    // The same, Example 8.6: n = 20, Cpk = 1.33; Bissell's approximation gives
    // 0.88 <= Cpk <= 1.78. (Limits 0 and 100, mean 3.99, s = 1 make that Cpk.)
    {"Montgomery Example 8.6", {20, 3.99, 1.0}, 0.0, 100.0, 16.67, kNone, kNone, 1.33, 0.88, 1.78, 0.006},
    // The same, sec. 8.3.1: bursting strength of 100 glass containers, LSL 200 psi, mean 264,
    // s = 32: the one-sided Cpl = 0.67.
    {"Montgomery sec. 8.3.1, bottles",
     {100, 264.0, 32.0},
     200.0,
     std::nullopt,
     std::nullopt,
     kNone,
     kNone,
     0.67,
     kNone,
     kNone,
     0.005},
    // NIST/SEMATECH e-Handbook of Statistical Methods, sec. 6.1.6 (What is process capability?):
    // USL 20, LSL 8, mean 16, sigma 2: Cp = 1, Cpk = 0.6667.
    {"NIST e-Handbook 6.1.6", {1000, 16.0, 2.0}, 8.0, 20.0, 1.0, kNone, kNone, 0.6667, kNone, kNone, 0.00005},
};

TEST(Capability, PublishedWorkedExamples) {
    for (const Published& p : kPublished) {
        SCOPED_TRACE(p.source);
        Capability c = ProcessCapability(p.moments, p.low, p.high);
        ASSERT_EQ(c.cp.has_value(), p.cp.has_value());
        if (p.cp) { EXPECT_NEAR(*c.cp, *p.cp, p.digits); }
        EXPECT_EQ(c.cpInterval.has_value(), p.cp.has_value());
        if (!std::isnan(p.cpLower)) {
            ASSERT_TRUE(c.cpInterval);
            EXPECT_NEAR(c.cpInterval->lower, p.cpLower, p.digits);
            EXPECT_NEAR(c.cpInterval->upper, p.cpUpper, p.digits);
        }
        ASSERT_TRUE(c.cpk);
        EXPECT_NEAR(*c.cpk, p.cpk, p.digits);
        EXPECT_EQ(c.oneSided, !(p.low && p.high));
        ASSERT_TRUE(c.cpkInterval);
        if (!std::isnan(p.cpkLower)) {
            EXPECT_NEAR(c.cpkInterval->lower, p.cpkLower, p.digits);
            EXPECT_NEAR(c.cpkInterval->upper, p.cpkUpper, p.digits);
        }
        EXPECT_LT(c.cpkInterval->lower, *c.cpk);
        EXPECT_GT(c.cpkInterval->upper, *c.cpk);
    }
}

TEST(Capability, QuantilesOfPublishedTables) {
    // NIST/SEMATECH e-Handbook, sec. 1.3.6.7.4 (critical values of the chi-square distribution)
    // and sec. 1.3.6.7.1 (of the normal distribution).
    struct Row {
        double p, freedom, value;
    };
    for (Row r : {Row{0.025, 19, 8.907}, Row{0.975, 19, 32.852}, Row{0.025, 10, 3.247}, Row{0.975, 10, 20.483},
                  Row{0.05, 1, 0.004}, Row{0.95, 1, 3.841}, Row{0.995, 100, 140.169}, Row{0.005, 100, 67.328}}) {
        SCOPED_TRACE(testing::Message() << "p " << r.p << ", " << r.freedom << " degrees");
        EXPECT_NEAR(ChiSquareQuantile(r.p, r.freedom), r.value, 0.0005);
    }
    EXPECT_NEAR(NormalQuantile(0.975), 1.960, 0.0005);
    EXPECT_NEAR(NormalQuantile(0.95), 1.645, 0.0005);
    EXPECT_NEAR(NormalQuantile(0.5), 0.0, 1e-12);
}

TEST(Capability, OneSidedOnTheSideOfItsLimit) {
    // Mean 10, s 1: 4 sigma under the only high limit, 2 above the only low one.
    Capability upper = ProcessCapability({30, 10.0, 1.0}, std::nullopt, 22.0);
    ASSERT_TRUE(upper.cpk);
    EXPECT_DOUBLE_EQ(*upper.cpk, 4.0);
    EXPECT_TRUE(upper.oneSided);
    EXPECT_FALSE(upper.cp);
    Capability lower = ProcessCapability({30, 10.0, 1.0}, 4.0, std::nullopt);
    EXPECT_DOUBLE_EQ(*lower.cpk, 2.0);
    // A mean beyond its limit: a negative Cpk, not none.
    Capability beyond = ProcessCapability({30, 10.0, 1.0}, 4.0, 7.0);
    EXPECT_DOUBLE_EQ(*beyond.cpk, -1.0);
    EXPECT_DOUBLE_EQ(*beyond.cp, 0.5);
}

TEST(Capability, NothingWithoutSpreadLimitsOrValues) {
    EXPECT_FALSE(ProcessCapability({1, 5.0, 0.0}, 0.0, 10.0).cpk);   // one value
    EXPECT_FALSE(ProcessCapability({40, 5.0, 0.0}, 0.0, 10.0).cpk);  // never varies
    EXPECT_FALSE(ProcessCapability({40, 5.0, 1.0}, std::nullopt, std::nullopt).cpk);
    EXPECT_FALSE(ProcessCapability({0, 0.0, 0.0}, 0.0, 10.0).cp);
}

TEST(Capability, MomentsOfSums) {
    // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, sample variance 32/7.
    Moments m = MomentsOfSums(8, 40.0, 232.0);
    EXPECT_DOUBLE_EQ(m.mean, 5.0);
    EXPECT_NEAR(m.sd, std::sqrt(32.0 / 7.0), 1e-12);
    EXPECT_EQ(MomentsOfSums(1, 3.0, 9.0).sd, 0.0);
    EXPECT_EQ(MomentsOfSums(0, 0.0, 0.0).count, 0u);
    // Rounding never makes a negative variance of equal values.
    EXPECT_EQ(MomentsOfSums(3, 0.3, 0.03).sd >= 0.0, true);
}

TEST(Capability, HistogramBinsHoldValuesAndLimits) {
    // Values 4.8 .. 5.2, limits 4.7 and 5.5: 9 bins of 0.1 from 4.65.
    HistogramBins b = BinsFor(4.8, 5.2, 4.7, 5.5, 9);
    EXPECT_NEAR(b.first, 4.65, 1e-12);
    EXPECT_NEAR(b.width, 0.1, 1e-12);
    EXPECT_EQ(BinOf(b, 4.7), 0);
    EXPECT_EQ(BinOf(b, 5.5), 8);
    EXPECT_EQ(BinOf(b, 5.0), 3);
    EXPECT_EQ(BinOf(b, -100.0), 0);  // clamped
    EXPECT_EQ(BinOf(b, 100.0), 8);
    // One value and no limits: one bin around it.
    HistogramBins one = BinsFor(3.0, 3.0, std::nullopt, std::nullopt, 20);
    EXPECT_EQ(one.bins, 1);
    EXPECT_EQ(BinOf(one, 3.0), 0);
}

}  // namespace
