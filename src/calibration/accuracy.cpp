/*
 * Compares the unit's own calibrated readings with the bench meter on four input ranges and judges
 * the largest deviation of each. TestAInAccuracy fills a record per range from kRanges and hands
 * it to MeasureAccuracy, which sets the jig through StartRangeMeasurement and steps the source
 * through seven voltages. The errors come back in the record as fractions of the span and are
 * turned into percent before they meet the limit. A range over its limit is measured up to three
 * times. The final line goes to the result text and, on a full pass, to the shared calibration
 * results.
 */
#include "src/calibration/accuracy.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/clock.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/meter.h"
#include "src/calibration/meter_measure.h"
#include "src/console/text_output.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// A float fills two registers, so input 8 lies 16 registers after input 0.
constexpr int32_t kInput8Volts = kRegAinVolts + 2 * 8;  // the unit's own calibrated reading of input 8

// Mean of `count` calibrated readings, each its own batch; NaN for none.
int32_t MeanVolts(int32_t handle, int32_t count, double* mean) {
    double sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        RegisterOp op;
        SetReadOp(&op, kInput8Volts, 2, Float32);
        int32_t code = RunRegisterBatch(handle, 1, &op);
        // A failed read leaves the caller's mean as it was, so the code must be looked at first.
        if (code != 0) return code;
        sum += op.asFloat[0];
    }
    *mean = count > 0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
    return 0;
}

// One row per range code. The limit is in percent of the span, while the record keeps its errors
// as fractions.
struct AccuracyRange {
    float voltages[7];
    int32_t attenuated;
    float limitPercent;
};
// The accuracy errors of a range's last attempt, judged against its limit (a not-a-number HR
// error, of a unit without HR readings, is not judged).
void ReportErrors(int32_t range, float hs, float hr, float limit) {
    static const char* const kHsNames[4] = {"HS error 0", "HS error 1", "HS error 2", "HS error 3"};
    static const char* const kHrNames[4] = {"HR error 0", "HR error 1", "HR error 2", "HR error 3"};
    ReportMeasurement(kHsNames[range], hs, kNoLimit, limit, "%", !(hs > limit));
    if (std::isnan(hr)) {
        ReportUnjudged(kHrNames[range], hr, "%");
    } else {
        ReportMeasurement(kHrNames[range], hr, kNoLimit, limit, "%", !(hr > limit));
    }
}

constexpr AccuracyRange kRanges[4] = {
    {{7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f}, 0, 0.01f},
    {{0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f}, 0, 0.01f},
    {{1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f}, 1, 0.02f},
    {{0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f}, 1, 0.1f},
};

}  // namespace

int32_t MeasureAccuracy(Meter* meter, int32_t handle, RangeRecord* r) {
    int32_t code = StartRangeMeasurement(meter, handle, *r);
    if (code != 0) return code;
    const double span = GetCALPoint(r->rangeCode).span;
    const int32_t half = r->meterSamples / 2;

    // Cleared here because the caller passes the same record again on a retry; an old maximum
    // would otherwise survive a better attempt.
    r->maxErrHS = 0;
    r->maxErrHR = 0;
    int32_t worst = 0;
    double readings[kMaxMeterSamples] = {};
    for (int32_t i = 0; i < 7; ++i) {
        if ((code = WriteFloat(handle, kRegSourceDrive, r->voltages[i])) != 0) return code;
        platform::SleepMs(500);
        // The first half of the meter's readings comes before the unit's readings and the second
        // half after them, so a slow drift of the source weighs on both sides of the comparison.
        if (MeterMeasure(meter, readings) != 0) return kMeterShortMeasurement;
        ConfigureAnalogInput(handle, 8, r->rangeCode, 8, 9, r->settlingUs);
        ConfigureAnalogInput(handle, 2, r->rangeCode, 8, 3, r->settlingUs);
        double hs = 0, hr = 0;
        code = MeanVolts(handle, r->hsSamples, &hs);
        if (code != 0) return code;
        ConfigureAnalogInput(handle, 8, r->rangeCode, 12, 9, r->settlingUs);
        ConfigureAnalogInput(handle, 2, r->rangeCode, 12, 3, r->settlingUs);
        code = MeanVolts(handle, r->isPro ? r->hrSamples : 0, &hr);
        if (code != 0) return code;
        if (MeterMeasure(meter, readings + half) != 0) return kMeterShortMeasurement;
        double sum = 0;
        for (int32_t k = 0; k < r->meterSamples; ++k) sum += readings[k];
        const double meterMean = sum / r->meterSamples;
        platform::SleepMs(100);
        // For example, 1.03 mV of difference on range 0 is 0.00103 / 20.6 = 0.00005, which the
        // caller shows as 0.005 %.
        const float errHS = static_cast<float>(std::fabs(hs - meterMean) / span);
        if (errHS > r->maxErrHS) {
            r->maxErrHS = errHS;
            worst = i;
        }
        // A not-a-number error (no HR readings) is never greater.
        const float errHR = static_cast<float>(std::fabs(hr - meterMean) / span);
        if (errHR > r->maxErrHR) {
            r->maxErrHR = errHR;
            worst = i;
        }
    }
    // The printed index is that of the last voltage that raised either maximum, HS or HR.
    Print("W%i", worst);
    return 0;
}

int32_t TestAInAccuracy(TestContext* context) {
    const int32_t handle = context->devices[0];
    // Set again only when every range passes: a failed run must not log an earlier one's line.
    Calibration().accResult[0] = '\0';
    Meter meter;
    if (!ConnectMeter(context, &meter)) return 1;
    if (context->runFlags & JigAttached) WriteFloat(handle, kRegSourceDrive, 0.0f);
    WriteU16(handle, kRegInputSetup, 1);
    Print("Acc Step:");

    float hsPercent[4] = {}, hrPercent[4] = {};
    int32_t retry = 0;
    for (int32_t range = 0; range < 4; ++range) {
        RangeRecord record;
        std::memset(&record, 0, sizeof record);
        record.isPro = context->isPro ? 1 : 0;
        record.rangeCode = range;
        // Two samples make one meter reading before and one after the unit's readings at each
        // voltage.
        record.meterSamples = 2;
        record.hsSamples = 16;
        record.hrSamples = 4;
        record.settlingUs = 100;
        record.attenuated = kRanges[range].attenuated;
        std::memcpy(record.voltages, kRanges[range].voltages, sizeof record.voltages);
        const float limit = kRanges[range].limitPercent;
        for (int32_t attempt = 0; attempt < 3; ++attempt) {
            Print(" %i", range);
            int32_t code = MeasureAccuracy(&meter, handle, &record);
            if (code != 0) {
                // Errors of a broken measurement are not judged.
                meter.Disconnect();
                if (code == kMeterShortMeasurement) {
                    MeterFailure(context);
                } else {
                    CommError(context, code);
                }
                return 1;
            }
            hsPercent[range] = record.maxErrHS * 100.0f;
            hrPercent[range] = record.maxErrHR * 100.0f;
            // A range is reported once, on the attempt that settles it: the first within both
            // limits, or the third whatever it shows.
            const bool last = attempt == 2 || !(hsPercent[range] > limit || hrPercent[range] > limit);
            if (last) ReportErrors(range, hsPercent[range], hrPercent[range], limit);
            char text[200];
            // HS is looked at first, so when both errors are too large the text names HS alone.
            if (hsPercent[range] > limit) {
                Format200(text, "Acc Err: HS %i %0.03f, %0.03f", range, hsPercent[range], limit);
            } else if (hrPercent[range] > limit) {
                Format200(text, "Acc Err: HR %i %0.03f, %0.03f", range, hrPercent[range], limit);
            } else {
                break;
            }
            SetResultText(context, text);
            context->status = Failed;
            if (attempt == 2) {
                meter.Disconnect();
                // The measurement itself ran to its end, so the return value is 0 and the verdict
                // is carried by the status.
                return 0;
            }
            if (attempt > retry) retry = attempt;
        }
    }
    meter.Disconnect();
    // Takes back the Failed that an earlier attempt may have left before its range passed on a
    // retry.
    context->status = Passed;
    char text[200];
    if (context->isPro) {
        // The Pro line carries the HR errors of ranges 0 and 3; those of ranges 1 and 2 are judged
        // above but not written here.
        Format200(text, "%i %0.03f,%0.03f,%0.03f,%0.03f,%0.03f,%0.03f", retry, hsPercent[0], hsPercent[1], hsPercent[2],
                  hsPercent[3], hrPercent[0], hrPercent[3]);
    } else {
        Format200(text, "%i %0.03f,%0.03f,%0.03f,%0.03f", retry, hsPercent[0], hsPercent[1], hsPercent[2],
                  hsPercent[3]);
    }
    SetResultText(context, text);
    CopyBounded(Calibration().accResult, context->resultText);
    return 0;
}
