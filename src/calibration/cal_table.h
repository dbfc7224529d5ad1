// The M4's 41 calibration constants, their judgment, the image of the calibration area in
// flash, and the results of the calibration tests that the reports and the log carry.
#pragma once

#include <cstdint>

#include "src/calibration/cal_constants.h"
#include "src/module/test_module.h"

// What the calibration tests hand on to the tests after them: filled by Calibrate and Test AIn
// Accuracy, read by the calibration report and the calibration log. The module runs one suite
// at a time, so it holds one of these; the values stay for the life of the process.
struct CalibrationResults {
    float measured[kCalConstantCount];
    char meterName[64];
    char meterSerial[64];
    char calResult[1024];
    char accResult[1024];
};
CalibrationResults& Calibration();

// The span of an input range code: its code as 32 and 16 bits and the span in volts.
struct CalPoint {
    int32_t range;
    int16_t range16;
    double span;
};
// Codes 0..3 only; any other code is a programming error and ends the process (status 1).
CalPoint GetCALPoint(int32_t rangeCode);

// Mean and spread (largest minus smallest) of raw unsigned converter samples; count >= 1.
void MeanAndSpread(const uint32_t* samples, int32_t count, double* mean, double* spread);

// The calibration area in flash: the 41 constants as big-endian floats, then zeros.
constexpr uint32_t kCalAreaAddress = 0x3C4000;
constexpr uint32_t kCalAreaSize = 512;
// The settings key of the flash key that unlocks the calibration area and the M5 block.
constexpr const char* kCalibrationKeySetting = "flash_keys.calibration";

void StoreFloatBE(uint8_t* to, float value);
float LoadFloatBE(const uint8_t* from);

// Reports a constant and its verdict as a measurement against its tolerance band (the HR rows
// of a unit that is no Pro as not judged).
void ReportConstant(int32_t row, float value, bool passed, bool isPro);

// Reads the calibration-area key from the station settings. On failure: status Failed, the
// settings message as the result text, and false.
bool CalibrationKey(TestContext* context, uint32_t* key);

// "Check Calibration": reads the area back and judges every stored constant.
int32_t CheckCalibration(TestContext* context);
