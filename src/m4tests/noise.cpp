/*
 * Measures the spread of repeated raw readings on one analog channel, over several ranges and
 * resolutions, and fails the unit when a spread exceeds its step's limit. A noisy pass is repeated
 * from the first step, up to kNoisePasses passes in all, with status and text reset each time; one
 * quiet pass is enough. Only the final pass reaches the measurement report, and a communication
 * error ends the test without one.
 */
#include "src/m4tests/noise.h"

#include "src/console/text_output.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

constexpr int32_t kNoiseChannel = 15;

struct NoiseStep {
    const char* mark;
    const char* name;  // of its measurement
    int32_t rangeCode;
    int32_t resolution;
    int32_t samples;
    double limit;
    const char* format;
};

// The commas sit in the formats so that the list ends cleanly after step 4 as well as after step
// 6; step 5 therefore brings its own leading comma.
constexpr NoiseStep kSteps[6] = {
    {" 1", "step 1", 0, 1, 128, 12.0, "%.01f,"},  {" 2", "step 2", 3, 1, 128, 110.0, "%.01f,"},
    {" 3", "step 3", 0, 8, 128, 1.2, "%.02f,"},   {" 4", "step 4", 3, 8, 128, 18.0, "%.02f"},
    {" 5", "step 5", 0, 12, 16, 0.37, ",%.02f,"}, {" 6 ", "step 6", 3, 12, 16, 8.0, "%.02f"},
};

// The noise of the last pass's steps is what the test is judged by.
void ReportSteps(const double* noise, int32_t stepCount) {
    for (int32_t s = 0; s < stepCount; ++s) {
        ReportMeasurement(kSteps[s].name, noise[s], kNoLimit, kSteps[s].limit, "counts", !(noise[s] > kSteps[s].limit));
    }
}

// Measures one step into *noise (16-bit counts). 0 or the library's code.
int32_t MeasureStep(int32_t handle, const NoiseStep& step, double* noise) {
    int32_t rc = ConfigureAnalogInput(handle, kNoiseChannel, step.rangeCode, step.resolution, 199, 200);
    if (rc != 0) return rc;
    bool seeded = false;
    double largest = 0.0;
    double smallest = 0.0;
    for (int32_t i = 0; i < step.samples; ++i) {
        uint32_t raw = 0;
        rc = ReadRawAddress(handle, kRegNoiseRaw, &raw);
        // Any failed read ends the step: a spread of the few reads that came would pass as quiet.
        if (rc != 0) return rc;
        // Kept in raw counts until the end, where the spread is divided by 256: 3072 raw counts
        // become 12.0, which step 1 still accepts.
        double sample = raw;
        // The first sample sets both ends; otherwise the initial 0.0 would remain the smallest and
        // inflate the spread.
        if (!seeded || sample > largest) largest = sample;
        if (!seeded || sample < smallest) smallest = sample;
        seeded = true;
    }
    *noise = (largest - smallest) * 0.00390625;
    return 0;
}

}  // namespace

int32_t AinNoiseTest(TestContext* context) {
    int32_t handle = context->devices[0];
    int32_t stepCount = context->isPro ? 6 : 4;
    Print("Noise Step:");
    for (int32_t failedPasses = 0;;) {
        context->status = Passed;
        SetResultText(context, "Noise: ");
        double noise[6] = {};
        for (int32_t s = 0; s < stepCount; ++s) {
            const NoiseStep& step = kSteps[s];
            Print("%s", step.mark);
            int32_t rc = MeasureStep(handle, step, &noise[s]);
            if (rc != 0) return CommFailure(context, rc);
            if (noise[s] > step.limit) context->status = Failed;
            AppendResultFormat(context, step.format, noise[s]);
        }
        // The counter moves only on a failed pass, and the last one allowed leaves its Failed
        // status and text standing.
        if (context->status == Passed || ++failedPasses >= kNoisePasses) {
            ReportSteps(noise, stepCount);
            return 0;
        }
    }
}
