// The M4's 41 calibration constants: names, nominal values, tolerances and their judgment.
// Plain data with no dependencies, so that programs beyond the module (the test server's
// dashboard) judge and draw the same tolerance bands as the station.
#pragma once

#include <cstdint>

struct CalConstant {
    const char* name;
    double nominal;
    double tolerance;
};

constexpr int32_t kCalConstantCount = 41;
extern const CalConstant CalTable[kCalConstantCount];

// Row indices the procedures address directly.
enum CalRow : int32_t {
    kCalRowFirstHR = 16,
    kCalRowLastHR = 31,
    kCalRowDac0Slope = 32,
    kCalRowDac0Offset = 33,
    kCalRowDac1Slope = 34,
    kCalRowDac1Offset = 35,
    kCalRowTempSlope = 36,
    kCalRowTempOffset = 37,
    kCalRowIs10uA = 38,
    kCalRowIs200uA = 39,
    kCalRowIBias = 40,
};

// True when the value of a row lies within its tolerance. The HR rows (16..31) are judged
// only on the Pro edition; on other units they pass whatever they hold.
bool JudgeConstant(int32_t row, double value, bool isPro);

// The values JudgeConstant passes for a row, as a band [low, high]: nominal +/- tolerance x
// |nominal|, except the DAC offsets, which are judged by size alone (0 +/- tolerance x
// |nominal|).
struct CalBand {
    double low;
    double high;
};
CalBand CalToleranceBand(int32_t row);

// The row of a constant's name; -1 when no row has it.
int32_t CalRowOf(const char* name);
