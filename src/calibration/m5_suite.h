// Suite 3: opening the M5 and calibrating its eight inputs on eleven ranges and output 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/module/test_module.h"

class Meter;

// The M5 calibration block in flash, little-endian throughout.
constexpr uint32_t kM5BlockAddress = 0x627000;
constexpr size_t kM5BlockSize = 1668;
constexpr uint32_t kM5BlockHeader = 0x29C0851B;
constexpr int32_t kM5Inputs = 8;
constexpr int32_t kM5Ranges = 11;
constexpr size_t kM5InputRecordsOffset = 64;
constexpr size_t kM5FixedRecordsOffset = 1472;
constexpr size_t kM5OutputRecordsOffset = 1632;

// A record is four floats: PSlope, NSlope, Center, Offset for an input; slope, 0, 0, offset for
// an output.
struct M5Record {
    float values[4];
};

constexpr size_t M5InputRecordOffset(int32_t input, int32_t range) {
    return kM5InputRecordsOffset + static_cast<size_t>(input * kM5Ranges + range) * 16;
}

// Lays out the whole block: header, the 88 input records input-major, the fixed records and
// both output records (output 1 a copy of output 0).
void BuildM5Block(const M5Record (&inputs)[kM5Ranges][kM5Inputs], const M5Record& output0,
                  uint8_t (&block)[kM5BlockSize]);

// One range of all eight inputs into records[0..7]. 0; the code of the first failed
// eight-input read, which ends the range at once ("Encountered Error: %i" on the console), or
// of a failed set-up write; or kMeterShortMeasurement when a meter reading did not come.
// Records are set only on 0.
int32_t CalibrateRange(TestContext* context, Meter* meter, int32_t range, M5Record* records);
// Output 0 against the meter into records[0] and its copy records[1]. 0, the code of a failed
// output write, or kMeterShortMeasurement.
int32_t CalibrateOutput(TestContext* context, Meter* meter, M5Record* records);

// The eight inputs of a range share one converter: an input's slope more than this fraction
// away from the median slope of the eight is a wrong measurement, never a unit to keep.
constexpr double kM5SlopeTolerance = 0.10;
// The first input (0..7) of one range whose record is not finite or whose slope strays from
// the range's median slope by more than kM5SlopeTolerance; -1 when all eight are sound.
int32_t StrayM5Input(const M5Record (&records)[kM5Inputs]);

int32_t OpenCorvaneM5(TestContext* context);
int32_t CalibrateM5(TestContext* context);
