/*
 * Keeps the results the calibration tests share, converts constants to and from their flash form,
 * and checks what a unit has stored. CheckCalibration fetches the key, reads the area, then
 * decodes, judges and reports row after row until one fails. The small helpers also serve the
 * measuring code, which builds the same image.
 */
#include "src/calibration/cal_table.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"
#include "src/settings/settings.h"
#include "wire/wire_format.h"

// Created on the first call with zeros and empty texts, which is what a reader sees until a test
// has filled them.
CalibrationResults& Calibration() {
    static CalibrationResults results{};
    return results;
}

CalPoint GetCALPoint(int32_t rangeCode) {
    static constexpr double kSpans[4] = {20.6, 2.06, 0.206, 0.0206};
    if (rangeCode < 0 || rangeCode > 3) {
        Print("From GetCALPoint: invalid range");
        std::exit(1);
    }
    return CalPoint{rangeCode, static_cast<int16_t>(rangeCode), kSpans[rangeCode]};
}

// The extremes start from the first sample, which is why an empty series is not allowed. Samples
// 10, 14 and 12 give mean 12 and spread 4.
void MeanAndSpread(const uint32_t* samples, int32_t count, double* mean, double* spread) {
    double largest = static_cast<double>(samples[0]);
    double smallest = largest;
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        double v = static_cast<double>(samples[i]);
        sum += v;
        if (v > largest) largest = v;
        if (v < smallest) smallest = v;
    }
    *mean = sum / count;
    *spread = largest - smallest;
}

// Stores the bit pattern, not a rounded number: 1.0 becomes the bytes 3F 80 00 00.
void StoreFloatBE(uint8_t* to, float value) { wire::PutBe32(to, wire::FloatBits(value)); }

float LoadFloatBE(const uint8_t* from) { return wire::BitsFloat(wire::GetBe32(from)); }

// The verdict is the caller's; the band is passed on for display and is not compared again here.
void ReportConstant(int32_t row, float value, bool passed, bool isPro) {
    if (!isPro && row >= kCalRowFirstHR && row <= kCalRowLastHR) {
        ReportUnjudged(CalTable[row].name, value, "");
        return;
    }
    const CalBand band = CalToleranceBand(row);
    ReportMeasurement(CalTable[row].name, value, band.low, band.high, "", passed);
}

bool CalibrationKey(TestContext* context, uint32_t* key) {
    std::string error;
    if (station::SettingU32(kCalibrationKeySetting, key, &error) == 0) return true;
    Fail(context, error.c_str());
    return false;
}

int32_t CheckCalibration(TestContext* context) {
    context->status = Passed;
    uint32_t key = 0;
    if (!CalibrationKey(context, &key)) return 1;
    uint8_t area[kCalAreaSize];
    // Bytes the read does not fill then look like erased flash.
    std::memset(area, 0xFF, sizeof area);
    int32_t code = FlashRead(context->devices[0], key, kCalAreaAddress, kCalAreaSize, area);
    // A failed read leaves nothing worth judging.
    if (code != 0) return CommFailure(context, code);
    bool calibrationRun = (context->runFlags & CalibrationRun) != 0;
    // One byte is enough to tell: a first constant within its tolerance begins with 0x39.
    if (area[0] == 0xFF) {
        SetResultText(context, "Calibration Blank");
        if (!calibrationRun) context->status = Finding;
        return 0;
    }
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        float value = LoadFloatBE(area + 4 * row);
        const bool good = JudgeConstant(row, value, context->isPro != 0);
        ReportConstant(row, value, good, context->isPro != 0);
        if (good) continue;
        // The first bad row ends the check, so later rows are not reported. In a calibration run
        // the status stays Passed, but the return value is still 1.
        context->status = calibrationRun ? Passed : Failed;
        SetResultText(context, "Cal Failed: ");
        AppendResultText(context, CalTable[row].name);
        AppendResultFormat(context, " %.03e", static_cast<double>(value));
        return 1;
    }
    SetResultText(context, "Calibration Good");
    return 0;
}
