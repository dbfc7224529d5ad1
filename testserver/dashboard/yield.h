// Yield of the runs the server heard about and the Pareto of their failures. A station reports
// a run only when it reaches its last test ("Report Test Results"): a run that stopped earlier
// never reaches the server, and the M5 suite never talks to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testserver/store.h"

namespace dashboard {

// One item of a test report as the station host writes it: "NAME STATUS [TEXT]", where STATUS is
// Passed, Warning, Finding, Failed or NotRun.
struct TestItem {
    std::string test;
    std::string status;
    std::string text;
};
// False when the line has no status word after a name.
bool ParseTestItem(const std::string& line, TestItem* out);

// True for the reports that stand for a run: "test" (a station with a jig) and "qtest".
bool IsRunReport(const testserver::Report& report);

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

}  // namespace dashboard
