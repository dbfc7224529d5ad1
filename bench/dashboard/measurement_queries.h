// The measurements of the dashboard benchmark's generated runs, and the questions the dashboard
// asks of them: one measurement's chart with its capability and histogram, and the overview of
// every measurement by Cpk.
//
// How a run's measurements are drawn (seeded by the run's number, apart from the generator's
// own draws, so the runs are those it always made): every test that ran judges three values,
// "Test k/m1" .. "Test k/m3", normal about 10 with sigma 0.5 (m1 and m2 between the limits 7 and
// 13, m3 below a high limit of 12 only); the value of a test that failed lies beyond its high
// limit. At 30-40 tests a run, about 100 rows a run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/store.h"

namespace bench_measurements {

// Adds the measurements to the tests of the run's record and to the run.
void Measure(int64_t runNumber, nlohmann::json* tests, testserver::UploadedRun* run);

// Makes the measurements' rows of a database filled past the store, from its runs' records, with
// the SQL of the schema's step (MeasurementRowsSql), and analyses them.
bool FillMeasurements(const std::string& location, std::string* error);

// "Test 1/m1" over the last 30 days before `end`: the chart, capability and histogram.
bool ChartOfOne(testserver::Store& store, int64_t end, nlohmann::json* out, std::string* error);
// Every measurement over the last 30 days before `end`, by Cpk.
bool Overview(testserver::Store& store, int64_t end, nlohmann::json* out, std::string* error);

}  // namespace bench_measurements
