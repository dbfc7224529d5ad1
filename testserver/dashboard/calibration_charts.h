// One individuals chart per calibration constant the stations report: the named values of the
// "cal" reports across units in time order, control limits from a baseline, the run rules'
// flags, and the constant's tolerance band from the module's own calibration table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/calibration/cal_constants.h"
#include "testserver/dashboard/control_chart.h"
#include "testserver/store.h"

namespace dashboard {

// The points the limits come from: the first `firstUnits` points, or those reported within
// [from, to) (seconds since the epoch, UTC) when a range is given.
struct Baseline {
    size_t firstUnits = 25;
    std::optional<int64_t> from;
    std::optional<int64_t> to;
};

struct ChartPoint {
    int64_t report = 0;
    uint64_t serial = 0;
    int64_t at = 0;
    std::string station;
    double value = 0.0;
    bool inBaseline = false;
    bool inTolerance = true;  // within the band (always, for a constant the table lacks)
    uint32_t flags = 0;       // RunRule bits
};

struct Chart {
    std::string name;
    int32_t row = -1;  // of the calibration table; -1 when it has no such name
    double nominal = 0.0;
    std::optional<CalBand> band;
    ControlLimits limits;
    std::vector<ChartPoint> points;  // not-a-number values left out
    size_t skipped = 0;              // those left out (HR constants of units that are not Pro)
    double resolution = 0.0;         // the step the values arrive in
    bool coarse = false;             // steps wider than sigma: no run rules applied
    size_t flagged = 0;              // points with any flag
    size_t outOfTolerance = 0;
};

// Charts of every constant found, in the table's order, then others by first appearance.
std::vector<Chart> CalibrationCharts(const std::vector<testserver::Report>& reports, const Baseline& baseline);

// Sets the chart's limits (from its baseline, wherever that came from) and, with them, the
// resolution, the run rules' flags of every point and which points lie outside the band.
void ApplyLimits(Chart* chart, const ControlLimits& limits);

// The names of the rules a point's flags hold, joined by ", ".
std::string FlagNames(uint32_t flags);

}  // namespace dashboard
