/*
 * Passes each reported value to the one sink the host has set, or drops it when there is none.
 */
#include "src/module/measurements.h"

#include <atomic>

namespace {
// Set by the host between tests; read on the thread that runs them.
std::atomic<MeasurementFunction> sinkFunction{nullptr};
std::atomic<void*> sinkUser{nullptr};

void Send(const char* name, double value, double low, double high, const char* unit, int32_t outcome) {
    // Loaded once, so the pointer tested is the pointer called even if the sink is cleared
    // meanwhile.
    MeasurementFunction sink = sinkFunction.load();
    if (sink != nullptr) sink(sinkUser.load(), name, value, low, high, unit, outcome);
}
}  // namespace

void SetSink(MeasurementFunction sink, void* user) {
    // Stored before the function, so a Send that sees the new sink also finds its user pointer.
    sinkUser.store(user);
    sinkFunction.store(sink);
}

void ReportMeasurement(const char* name, double value, double low, double high, const char* unit, bool passed) {
    Send(name, value, low, high, unit, passed ? MeasurementPassed : MeasurementFailed);
}

void ReportUnjudged(const char* name, double value, const char* unit) {
    Send(name, value, kNoLimit, kNoLimit, unit, MeasurementNotJudged);
}
