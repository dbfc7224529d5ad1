// The values a test judges, handed to the host's measurement sink while the test runs.
#pragma once

#include <cstdint>
#include <limits>

#include "src/module/test_module.h"

// No limit on that side.
inline constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();

// Sets (or, with null, clears) the sink the measurements go to.
void SetSink(MeasurementFunction sink, void* user);

// One judged value with the limits it was judged by and the test's own verdict; nothing
// without a sink.
void ReportMeasurement(const char* name, double value, double low, double high, const char* unit, bool passed);
// A value the test reads and shows but does not judge.
void ReportUnjudged(const char* name, double value, const char* unit);
