#include "testserver/dashboard/yield.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "platform/clock.h"
#include "src/module/run_status.h"

namespace dashboard {

bool ParseTestItem(const std::string& line, TestItem* out) {
    // A test's name may hold blanks, so the status is the first word (after the first) that is one.
    size_t start = line.find(' ');
    while (start != std::string::npos) {
        size_t end = line.find(' ', start + 1);
        std::string word = line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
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

bool IsRunReport(const testserver::Report& report) { return report.kind == "test" || report.kind == "qtest"; }

std::string UtcDay(int64_t at) { return platform::UtcTimeText(static_cast<std::time_t>(at), "%Y-%m-%d"); }

YieldSummary Yield(const std::vector<testserver::Report>& reports) {
    YieldSummary summary;
    std::map<std::pair<std::string, std::string>, YieldRow> rows;
    std::map<std::string, int> failures;
    for (const testserver::Report& r : reports) {
        if (!IsRunReport(r)) continue;
        bool passed = true;
        for (const testserver::ReportItem& item : r.items) {
            TestItem t;
            if (!ParseTestItem(item.text, &t)) {
                ++summary.unreadableItems;
                continue;
            }
            if (t.status == run_status::kTestPassed) continue;
            passed = false;
            ++failures[t.test];
        }
        YieldRow& row = rows[{UtcDay(r.at), r.station}];
        row.day = UtcDay(r.at);
        row.station = r.station;
        ++row.runs;
        ++summary.runs;
        if (passed) {
            ++row.passed;
            ++summary.passed;
        }
    }
    for (auto& [key, row] : rows) summary.rows.push_back(row);
    for (auto& [test, count] : failures) summary.pareto.push_back({test, count});
    std::stable_sort(summary.pareto.begin(), summary.pareto.end(),
                     [](const ParetoRow& a, const ParetoRow& b) { return a.count > b.count; });
    return summary;
}

}  // namespace dashboard
