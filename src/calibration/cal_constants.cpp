/*
 * Holds the table of constants and the one rule by which their values are judged. JudgeConstant
 * gives the verdict and CalToleranceBand the same rule as two bounds, so a change to one must be
 * made in the other. The row order is fixed: it is the order of the constants in the flash image,
 * and the CalRow indices and the groups of four rows per range count on it. The nominals are
 * divisors, so none may be zero.
 */
#include "src/calibration/cal_constants.h"

#include <cmath>
#include <cstring>

// Nominals keep exactly the digits the units were characterised with (the NSlopes are rounded
// differently from the PSlopes on purpose).
const CalConstant CalTable[kCalConstantCount] = {
    {"HS 10.0V PSlope", 0.00031580578, 0.05},
    {"HS 10.0V NSlope", -0.0003158058, 0.05},
    {"HS 10.0V Center", 33523.0, 0.05},
    {"HS 10.0V Offset", -10.586956522, 0.05},
    {"HS 1.00V PSlope", 3.1580578e-05, 0.05},
    {"HS 1.00V NSlope", -3.15806e-05, 0.05},
    {"HS 1.00V Center", 33523.0, 0.05},
    {"HS 1.00V Offset", -1.0586956522, 0.05},
    {"HS 0.10V PSlope", 3.158058e-06, 0.05},
    {"HS 0.10V NSlope", -3.1581e-06, 0.05},
    {"HS 0.10V Center", 33523.0, 0.05},
    {"HS 0.10V Offset", -0.1058695652, 0.05},
    {"HS 0.01V PSlope", 3.15806e-07, 0.05},
    {"HS 0.01V NSlope", -3.158e-07, 0.05},
    {"HS 0.01V Center", 33523.0, 0.05},
    {"HS 0.01V Offset", -0.0105869565, 0.05},
    {"HR 10.0V PSlope", 0.00031580578, 0.5},
    {"HR 10.0V NSlope", -0.0003158058, 0.5},
    {"HR 10.0V Center", 33523.0, 0.5},
    {"HR 10.0V Offset", -10.586956522, 0.5},
    {"HR 1.00V PSlope", 3.1580578e-05, 0.5},
    {"HR 1.00V NSlope", -3.15806e-05, 0.5},
    {"HR 1.00V Center", 33523.0, 0.5},
    {"HR 1.00V Offset", -1.0586956522, 0.5},
    {"HR 0.10V PSlope", 3.158058e-06, 0.5},
    {"HR 0.10V NSlope", -3.1581e-06, 0.5},
    {"HR 0.10V Center", 33523.0, 0.5},
    {"HR 0.10V Offset", -0.1058695652, 0.5},
    {"HR 0.01V PSlope", 3.15806e-07, 0.5},
    {"HR 0.01V NSlope", -3.158e-07, 0.5},
    {"HR 0.01V Center", 33523.0, 0.5},
    {"HR 0.01V Offset", -0.0105869565, 0.5},
    {"DAC0 Slope", 13200.0, 0.05},
    {"DAC0 Offset", 100.0, 2.0},
    {"DAC1 Slope", 13200.0, 0.05},
    {"DAC1 Offset", 100.0, 2.0},
    {"Temp Slope", -92.6, 0.01},
    {"Temp Offset", 467.6, 0.01},
    {"IS 10uA", 1e-05, 0.05},
    {"IS 200uA", 0.0002, 0.05},
    {"I Bias", 1.5e-08, 3.0},
};

namespace {
// The DAC offsets are judged by size alone: within 0 +/- 200 codes.
bool ByMagnitude(int32_t row) { return row == kCalRowDac0Offset || row == kCalRowDac1Offset; }
}  // namespace

// The deviation is taken relative to the nominal's size, which keeps the ratio positive for the
// negative slopes. A center of 33523 with tolerance 0.05 passes from 31846.85 to 35199.15. A row
// outside the table fails.
bool JudgeConstant(int32_t row, double value, bool isPro) {
    if (row < 0 || row >= kCalConstantCount) return false;
    if (!isPro && row >= kCalRowFirstHR && row <= kCalRowLastHR) return true;
    const CalConstant& c = CalTable[row];
    double ratio = ByMagnitude(row) ? std::fabs(value) / std::fabs(c.nominal)
                                    : std::fabs(value - c.nominal) / std::fabs(c.nominal);
    // Written so that a not-a-number value fails too.
    return ratio <= c.tolerance;
}

// The row must be 0 to 40, as it is not checked here. The bias current, 1.5e-08 with tolerance 3,
// gets the band -3e-08 to 6e-08, so a negative bias can pass.
CalBand CalToleranceBand(int32_t row) {
    const CalConstant& c = CalTable[row];
    double centre = ByMagnitude(row) ? 0.0 : c.nominal;
    double half = c.tolerance * std::fabs(c.nominal);
    return CalBand{centre - half, centre + half};
}

// The match is exact, including case and blanks, and the name must not be null.
int32_t CalRowOf(const char* name) {
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        if (std::strcmp(CalTable[row].name, name) == 0) return row;
    }
    return -1;
}
