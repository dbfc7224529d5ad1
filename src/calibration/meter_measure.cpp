#include "src/calibration/meter_measure.h"

#include "platform/clock.h"
#include "src/calibration/meter.h"
#include "src/module/result_text.h"

namespace {
// Between polls: short against a reading of 100 power-line cycles, and it lets a bench clock
// move on while the meter integrates.
constexpr uint32_t kPollIntervalMs = 10;
}  // namespace

int32_t MeterMeasure(Meter* meter, double* readings) {
    meter->Trigger();
    int32_t done = 0;
    while (true) {
        meter->Poll(readings, &done);
        if (done != 0) break;
        // A look sees only the bytes waiting at the port and the time: until the meter sends or
        // the measurement's limit comes, the next look sees what this one saw.
        platform::PollSleepMs(kPollIntervalMs, static_cast<double>(meter->triggerTime + kMeterMeasureLimitSeconds + 1));
    }
    return meter->parsed == meter->numSamples ? 0 : kMeterShortMeasurement;
}

void MeterFailure(TestContext* context) { Fail(context, "HP Communication Failure"); }

bool ConnectMeter(TestContext* context, Meter* meter) {
    if (meter->Connect() == 0) return true;
    meter->Disconnect();
    Fail(context, "HP34401A not found");
    return false;
}
