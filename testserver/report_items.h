// What a run's report says item by item: the line protocol's "test" and "qtest" reports stand for
// a run, each item "NAME STATUS [TEXT]". Read alike by the store, which counts each report into
// the aggregates as it is stored, and by the dashboard.
#pragma once

#include <map>
#include <string>

#include "testserver/store.h"

namespace testserver {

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
bool IsRunReport(const Report& report);

// A run report counted: passed when every readable item Passed; the items that did not, by test;
// the items of no known form, left out of both.
struct ReportTally {
    bool passed = true;
    int unreadable = 0;
    std::map<std::string, int> failures;
};
ReportTally TallyReport(const Report& report);

}  // namespace testserver
