// "Calibrate" of the M4 suite: slope, center and offset of each input range against the bench
// meter, the current sources, the bias current and the analog outputs, written to flash.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

class Meter;

// The working record of one input range; the accuracy test uses it with its own measurement.
struct RangeRecord {
    double hsPSlope;
    double hsNSlope;
    double hsCenter;
    double hsOffset;
    double meterNoise;  // largest spread of the meter's readings of a point, volts
    double hrPSlope;
    double hrNSlope;
    double hrCenter;
    double hrOffset;
    int32_t isPro;
    int32_t rangeCode;
    int32_t meterSamples;  // taken as two halves, each at most 32 / 2
    int32_t hsSamples;
    int32_t hrSamples;
    int32_t settlingUs;
    float voltages[7];
    int32_t attenuated;  // the jig's attenuated path, for the two smallest ranges
    float maxErrHS;
    float maxErrHR;
};

// Results of MeasureRange besides 0 and the device library's codes.
constexpr int32_t kMeterOutOfRange = 1;
constexpr int32_t kSlopeImplausible = 5;
constexpr int32_t kSampleCountTooLarge = 6;

constexpr int32_t kMaxMeterSamples = 32;
constexpr int32_t kMaxHsSamples = 1024;
constexpr int32_t kMaxHrSamples = 1024;

// Raw 32-bit conversion result of analog input n (kRegAinRaw + 2n).
int32_t ReadRawInput(int32_t handle, int32_t input, uint32_t* value);

// The start both range measurements share: the sample counts checked (kSampleCountTooLarge,
// nothing written), the inputs' working set-up and the record's jig path written (the code
// of a refused write), the meter set to the range and to half the record's samples. 0 or a code.
int32_t StartRangeMeasurement(Meter* meter, int32_t handle, const RangeRecord& record);

// 0, kMeterOutOfRange, kSlopeImplausible, kSampleCountTooLarge (any of the three counts
// too large; nothing measured), kMeterShortMeasurement (a meter reading missing) or the
// device library's code of the first failed read.
int32_t MeasureRange(Meter* meter, int32_t handle, RangeRecord* record);

int32_t Calibrate(TestContext* context);
