#include "src/calibration/cal_table.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/station/settings.h"
#include "src/suite/result_text.h"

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

float measured[kCalConstantCount];
char meterName[64];
char meterSerial[64];
char calResult[1024];
char accResult[1024];

bool JudgeConstant(int32_t row, double value, bool isPro) {
    if (row < 0 || row >= kCalConstantCount) return false;
    if (!isPro && row >= kCalRowFirstHR && row <= kCalRowLastHR) return true;
    const CalConstant& c = CalTable[row];
    // The DAC offsets are judged by size alone: within 0 +/- 200 codes.
    bool byMagnitude = row == kCalRowDac0Offset || row == kCalRowDac1Offset;
    double ratio = byMagnitude ? std::fabs(value) / std::fabs(c.nominal)
                               : std::fabs(value - c.nominal) / std::fabs(c.nominal);
    // Written so that a not-a-number value fails too.
    return ratio <= c.tolerance;
}

CalPoint GetCALPoint(int32_t rangeCode) {
    static constexpr double kSpans[4] = {20.6, 2.06, 0.206, 0.0206};
    if (rangeCode < 0 || rangeCode > 3) {
        Print("From GetCALPoint: invalid range");
        std::exit(1);
    }
    return CalPoint{rangeCode, static_cast<int16_t>(rangeCode), kSpans[rangeCode]};
}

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

void StoreFloatBE(uint8_t* to, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    to[0] = static_cast<uint8_t>(bits >> 24);
    to[1] = static_cast<uint8_t>(bits >> 16);
    to[2] = static_cast<uint8_t>(bits >> 8);
    to[3] = static_cast<uint8_t>(bits);
}

float LoadFloatBE(const uint8_t* from) {
    uint32_t bits = (uint32_t{from[0]} << 24) | (uint32_t{from[1]} << 16) | (uint32_t{from[2]} << 8) | from[3];
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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
    std::memset(area, 0xFF, sizeof area);
    int32_t code = FlashRead(context->devices[0], key, kCalAreaAddress, kCalAreaSize, area);
    // A failed read leaves nothing worth judging.
    if (code != 0) return CommFailure(context, code);
    bool calibrationRun = (context->runFlags & CalibrationRun) != 0;
    if (area[0] == 0xFF) {
        SetResultText(context, "Calibration Blank");
        if (!calibrationRun) context->status = Finding;
        return 0;
    }
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        float value = LoadFloatBE(area + 4 * row);
        if (JudgeConstant(row, value, context->isPro != 0)) continue;
        context->status = calibrationRun ? Passed : Failed;
        SetResultText(context, "Cal Failed: ");
        AppendResultText(context, CalTable[row].name);
        AppendResultFormat(context, " %.03e", static_cast<double>(value));
        return 1;
    }
    SetResultText(context, "Calibration Good");
    return 0;
}
