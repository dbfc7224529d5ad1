/*
 * Checks the calibration constant table and the helpers around it: judging a value against its
 * row, the band that judgment allows, the name lookup, the range spans, the sample statistics and
 * the big-endian float storage. The table is the common base, since the judgment, the band and the
 * lookup all work by its row numbers. Expected values are written out here or computed
 * independently, so a changed nominal, tolerance or row order shows up as a failure. None of the
 * tests needs a device; the one that ends the process runs its call in a child.
 */
#include "src/calibration/cal_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace {

TEST(CalTable, HoldsFortyOneRowsWithTheirExactNominals) {
    // Fatal on purpose: the checks below index up to row 40, which a shorter table would not have.
    ASSERT_EQ(kCalConstantCount, 41);
    EXPECT_STREQ(CalTable[0].name, "HS 10.0V PSlope");
    EXPECT_STREQ(CalTable[3].name, "HS 10.0V Offset");
    EXPECT_STREQ(CalTable[16].name, "HR 10.0V PSlope");
    EXPECT_STREQ(CalTable[31].name, "HR 0.01V Offset");
    EXPECT_STREQ(CalTable[33].name, "DAC0 Offset");
    EXPECT_STREQ(CalTable[40].name, "I Bias");
    // The 1 V NSlope is stored with fewer digits than its PSlope.
    EXPECT_EQ(CalTable[4].nominal, 3.1580578e-05);
    EXPECT_EQ(CalTable[5].nominal, -3.15806e-05);
    EXPECT_EQ(CalTable[13].nominal, -3.158e-07);
    EXPECT_EQ(CalTable[15].nominal, -0.0105869565);
    EXPECT_EQ(CalTable[36].nominal, -92.6);
    EXPECT_EQ(CalTable[37].tolerance, 0.01);
    EXPECT_EQ(CalTable[40].tolerance, 3.0);
    // Rows 16 to 31 are the HR copies of HS rows 0 to 15, in the same order and with the same
    // nominals but the wider tolerance of 0.5. Row 31, for example, must carry row 15's
    // -0.0105869565.
    for (int row = 16; row <= 31; ++row) {
        EXPECT_EQ(CalTable[row].nominal, CalTable[row - 16].nominal) << row;
        EXPECT_EQ(CalTable[row].tolerance, 0.5) << row;
    }
}

struct JudgeCase {
    int row;
    double value;
    bool isPro;
    bool passes;
};

class JudgeConstantCases : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeConstantCases, Judges) {
    const JudgeCase& c = GetParam();
    EXPECT_EQ(JudgeConstant(c.row, c.value, c.isPro), c.passes) << "row " << c.row << " value " << c.value;
}

// Values sit close to either side of an edge. For the bias current a tolerance of 3.0 means three
// times the nominal: 1.5e-8 plus or minus 4.5e-8 gives -3e-8 to 6e-8, so -2.9e-8 passes and 6.1e-8
// fails. NaN fails in row 0 yet passes in row 16 without Pro, which shows that an HR row is let
// through there without its value being looked at.
INSTANTIATE_TEST_SUITE_P(Table, JudgeConstantCases,
                         ::testing::Values(
                             // DAC offsets by magnitude: within 200 codes of 0.
                             JudgeCase{33, -199.0, false, true}, JudgeCase{33, 201.0, false, false},
                             JudgeCase{33, 0.0, false, true}, JudgeCase{35, -201.0, false, false},
                             JudgeCase{35, 200.0, false, true},
                             // HS slope within 5 %.
                             JudgeCase{0, 3.01e-04, false, true}, JudgeCase{0, 2.99e-04, false, false},
                             JudgeCase{0, std::nan(""), false, false},
                             // HR rows only on the Pro edition.
                             JudgeCase{16, 123456.0, false, true}, JudgeCase{16, 123456.0, true, false},
                             JudgeCase{16, std::nan(""), false, true}, JudgeCase{19, -10.0, true, true},
                             JudgeCase{16, 4.6e-04, true, true}, JudgeCase{16, 4.8e-04, true, false},
                             // Temperature constants at nominal, the bias current between -3e-8 and 6e-8.
                             JudgeCase{36, -92.6, false, true}, JudgeCase{37, 467.6f, false, true},
                             JudgeCase{37, 473.0, false, false}, JudgeCase{40, -2.9e-08, false, true},
                             JudgeCase{40, 6.1e-08, false, false}, JudgeCase{38, 1.04e-05, false, true},
                             JudgeCase{39, 2.2e-04, false, false}));

TEST(GetCALPoint, GivesTheSpanOfEachRange) {
    EXPECT_EQ(GetCALPoint(0).span, 20.6);
    EXPECT_EQ(GetCALPoint(1).span, 2.06);
    EXPECT_EQ(GetCALPoint(2).span, 0.206);
    // Code 3 is the last valid one; both range fields must carry the code unchanged.
    CalPoint p = GetCALPoint(3);
    EXPECT_EQ(p.span, 0.0206);
    EXPECT_EQ(p.range, 3);
    EXPECT_EQ(p.range16, 3);
}

// The console seam onto stderr, where a death test looks for the message.
class StderrConsole : public platform::Console {
public:
    // A string_view need not end in a zero byte, so the text is written by its length.
    void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
    int ReadChar() override { return -1; }
};

TEST(GetCALPoint, EndsTheProcessOnABadCode) {
    // EXPECT_EXIT runs this in a child process, so neither the console swap nor the exit touches
    // the other tests. If GetCALPoint returned, exit(0) would end the child with a code the
    // expectation of 1 rejects.
    auto call = [](int code) {
        StderrConsole console;
        platform::ScopedConsole scope(&console);
        GetCALPoint(code);
        std::exit(0);
    };
    // The codes 4 and -1 lie just past either end of the valid 0 to 3.
    EXPECT_EXIT(call(4), ::testing::ExitedWithCode(1), "From GetCALPoint: invalid range");
    EXPECT_EXIT(call(-1), ::testing::ExitedWithCode(1), "From GetCALPoint: invalid range");
}

TEST(MeanAndSpread, TreatsSamplesAsUnsigned) {
    uint32_t samples[16];
    // Every sample has its top bit set, so reading them as signed would make them all negative.
    for (int i = 0; i < 16; ++i) samples[i] = 0x80000000u + static_cast<uint32_t>(i) * 256u;
    samples[5] = 0xFFFFFF00u;
    double mean = 0, spread = 0;
    MeanAndSpread(samples, 16, &mean, &spread);
    // Summed in double because sixteen values of at least 2^31 overflow 32 bits.
    double sum = 0;
    for (uint32_t s : samples) sum += static_cast<double>(s);
    EXPECT_DOUBLE_EQ(mean, sum / 16);
    // Sample 5 is the largest and sample 0 the smallest, 2147483392 apart. Signed reading would
    // give the same difference, -256 less -2147483648, so it is the mean that tells the two apart.
    EXPECT_DOUBLE_EQ(spread, 4294967040.0 - 2147483648.0);
    EXPECT_GT(mean, 2147483648.0);
}

// The band a chart draws is what the judgment passes: just inside its edges passes, just
// outside fails, for every row (the DAC offsets around 0, the rest around their nominals).
TEST(CalToleranceBand, EdgesAreWhereTheJudgmentTurns) {
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        SCOPED_TRACE(CalTable[row].name);
        CalBand band = CalToleranceBand(row);
        double width = band.high - band.low;
        ASSERT_GT(width, 0.0);
        // Judged as Pro, since otherwise the HR rows would pass outside their band too. The step
        // scales with the band because the rows differ by many powers of ten: for a DAC offset the
        // width is 400 and the step 0.0004.
        EXPECT_TRUE(JudgeConstant(row, band.low + width * 1e-6, true));
        EXPECT_TRUE(JudgeConstant(row, band.high - width * 1e-6, true));
        EXPECT_FALSE(JudgeConstant(row, band.low - width * 1e-6, true));
        EXPECT_FALSE(JudgeConstant(row, band.high + width * 1e-6, true));
        // Looking a name up must lead back to its own row, which also means no two rows may share
        // a name.
        EXPECT_EQ(CalRowOf(CalTable[row].name), row);
    }
    EXPECT_DOUBLE_EQ(CalToleranceBand(kCalRowDac0Offset).low, -200.0);
    EXPECT_DOUBLE_EQ(CalToleranceBand(kCalRowDac0Offset).high, 200.0);
    // The beginning of a row name is not a match; only the whole name finds a row.
    EXPECT_EQ(CalRowOf("HS 10.0V"), -1);
    EXPECT_EQ(CalRowOf("Meter Name: HP"), -1);
}

TEST(CalArea, FloatsAreBigEndian) {
    uint8_t bytes[4];
    StoreFloatBE(bytes, 1.0f);  // 0x3F800000
    EXPECT_EQ(bytes[0], 0x3F);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x00);
    // Exact comparison is right here, as the same 32 bits go out and come back.
    StoreFloatBE(bytes, -3.15806e-05f);
    EXPECT_EQ(LoadFloatBE(bytes), -3.15806e-05f);
}

}  // namespace
