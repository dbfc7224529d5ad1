// Any measurement of the uploaded runs, charted as the calibration constants are (individuals
// chart, baseline, run rules) and judged against its own limits: Cp and Cpk with their
// intervals, a histogram, the values beyond the limits; and the overview of every measurement by
// Cpk, lowest first. A measurement is named "test/name". Each answer is a few bounded questions
// in SQL: the day sums for the moments, one range of the measurements' index for the chart and
// the histogram; nothing reads a table whole.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testserver/dashboard/calibration_charts.h"
#include "testserver/dashboard/capability.h"
#include "testserver/dashboard/fleet.h"
#include "testserver/store.h"

namespace dashboard {

// The most points one chart shows: the latest of the span. Its moments and histogram are of them all.
constexpr size_t kMaxChartPoints = 2000;
constexpr int kHistogramBins = 24;
// The most values a baseline of days takes, the first of them.
constexpr size_t kMaxBaselineValues = 100000;

struct MeasurementCapability {
    std::string name;
    std::string unit;
    std::optional<double> low, high;  // the limits of the span's latest value
    Moments moments;
    double smallest = 0.0, largest = 0.0;
    int64_t beyond = 0;  // values outside the limits each was judged by
    Capability capability;
};

struct MeasurementChart {
    MeasurementCapability capability;
    Chart chart;       // its band the limits (an infinite side where there is none)
    size_t first = 0;  // the number of the chart's first point among the span's values, from 0
    HistogramBins bins;
    std::vector<int64_t> histogram;  // values of the span in each bin
};

// Spans are of whole UTC days (their bounds midnights), as the day sums are.

// Every measurement with values in the span, Cpk lowest first; those without one (no limit, no
// spread) after them by name.
bool MeasurementOverview(testserver::Store& store, const Span& span, std::vector<MeasurementCapability>* out,
                         std::string* error);

// One measurement over the span, its control limits from the baseline: the first
// `baseline.firstUnits` values of the span, or those within [from, to) (an open side: the
// span's), which need not lie in the span. *found is false when the span holds no value of it.
bool MeasurementChartOf(testserver::Store& store, const std::string& name, const Span& span, const Baseline& baseline,
                        MeasurementChart* out, bool* found, std::string* error);

nlohmann::json CapabilityJson(const MeasurementCapability& m);
// The chart as ChartJson gives a constant's, with its capability and histogram.
nlohmann::json MeasurementChartJson(const MeasurementChart& m);
// One line per point, with the chart's limits and the measurement's capability.
std::string MeasurementCsv(const MeasurementChart& m);

}  // namespace dashboard
