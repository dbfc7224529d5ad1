/*
 * Opens an M5 and calibrates it against the bench meter by fitting a straight line through two
 * voltage points, once per input and range and once for the output. OpenCorvaneM5 must run first,
 * because the other steps take the device handle it leaves in the context. CalibrateM5 then gets
 * the key, connects the meter, works through the ranges and the output, and keeps all records in
 * memory. Records that are not finite, or input slopes far from their neighbours, end the run
 * before the single flash write at the end.
 */
#include "src/calibration/m5_suite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/meter.h"
#include "src/calibration/meter_measure.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/device/registers.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// The index in kRanges is the code written to the AIN range registers, so the order of entries
// matters. meterRange is the code for Meter::Config, small enough to resolve the points: range 9
// drives 0.4 * 0.075 = 0.03 V, which fits the meter's 0.1 V range.
struct M5Range {
    double volts;
    int32_t meterRange;
};
constexpr M5Range kRanges[kM5Ranges] = {
    {39.0, 0}, {19.4, 0}, {9.6, 0}, {4.8, 0}, {2.4, 0}, {1.2, 0}, {0.6, 1}, {0.3, 1}, {0.15, 1}, {0.075, 2}, {0.039, 2},
};

const char* const kRangeNames[kM5Inputs] = {"AIN0_RANGE", "AIN1_RANGE", "AIN2_RANGE", "AIN3_RANGE",
                                            "AIN4_RANGE", "AIN5_RANGE", "AIN6_RANGE", "AIN7_RANGE"};
// Entry i must belong to AINi, since CalibrateRange files the i-th value of the read under input
// i.
const char* kBinaryNames[kM5Inputs] = {"AIN0_BINARY",         "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE",
                                       "AIN3_BINARY_CAPTURE", "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE",
                                       "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE"};

// The temperature-sensor records every M5 carries unchanged.
constexpr M5Record kFixedRecord = {{-91.503265f, 0.0f, 0.0f, 192.15686f}};

// Shifting gives the same byte order on any host: 0x29C0851B is stored as 1B 85 C0 29.
void StoreU32LE(uint8_t* to, uint32_t value) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

void StoreRecord(uint8_t* to, const M5Record& record) {
    for (int i = 0; i < 4; ++i) {
        uint32_t bits;
        // Copying the bytes takes the float's bit pattern unchanged; a cast to uint32_t would
        // convert the number instead.
        std::memcpy(&bits, &record.values[i], sizeof bits);
        StoreU32LE(to + 4 * i, bits);
    }
}

bool Finite(const M5Record& record) {
    for (float v : record.values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

void BuildM5Block(const M5Record (&inputs)[kM5Ranges][kM5Inputs], const M5Record& output0,
                  uint8_t (&block)[kM5BlockSize]) {
    // The bytes between the record groups (4 to 63, 1600 to 1631, and the last four from 1664) are
    // not written below, so this is what makes them zero in flash.
    std::memset(block, 0, sizeof block);
    StoreU32LE(block, kM5BlockHeader);
    for (int32_t input = 0; input < kM5Inputs; ++input) {
        for (int32_t range = 0; range < kM5Ranges; ++range) {
            // The indices swap here: measurements are grouped by range, the block by input. Input
            // 1, range 2 is record 1 * 11 + 2 = 13 and lands at 64 + 13 * 16 = 272.
            StoreRecord(block + M5InputRecordOffset(input, range), inputs[range][input]);
        }
    }
    for (int i = 0; i < 8; ++i) StoreRecord(block + kM5FixedRecordsOffset + 16 * i, kFixedRecord);
    StoreRecord(block + kM5OutputRecordsOffset, output0);
    StoreRecord(block + kM5OutputRecordsOffset + 16, output0);
}

int32_t CalibrateRange(TestContext* context, Meter* meter, int32_t range, M5Record* records) {
    const int32_t handle = context->devices[0];
    // An input left on another range, or a source left at the other point, would be measured
    // as if it were set: every set-up write must have landed.
    int32_t code = 0;
    for (const char* name : kRangeNames) {
        if (code == 0) code = CVM_eWriteName(handle, name, range);
    }
    if (code == 0) code = CVM_eWriteName(handle, "AIN0_RESOLUTION_INDEX", 16);
    if (code == 0) code = CVM_eWriteAddress(handle, kRegM5RangeSetup, CVM_FLOAT32, 100.0);
    if (code != 0) return code;
    // Config has to come before SetNumSamples, which ends the whole process on a meter that is not
    // configured.
    meter->Config(kRanges[range].meterRange);
    platform::SleepMs(200);
    // Four readings per measurement, because the two measurements around the input reads fill the
    // halves of an eight-element array.
    meter->SetNumSamples(4);
    platform::SleepMs(200);

    // High point first, then low; the fit below relies on this order. For the 1.2 V range they are
    // 0.48 V and 0.024 V.
    const double points[2] = {0.4 * kRanges[range].volts, 0.02 * kRanges[range].volts};
    double average[2][kM5Inputs] = {};
    double meterMean[2] = {};
    for (int p = 0; p < 2; ++p) {
        if ((code = CVM_eWriteName(handle, "DAC0", points[p])) != 0) return code;
        platform::SleepMs(200);
        double readings[8] = {};
        // Half of the meter readings are taken before the 128 input reads and half after, so a
        // steady drift of the source largely cancels out of the mean.
        if (MeterMeasure(meter, readings) != 0) return kMeterShortMeasurement;
        double sums[kM5Inputs] = {};
        for (int n = 0; n < 128; ++n) {
            double values[kM5Inputs] = {};
            int32_t errorAddress = 0;
            // A failed read gives no values: its zeros must not enter the sums.
            code = CVM_eReadNames(handle, kM5Inputs, kBinaryNames, values, &errorAddress);
            if (code != 0) {
                Print("Encountered Error: %i", code);
                return code;
            }
            for (int i = 0; i < kM5Inputs; ++i) sums[i] += values[i];
        }
        // 32768 is 128 * 256: the mean over the 128 reads, scaled down by a further 256. The slope
        // is therefore in volts per scaled count.
        for (int i = 0; i < kM5Inputs; ++i) average[p][i] = sums[i] / 32768.0;
        if (MeterMeasure(meter, readings + 4) != 0) return kMeterShortMeasurement;
        double sum = 0;
        for (double r : readings) sum += r;
        meterMean[p] = sum * 0.125;
    }
    for (int i = 0; i < kM5Inputs; ++i) {
        float slope = static_cast<float>((meterMean[0] - meterMean[1]) / (average[0][i] - average[1][i]));
        // Uses the slope already rounded to float, so the stored pair still passes through the low
        // point.
        float offset = static_cast<float>(meterMean[1] - average[1][i] * slope);
        // The third value is the count at which the line crosses 0 V: slope 2 and offset -10 give
        // 5. Equal averages or a zero slope make a value infinite or NaN, which StrayM5Input
        // reports.
        records[i] = M5Record{{slope, -slope, -(offset / slope), offset}};
        Print("AIN%i, range = %i : slope = %.6e, offset = %2.6f\r\n", i, range, slope, offset);
    }
    return 0;
}

namespace {

// Callers check that the records are finite first, as NaN would break the ordering std::sort
// needs. The median keeps one bad input from moving the band: with seven slopes of 1.0 and one of
// 5.0 it stays 1.0, while a mean of 1.5 would reject the good ones too.
double MedianSlope(const M5Record (&records)[kM5Inputs]) {
    float slopes[kM5Inputs];
    for (int32_t i = 0; i < kM5Inputs; ++i) slopes[i] = records[i].values[0];
    std::sort(slopes, slopes + kM5Inputs);
    return (static_cast<double>(slopes[kM5Inputs / 2 - 1]) + slopes[kM5Inputs / 2]) / 2.0;
}

// A median of 2.0 accepts 1.8 to 2.2. A zero median would give a band of no width, so it counts
// every slope as stray.
bool Strays(double slope, double median) {
    return median == 0.0 || std::fabs(slope - median) > kM5SlopeTolerance * std::fabs(median);
}

bool AllFinite(const M5Record (&records)[kM5Inputs]) {
    for (const M5Record& r : records) {
        if (!Finite(r)) return false;
    }
    return true;
}

// Each input's slope of one range as a measurement against the median band it is judged by
// (a range with a record that is not finite has no band: those records fail, the others are
// not judged).
void ReportSlopes(int32_t range, const M5Record (&records)[kM5Inputs]) {
    const bool finite = AllFinite(records);
    const double median = finite ? MedianSlope(records) : 0.0;
    const double half = kM5SlopeTolerance * std::fabs(median);
    for (int32_t i = 0; i < kM5Inputs; ++i) {
        char name[64];
        Format64(name, "AIN%i range %i", i, range);
        const double slope = records[i].values[0];
        if (finite) {
            ReportMeasurement(name, slope, median - half, median + half, "", !Strays(slope, median));
        } else if (!Finite(records[i])) {
            ReportMeasurement(name, slope, kNoLimit, kNoLimit, "", false);
        } else {
            ReportUnjudged(name, slope, "");
        }
    }
}

}  // namespace

int32_t StrayM5Input(const M5Record (&records)[kM5Inputs]) {
    for (int32_t i = 0; i < kM5Inputs; ++i) {
        if (!Finite(records[i])) return i;
    }
    const double median = MedianSlope(records);
    for (int32_t i = 0; i < kM5Inputs; ++i) {
        if (Strays(records[i].values[0], median)) return i;
    }
    return -1;
}

int32_t CalibrateOutput(TestContext* context, Meter* meter, M5Record* records) {
    const int32_t handle = context->devices[0];
    meter->Config(0);
    platform::SleepMs(200);
    meter->SetNumSamples(8);
    platform::SleepMs(200);
    double volts[2] = {};
    const double codes[2] = {50000, 1000};
    for (int p = 0; p < 2; ++p) {
        if (int32_t code = CVM_eWriteName(handle, "DAC0_BINARY", codes[p])) return code;
        platform::SleepMs(200);
        double readings[8] = {};
        if (MeterMeasure(meter, readings) != 0) return kMeterShortMeasurement;
        double sum = 0;
        for (double r : readings) sum += r;
        volts[p] = sum * 0.125;
    }
    // The output line runs the other way from the inputs, from volts to codes; 49000 is 50000 -
    // 1000. With 10 V and 0.2 V measured, the slope is 49000 / 9.8 = 5000 and the offset 1000 -
    // 5000 * 0.2 = 0. Equal voltages give a slope that is not finite, which CalibrateM5 refuses.
    float slope = static_cast<float>(49000.0 / (volts[0] - volts[1]));
    float offset = static_cast<float>(1000.0 - slope * volts[1]);
    records[0] = M5Record{{slope, 0.0f, 0.0f, offset}};
    records[1] = records[0];
    Print("DAC%i : slope = %.6e, offset = %2.6f\r\n", 0, slope, offset);
    return 0;
}

namespace {

// 0, or the test's return value with status and result text set for a failed range or output.
int32_t EndOnFailure(TestContext* context, int32_t code) {
    if (code == 0) return 0;
    if (code == kMeterShortMeasurement) {
        MeterFailure(context);
    } else {
        CommError(context, code);
    }
    return 1;
}

int32_t CalibrateInputs(TestContext* context, Meter* meter, M5Record (&inputs)[kM5Ranges][kM5Inputs]) {
    for (int32_t range = 0; range < kM5Ranges; ++range) {
        int32_t result = EndOnFailure(context, CalibrateRange(context, meter, range, inputs[range]));
        if (result != 0) return result;
        // Reported before the check, so a range that fails still shows all eight slopes.
        ReportSlopes(range, inputs[range]);
        int32_t stray = StrayM5Input(inputs[range]);
        if (stray >= 0) {
            char text[64];
            Format64(text, "Cal Failed: AIN%i range %i", stray, range);
            Fail(context, text);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int32_t OpenCorvaneM5(TestContext* context) {
    context->isPro = 0;
    // Cleared before opening, so a failed open does not leave an earlier handle behind.
    context->devices[0] = 0;
    int32_t handle = 0;
    // The M5 suite must never open (and then calibrate) an M4 that happens to be attached.
    int32_t code = CVM_OpenS("CVM_dtM5", "CVM_ctUSB", CVM_idANY, &handle);
    if (code != 0) {
        char text[200];
        Format200(text, "No Corvanes found (%i)", code);
        Fail(context, text);
        return 1;
    }
    context->devices[0] = handle;
    context->devices[1] = handle;
    CVM_eWriteName(handle, "STREAM_ENABLE", 0);
    double productId = 0;
    CVM_eReadName(handle, "PRODUCT_ID", &productId);
    SetResultText(context, "Corvane M5");
    AppendResultText(context, " Found");
    context->status = Passed;
    return 0;
}

int32_t CalibrateM5(TestContext* context) {
    uint32_t key = 0;
    if (!CalibrationKey(context, &key)) return 1;
    // Readings without a meter would replace the unit's calibration with nonsense.
    Meter meter;
    if (!ConnectMeter(context, &meter)) return 1;
    M5Record inputs[kM5Ranges][kM5Inputs] = {};
    M5Record outputs[2] = {};
    // Nothing is written unless every constant is sound: the unit would use a wrong block for
    // life. A failed range stops the calibration there.
    int32_t result = CalibrateInputs(context, &meter, inputs);
    if (result == 0) {
        platform::SleepMs(1000);
        result = EndOnFailure(context, CalibrateOutput(context, &meter, outputs));
    }
    if (result == 0) platform::SleepMs(1000);
    // Reached on success and failure alike, so the meter is returned to local control before any
    // result is acted on.
    meter.Disconnect();
    if (result != 0) return result;
    if (!Finite(outputs[0])) {
        Fail(context, "Cal Failed: DAC0");
        return 1;
    }

    uint8_t block[kM5BlockSize];
    BuildM5Block(inputs, outputs[0], block);
    int32_t code = FlashUpdate(context->devices[0], key, kM5BlockAddress, kM5BlockSize, block);
    if (code != 0) return CommFailure(context, code);
    SetResultText(context, "Cal Complete");
    context->status = Passed;
    return 0;
}
