/*
 * Splits the text of run report items into test, status and remark, and counts the outcomes of a
 * whole report from those parts.
 */
#include "testserver/report_items.h"

#include "src/module/run_status.h"

namespace testserver {

bool ParseTestItem(const std::string& line, TestItem* out) {
    // A test's name may hold blanks, so the status is the first word (after the first) that is one.
    size_t start = line.find(' ');
    while (start != std::string::npos) {
        size_t end = line.find(' ', start + 1);
        std::string word = line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        // The first status word wins: "Supply 5 V Passed 5.01" gives test "Supply 5 V" and text
        // "5.01", and later status words stay in the text.
        if (run_status::IsTestStatus(word)) {
            out->test = line.substr(0, start);
            out->status = word;
            out->text = end == std::string::npos ? "" : line.substr(end + 1);
            return true;
        }
        start = end;
    }
    return false;
}

bool IsRunReport(const Report& report) { return report.kind == "test" || report.kind == "qtest"; }

ReportTally TallyReport(const Report& report) {
    ReportTally tally;
    for (const ReportItem& item : report.items) {
        TestItem t;
        if (!ParseTestItem(item.text, &t)) {
            ++tally.unreadable;
            continue;
        }
        // Warning, Finding and NotRun count as failures too. "A Passed", "B Failed", "B Warning"
        // give passed false and B counted twice; a report without items stays passed.
        if (t.status == run_status::kTestPassed) continue;
        tally.passed = false;
        ++tally.failures[t.test];
    }
    return tally;
}

}  // namespace testserver
