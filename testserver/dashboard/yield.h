// Yield of the runs the server heard about and the Pareto of their failures. A station reports
// a run only when it reaches its last test ("Report Test Results"): a run that stopped earlier
// never reaches the server, and the M5 suite never talks to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testserver/report_items.h"
#include "testserver/store.h"

namespace dashboard {

using testserver::IsRunReport;
using testserver::ParseTestItem;
using testserver::TestItem;

// "YYYY-MM-DD" of a time in seconds since the epoch, UTC.
std::string UtcDay(int64_t at);

struct YieldRow {
    std::string day;
    std::string station;
    int runs = 0;
    int passed = 0;  // every readable item Passed
};

struct ParetoRow {
    std::string test;
    int count = 0;  // items of this test that did not pass
};

struct YieldSummary {
    std::vector<YieldRow> rows;     // by day, then station
    std::vector<ParetoRow> pareto;  // most failures first, then by name
    int runs = 0;
    int passed = 0;
    int unreadableItems = 0;  // items of no known form, left out of both
};

YieldSummary Yield(const std::vector<testserver::Report>& reports);

// The same summary from the aggregates the store keeps of the reports as they arrive: a few rows
// a day and station, never the reports themselves.
bool ReportYield(testserver::Store& store, YieldSummary* out, std::string* error);

}  // namespace dashboard
