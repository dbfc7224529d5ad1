/*
 * Measures the constants of a unit on the jig and writes them to flash when all of them are within
 * tolerance. Calibrate runs the stages in a fixed order: the four input ranges against the bench
 * meter, then current sources, analog outputs and bias current. The later stages need no meter,
 * because Volts converts their readings with the range constants just measured. The stages hand
 * values on through the shared measured array, indexed by the rows of CalTable. A failure in any
 * stage returns before the flash is touched.
 */
#include "src/calibration/m4_calibration.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/meter.h"
#include "src/calibration/meter_measure.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// Takes the place of the negative input, where the differential pairs pass 9 or 3.
constexpr int32_t kSingleEnded = 199;
// The accuracy test configures its inputs with the same two values, 8 and 12; keep them in step,
// or it checks another setting than the one calibrated.
constexpr int32_t kResolutionHS = 8;
constexpr int32_t kResolutionHR = 12;
constexpr int32_t kSourceInput = 8;  // differential with 9
constexpr int32_t kZeroInput = 2;    // differential with 3

// The two drive voltages, the settling time and the attenuator setting of one range. The noise
// limit is in volts and is held against the spread of the meter's readings.
struct CalStep {
    int32_t settlingUs;
    float positive;
    float negative;
    int32_t attenuated;
    double noiseLimit;
};
// Indexed by range code. The smaller the span, the longer the settling time.
constexpr CalStep kSteps[4] = {
    {100, 8.0f, -8.0f, 0, 0.001},
    {200, 0.8f, -0.8f, 0, 0.0005},
    {500, 1.76f, -1.76f, 1, 0.00005},
    {1000, 0.176f, -0.176f, 1, 0.00005},
};

// Both inputs get the same range, resolution and settling time, since the zero reading is
// subtracted from the source readings and must be taken under the same conditions.
void ConfigureSourceAndZero(int32_t handle, const RangeRecord& r, int32_t resolution) {
    ConfigureAnalogInput(handle, kSourceInput, r.rangeCode, resolution, 9, r.settlingUs);
    ConfigureAnalogInput(handle, kZeroInput, r.rangeCode, resolution, 3, r.settlingUs);
}

// Reads an input `count` times back to back (optionally waiting before each read) and gives
// the mean in counts; the first failed read ends it.
int32_t MeanCounts(int32_t handle, int32_t input, int32_t count, uint32_t waitMs, double* counts) {
    static_assert(kMaxHrSamples <= kMaxHsSamples, "one buffer holds either series");
    uint32_t samples[kMaxHsSamples];
    for (int32_t i = 0; i < count; ++i) {
        if (waitMs) platform::SleepMs(waitMs);
        int32_t code = ReadRawInput(handle, input, &samples[i]);
        if (code != 0) return code;
    }
    // Units that are not Pro ask for no HR readings. This must come before MeanAndSpread, which
    // reads the first sample unconditionally.
    if (count == 0) {
        *counts = std::numeric_limits<double>::quiet_NaN();
        return 0;
    }
    // The raw registers hold counts times 256: a reading of 8581888 is 33523 counts, the nominal
    // center.
    double mean = 0, spread = 0;
    MeanAndSpread(samples, count, &mean, &spread);
    *counts = mean / 256.0;
    return 0;
}

// The counterpart of MeanAndSpread for the meter's volts; count must be at least 1 here too.
void MeanSpread(const double* values, int32_t count, double* mean, double* spread) {
    double sum = 0, lo = values[0], hi = values[0];
    for (int32_t i = 0; i < count; ++i) {
        sum += values[i];
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    *mean = sum / count;
    *spread = hi - lo;
}

}  // namespace

// Each input takes two registers. The value is written even when the read failed, so callers must
// check the code before using it.
int32_t ReadRawInput(int32_t handle, int32_t input, uint32_t* value) {
    double raw = 0;
    int32_t code = CVM_eReadAddress(handle, kRegAinRaw + 2 * input, CVM_UINT32, &raw);
    *value = static_cast<uint32_t>(raw);
    return code;
}

int32_t StartRangeMeasurement(Meter* meter, int32_t handle, const RangeRecord& r) {
    // The reading buffers are arrays of fixed size, so a larger count is refused before anything
    // is written to the unit.
    if (r.meterSamples > kMaxMeterSamples || r.hsSamples > kMaxHsSamples || r.hrSamples > kMaxHrSamples) {
        return kSampleCountTooLarge;
    }
    // A jig path or source voltage that was not set would be measured as if it were.
    int32_t code = WriteU16(handle, kRegInputSetup, 1);
    if (code != 0) return code;
    // Called for its check alone: a range code outside 0..3 ends the process here.
    GetCALPoint(r.rangeCode);
    if ((code = SetReg2005(handle, r.attenuated ? 0 : 1)) != 0) return code;
    platform::SleepMs(200);
    meter->Config(r.rangeCode);
    platform::SleepMs(200);
    // The meter is asked twice per voltage, so each request takes half the samples. The total must
    // be even: with 7 the two requests would give 6 readings, and the seventh, still 0, would
    // enter the mean.
    meter->SetNumSamples(r.meterSamples / 2);
    platform::SleepMs(100);
    return 0;
}

namespace {
// Judges the slopes of a measured range for plausibility, each one a measurement; the number
// that failed. A not-a-number HR slope (a unit without HR readings) is not judged.
int32_t ReportSlopes(const RangeRecord& r) {
    static const char* const kHsNames[4] = {"HS slope 0", "HS slope 1", "HS slope 2", "HS slope 3"};
    static const char* const kHrNames[4] = {"HR slope 0", "HR slope 1", "HR slope 2", "HR slope 3"};
    const int32_t c = r.rangeCode;
    int32_t failed = 0;
    auto judge = [&failed](const char* name, double slope, double low, double high) {
        if (std::isnan(slope)) {
            ReportUnjudged(name, slope, "");
            return;
        }
        // A slope equal to a bound passes.
        const bool good = !(slope < low) && !(slope > high);
        ReportMeasurement(name, slope, low, high, "", good);
        failed += good ? 0 : 1;
    };
    // Ranges 0 and 1 are judged by their HS slope, ranges 2 and 3 by their HR slope, and range 0
    // also by its HR slope within a window. These are coarse bounds to stop a bad setup early; the
    // tolerances of CalTable are applied later by Calibrate.
    if (!r.attenuated) judge(kHsNames[c], r.hsPSlope, 3e-05, kNoLimit);
    if (r.attenuated) judge(kHrNames[c], r.hrPSlope, 3e-07, kNoLimit);
    if (c == 0) judge(kHrNames[c], r.hrPSlope, 2.8e-04, 3.5e-04);
    return failed;
}
}  // namespace

// Takes three points: the positive voltage, the negative voltage and the zero input. The first two
// are paired with meter readings and give the slopes; the third gives the center. The constants
// are stored in the record only after all three points have been read.
int32_t MeasureRange(Meter* meter, int32_t handle, RangeRecord* r) {
    int32_t code = StartRangeMeasurement(meter, handle, *r);
    if (code != 0) return code;
    const int32_t half = r->meterSamples / 2;

    double readings[kMaxMeterSamples] = {};
    double hs[3], hr[3], meterMean[3];
    double noise = 0.0;
    for (int32_t p = 0; p < 3; ++p) {
        int32_t input = kZeroInput;
        // The zero point needs neither source nor meter, so both are left alone on the third pass.
        if (p < 2) {
            if ((code = WriteFloat(handle, kRegSourceDrive, r->voltages[p])) != 0) return code;
            platform::SleepMs(500);
            input = kSourceInput;
            if (MeterMeasure(meter, readings) != 0) return kMeterShortMeasurement;
            for (int32_t i = 0; i < half; ++i) {
                // The largest drive voltage is 8 V, so a reading beyond 10 V cannot belong to this
                // setup.
                if (readings[i] > 10.0 || readings[i] < -10.0) return kMeterOutOfRange;
            }
        }
        ConfigureSourceAndZero(handle, *r, kResolutionHS);
        code = MeanCounts(handle, input, r->hsSamples, 0, &hs[p]);
        if (code != 0) return code;
        ConfigureSourceAndZero(handle, *r, kResolutionHR);
        // Without HR readings the mean is not-a-number, and so are all four HR constants
        // calculated from it below.
        code = MeanCounts(handle, input, r->isPro ? r->hrSamples : 0, 10, &hr[p]);
        if (code != 0) return code;
        // The second half of the meter's readings follows the unit's readings, so that the two
        // halves enclose them in time.
        if (p < 2 && MeterMeasure(meter, readings + half) != 0) return kMeterShortMeasurement;
        platform::SleepMs(100);
        double spread = 0;
        // On the third pass this repeats the negative point's readings. That does no harm: its
        // spread is already counted and meterMean[2] is not used.
        MeanSpread(readings, r->meterSamples, &meterMean[p], &spread);
        if (spread > noise) noise = spread;
    }

    r->hsCenter = hs[2];
    // Volts per count on the positive side: 8 V read as 58855 counts with the center at 33523
    // gives 8 / 25332 = 3.158e-04.
    r->hsPSlope = meterMean[0] / (hs[0] - hs[2]);
    // The counts are subtracted the other way round, so the divisor is positive and the slope
    // takes its sign from the negative meter mean.
    r->hsNSlope = meterMean[1] / (hs[2] - hs[1]);
    // The voltage that belongs to count 0: 33523 * -3.158e-04 is about -10.587.
    r->hsOffset = r->hsCenter * r->hsNSlope;
    r->hrCenter = hr[2];
    r->hrPSlope = meterMean[0] / (hr[0] - hr[2]);
    r->hrNSlope = meterMean[1] / (hr[2] - hr[1]);
    r->hrOffset = r->hrCenter * r->hrNSlope;

    // Comparisons with a not-a-number HR slope are false, so non-Pro units pass them.
    if (ReportSlopes(*r) != 0) return kSlopeImplausible;

    // The replacement value of 0.1 still lies above the noise limit of every step, so such a range
    // fails all the same.
    r->meterNoise = noise > 100.0 ? 0.1 : noise;
    return 0;
}

namespace {

// Reads an input once and then `count` times, the mean in counts. Every read is examined: a
// failed one in the middle would enter the mean as 0.
int32_t SeriesCounts(int32_t handle, int32_t input, int32_t count, uint32_t waitAfterFirstMs, double* counts) {
    uint32_t first = 0;
    int32_t code = ReadRawInput(handle, input, &first);
    if (code != 0) return code;
    // The first reading is dropped; the wait gives the input time before the readings that count.
    if (waitAfterFirstMs) platform::SleepMs(waitAfterFirstMs);
    // Sets the upper limit for count, which is not checked; at least one reading is needed as
    // well.
    uint32_t samples[128];
    for (int32_t i = 0; i < count; ++i) {
        if ((code = ReadRawInput(handle, input, &samples[i])) != 0) return code;
    }
    double mean = 0, spread = 0;
    MeanAndSpread(samples, count, &mean, &spread);
    *counts = mean / 256.0;
    return 0;
}

// Works on the shared constants, so InputRanges must have run first. The rows are center and
// positive slope of the range the input was read on: 2 and 0 for range 0, 6 and 4 for range 1, 14
// and 12 for range 3. On range 0, a reading 1000 counts above the center is about 0.316 V.
double Volts(double counts, int32_t centerRow, int32_t slopeRow) {
    const float* measured = Calibration().measured;
    return (counts - measured[centerRow]) * measured[slopeRow];
}

int32_t Configure(int32_t handle, int32_t input, int32_t range, int32_t settling) {
    return ConfigureAnalogInput(handle, input, range, kResolutionHS, kSingleEnded, settling);
}

// Derives each source's current from the voltage it produces and a resistance from the jig values.
// The voltage of input 4 is printed but does not enter the constants.
int32_t CurrentSources(TestContext* context, int32_t handle) {
    float* measured = Calibration().measured;
    Print("\r\n        5");
    int32_t code = Configure(handle, 10, 1, 5000);
    if (code == 0) code = Configure(handle, 4, 1, 100);
    double c10 = 0, c4 = 0;
    if (code == 0) code = SeriesCounts(handle, 10, 16, 500, &c10);
    if (code == 0) code = SeriesCounts(handle, 4, 128, 0, &c4);
    if (code != 0) return code;
    double v10 = Volts(c10, 6, 4), v4 = Volts(c4, 6, 4);
    // Ohm's law: volts over the jig's resistance gives amperes, the unit of the nominal 1e-05.
    measured[kCalRowIs10uA] = static_cast<float>(v10 / context->jigValues[3]);
    Print(": 10u:  %.03e uA, %.03e V, %.03e V", measured[kCalRowIs10uA], v10, v4);

    code = Configure(handle, 11, 0, 2000);
    if (code == 0) code = Configure(handle, 4, 0, 100);
    double c11 = 0;
    if (code == 0) code = SeriesCounts(handle, 11, 128, 0, &c11);
    if (code == 0) code = SeriesCounts(handle, 4, 128, 0, &c4);
    if (code != 0) return code;
    double v11 = Volts(c11, 2, 0);
    v4 = Volts(c4, 2, 0);
    measured[kCalRowIs200uA] = static_cast<float>(v11 / context->jigValues[2]);
    Print("\r\n           200u: %.03e uA, %.03e V, %.03e V", measured[kCalRowIs200uA], v11, v4);
    return 0;
}

// Reads inputs 0 and 1 alternately, 128 times each, every read examined.
int32_t OutputPair(int32_t handle, double* counts0, double* counts1) {
    // Reading the inputs in turn spreads both series over the same stretch of time.
    uint32_t a[128], b[128];
    for (int i = 0; i < 128; ++i) {
        int32_t code = ReadRawInput(handle, 0, &a[i]);
        if (code == 0) code = ReadRawInput(handle, 1, &b[i]);
        if (code != 0) return code;
    }
    double spread = 0;
    MeanAndSpread(a, 128, counts0, &spread);
    MeanAndSpread(b, 128, counts1, &spread);
    *counts0 /= 256.0;
    *counts1 /= 256.0;
    return 0;
}

// The two codes at which the outputs are measured. With the nominal slope of 13200 codes per volt
// and offset of 100, they give about 0.092 V and 4.461 V.
constexpr uint32_t kLowCode = 1310;
constexpr uint32_t kHighCode = 58982;

// Both outputs' codes, each its own batch; the first failed write ends it.
int32_t SetOutputCodes(int32_t handle, uint32_t code0, uint32_t code1) {
    int32_t code = WriteU32(handle, kRegDac0Code, code0);
    return code != 0 ? code : WriteU32(handle, kRegDac1Code, code1);
}

// Fits a line through two points for each output, with code = slope * volts + offset. The outputs
// are read back on inputs 0 and 1 with the range 0 constants.
int32_t AnalogOutputs(int32_t handle) {
    float* measured = Calibration().measured;
    Print("\r\n        6:");
    int32_t code = Configure(handle, 0, 0, 200);
    if (code == 0) code = Configure(handle, 1, 0, 200);
    if (code != 0) return code;
    // An output left at its other code would be measured as if it had moved.
    if ((code = SetOutputCodes(handle, kLowCode, kHighCode)) != 0) return code;
    double lo0 = 0, hi1 = 0, hi0 = 0, lo1 = 0;
    code = OutputPair(handle, &lo0, &hi1);
    if (code != 0) return code;
    // The codes change places, so two settings give both outputs their low and their high point.
    if ((code = SetOutputCodes(handle, kHighCode, kLowCode)) != 0) return code;
    code = OutputPair(handle, &hi0, &lo1);
    if (code != 0) return code;
    const double span = kHighCode - kLowCode;
    double vlo0 = Volts(lo0, 2, 0), vhi0 = Volts(hi0, 2, 0);
    double vlo1 = Volts(lo1, 2, 0), vhi1 = Volts(hi1, 2, 0);
    // Codes per volt: 57672 codes over 4.369 V give 13200.
    measured[kCalRowDac0Slope] = static_cast<float>(span / (vhi0 - vlo0));
    // Uses the slope stored just above, so the order matters. With 1310 codes at 0.0917 V the
    // offset is 1310 - 0.0917 * 13200, about 100.
    measured[kCalRowDac0Offset] = static_cast<float>(kLowCode - vlo0 * measured[kCalRowDac0Slope]);
    measured[kCalRowDac1Slope] = static_cast<float>(span / (vhi1 - vlo1));
    measured[kCalRowDac1Offset] = static_cast<float>(kLowCode - vlo1 * measured[kCalRowDac1Slope]);
    Print(" DAC0: S:%.03e, O:%.03e", measured[kCalRowDac0Slope], measured[kCalRowDac0Offset]);
    Print("\r\n           DAC1: S:%.03e, O:%.03e", measured[kCalRowDac1Slope], measured[kCalRowDac1Offset]);
    Print("\r\n        7:");
    return 0;
}

// Works out the small input current from the voltage on input 4, corrected by the difference
// between inputs 2 and 15, all on range 3. Its constants must therefore already be measured.
int32_t BiasCurrent(TestContext* context, int32_t handle) {
    float* measured = Calibration().measured;
    int32_t code = 0;
    for (int32_t input : {4, 2, 15}) {
        if (code == 0) code = Configure(handle, input, 3, 5000);
    }
    if (code != 0) return code;
    uint32_t p[128], q[128], r[128];
    for (int i = 0; i < 128; ++i) {
        // Each round comes back to input 4 from input 15, so the first reading after the change is
        // thrown away and the second one kept.
        uint32_t dropped = 0;
        code = ReadRawInput(handle, 4, &dropped);
        if (code == 0) code = ReadRawInput(handle, 4, &p[i]);
        if (code == 0) code = ReadRawInput(handle, 2, &q[i]);
        if (code == 0) code = ReadRawInput(handle, 15, &r[i]);
        if (code != 0) return code;
    }
    double mp = 0, mq = 0, mr = 0, spread = 0;
    MeanAndSpread(p, 128, &mp, &spread);
    MeanAndSpread(q, 128, &mq, &spread);
    MeanAndSpread(r, 128, &mr, &spread);
    double b = mp / 256.0;
    double vb = Volts(b, 14, 12);
    Print(" Bias:\r\n Binary:%e\r\n", b);
    Print(" Cal S:%e, C:%e\r\n", measured[12], measured[14]);
    Print(" Volts:%e\r\n", vb);
    double v15 = Volts(mr / 256.0, 14, 12);
    double v2 = Volts(mq / 256.0, 14, 12);
    Print(" GND O:%e\r\n", v15);
    Print(" Shunt:%e\r\n", context->jigValues[5]);
    // For example, 170 uV on input 4, a 20 uV difference between inputs 2 and 15 and a jig value
    // of 10000 ohms give 150 uV / 10000 = 1.5e-08 A.
    measured[kCalRowIBias] = static_cast<float>((vb - (v2 - v15)) / context->jigValues[5]);
    Print(" Bias:%e\r\n", measured[kCalRowIBias]);
    return 0;
}

// The meter's reply without its line end: the texts travel inside one report line.
void CopyMeterText(char* dest, size_t size, const char* reply) {
    char line[200];
    CopyBounded(line, reply);
    // Cuts at the first CR or LF; a reply without either is kept whole.
    line[std::strcspn(line, "\r\n")] = '\0';
    CopyBounded(dest, size, line);
}

// The meter's part of the calibration: the four input ranges. 0, or the test's own return
// value with status and result text set.
int32_t InputRanges(TestContext* context, Meter* meter, int32_t handle) {
    float* measured = Calibration().measured;
    RangeRecord record;
    std::memset(&record, 0, sizeof record);
    record.isPro = context->isPro ? 1 : 0;
    // Eight samples are four meter readings before and four after the unit's readings at each
    // voltage.
    record.meterSamples = 8;
    record.hsSamples = 256;
    record.hrSamples = 16;
    for (int32_t c = 0; c < 4; ++c) {
        const CalStep& step = kSteps[c];
        Print("\r\n        %i: ", c + 1);
        record.rangeCode = c;
        record.settlingUs = step.settlingUs;
        record.voltages[0] = step.positive;
        record.voltages[1] = step.negative;
        record.attenuated = step.attenuated;
        int32_t code = MeasureRange(meter, handle, &record);
        // MeasureRange returns its own codes and those of the unit through one value, so its own
        // are sorted out first and whatever remains is a communication failure.
        if (code == kMeterOutOfRange || code == kMeterShortMeasurement) {
            MeterFailure(context);
            return 1;
        }
        if (code == kSlopeImplausible || code == kSampleCountTooLarge) {
            // Constants from a measurement that stopped half-way are never judged or written.
            char text[128];
            Format128(text,
                      code == kSlopeImplausible ? "Cal Failed: implausible slope on range %i"
                                                : "Cal Failed: sample count too large on range %i",
                      c);
            Fail(context, text);
            return 1;
        }
        if (code != 0) return CommFailure(context, code);
        // Each range has four consecutive rows in both blocks: range 2 fills HS rows 8..11 and HR
        // rows 24..27.
        float* hsRow = measured + 4 * c;
        float* hrRow = measured + kCalRowFirstHR + 4 * c;
        hsRow[0] = static_cast<float>(record.hsPSlope);
        hsRow[1] = static_cast<float>(record.hsNSlope);
        hsRow[2] = static_cast<float>(record.hsCenter);
        hsRow[3] = static_cast<float>(record.hsOffset);
        hrRow[0] = static_cast<float>(record.hrPSlope);
        hrRow[1] = static_cast<float>(record.hrNSlope);
        hrRow[2] = static_cast<float>(record.hrCenter);
        hrRow[3] = static_cast<float>(record.hrOffset);
        Print("Cal P:%.03e, N:%.03e, C:%0.01f, O:%.03e, ", hsRow[0], hsRow[1], hsRow[2], hsRow[3]);
        static const char* const kNoiseNames[4] = {"meter noise 0", "meter noise 1", "meter noise 2", "meter noise 3"};
        // Judged after the constants are stored in memory, but the return below keeps them from
        // reaching the flash.
        const bool noisy = record.meterNoise > step.noiseLimit;
        ReportMeasurement(kNoiseNames[c], record.meterNoise, kNoLimit, step.noiseLimit, "V", !noisy);
        if (noisy) {
            char text[200];
            // Shown in millivolts, so the limit of range 2, 0.00005 V, reads 0.050.
            Format200(text, "HP Noise (mV): %0.03f, %0.03f HS Gain %i", record.meterNoise * 1000.0,
                      step.noiseLimit * 1000.0, c);
            SetResultText(context, text);
            context->status = Failed;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int32_t Calibrate(TestContext* context) {
    CalibrationResults& results = Calibration();
    float* measured = results.measured;
    const int32_t handle = context->devices[0];
    // Set again only by a run that writes its constants: the calibration log must never carry
    // an earlier run's success for this one.
    results.calResult[0] = '\0';
    uint32_t key = 0;
    // Without the key nothing could be written: find out before the hour of measuring.
    if (!CalibrationKey(context, &key)) return 1;

    Meter meter;
    if (!ConnectMeter(context, &meter)) return 1;
    CopyMeterText(results.meterName, sizeof results.meterName, meter.identity);
    CopyMeterText(results.meterSerial, sizeof results.meterSerial, meter.calString);
    context->status = Passed;
    Print("Cal Step:");
    context->resultText[0] = '\0';

    int32_t result = InputRanges(context, &meter, handle);
    // Done before the result is looked at, so that a failed run releases the meter too.
    meter.Disconnect();
    if (result != 0) return result;

    int32_t code = CurrentSources(context, handle);
    if (code == 0) code = AnalogOutputs(handle);
    if (code == 0) code = BiasCurrent(context, handle);
    if (code != 0) return CommFailure(context, code);
    // The temperature rows are not measured: they take their nominals, so they pass the judgment
    // below.
    measured[kCalRowTempSlope] = static_cast<float>(CalTable[kCalRowTempSlope].nominal);
    measured[kCalRowTempOffset] = static_cast<float>(CalTable[kCalRowTempOffset].nominal);

    // Starts as zeros, which remain after the last constant and in the HR rows of a unit that is
    // not Pro.
    uint8_t area[kCalAreaSize] = {};
    const bool isPro = context->isPro != 0;
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        if (!isPro && row >= kCalRowFirstHR && row <= kCalRowLastHR) {
            ReportConstant(row, measured[row], true, isPro);
            // Skips the store as well, since these rows hold not-a-number values that must not go
            // into the image.
            continue;
        }
        const bool good = JudgeConstant(row, measured[row], isPro);
        ReportConstant(row, measured[row], good, isPro);
        if (!good) {
            Fail(context, "Cal Failed: ");
            AppendResultText(context, CalTable[row].name);
            AppendResultFormat(context, ": %.06e, ", static_cast<double>(measured[row]));
            AppendResultFormat(context, "%.06e, ", CalTable[row].nominal);
            // Leaving here, before FlashUpdate, means that one bad constant keeps the whole set
            // out of the flash.
            return 1;
        }
        StoreFloatBE(area + 4 * row, measured[row]);
    }
    // The whole area is written in one call, after all rows have been judged.
    code = FlashUpdate(handle, key, kCalAreaAddress, kCalAreaSize, area);
    if (code != 0) return CommFailure(context, code);
    SetResultText(context, "Cal Constants Written");
    CopyBounded(results.calResult, context->resultText);
    return 0;
}
