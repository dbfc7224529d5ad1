// What the dashboard serves, as JSON for its pages and CSV for a spreadsheet: yield and Pareto,
// the calibration charts, and one unit's history. Serials travel as decimal text (64 bits do not
// fit a script's numbers).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testserver/dashboard/calibration_charts.h"
#include "testserver/dashboard/yield.h"

namespace dashboard {

nlohmann::json YieldJson(const YieldSummary& summary);
std::string YieldCsv(const YieldSummary& summary);
std::string ParetoCsv(const YieldSummary& summary);

// Without points: what the overview lists (limits, counts, the first flagged unit).
nlohmann::json ChartSummaryJson(const Chart& chart);
// With every point.
nlohmann::json ChartJson(const Chart& chart);
// One line per point of every chart given.
std::string ChartsCsv(const std::vector<Chart>& charts);

nlohmann::json UnitJson(uint64_t serial, const std::vector<testserver::Allocation>& allocations,
                        const std::vector<testserver::Report>& reports);
// One line per item of every report of the unit.
std::string UnitCsv(uint64_t serial, const std::vector<testserver::Report>& reports);

// A CSV field: quoted when it holds a comma, quote or line end; a leading = + - @ is kept from
// being read as a formula by a spreadsheet.
std::string CsvField(const std::string& text);

}  // namespace dashboard
