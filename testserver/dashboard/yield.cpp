/*
 * Builds the same yield summary in two ways: by tallying reports held in memory, or from cells the
 * database has already summed. Both gather rows by day and station and failures by test in ordered
 * maps, then share one last step that puts them in order.
 */
#include "testserver/dashboard/yield.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include "platform/clock.h"
#include "src/module/run_status.h"

namespace dashboard {

std::string UtcDay(int64_t at) { return platform::UtcTimeText(static_cast<std::time_t>(at), "%Y-%m-%d"); }

namespace {

// Rows by day, then station; the Pareto most failures first, then by name.
void Finish(const std::map<std::pair<std::string, std::string>, YieldRow>& rows,
            const std::map<std::string, int>& failures, YieldSummary* summary) {
    // The map's key order is also the date order, because the day is text as year, month, day.
    for (auto& [key, row] : rows) summary->rows.push_back(row);
    for (auto& [test, count] : failures) summary->pareto.push_back({test, count});
    // Stability keeps the map's name order among equal counts: A 2, B 5, C 2 becomes B, A, C.
    std::stable_sort(summary->pareto.begin(), summary->pareto.end(),
                     [](const ParetoRow& a, const ParetoRow& b) { return a.count > b.count; });
}

}  // namespace

YieldSummary Yield(const std::vector<testserver::Report>& reports) {
    YieldSummary summary;
    std::map<std::pair<std::string, std::string>, YieldRow> rows;
    std::map<std::string, int> failures;
    for (const testserver::Report& r : reports) {
        // Reports that are not of a run count nowhere, not even among the unreadable items.
        if (!IsRunReport(r)) continue;
        const testserver::ReportTally tally = testserver::TallyReport(r);
        const bool passed = tally.passed;
        summary.unreadableItems += tally.unreadable;
        for (const auto& [test, count] : tally.failures) failures[test] += count;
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
    Finish(rows, failures, &summary);
    return summary;
}

// The summary is replaced only once both queries have succeeded, so a failure leaves the caller's
// as it was.
bool ReportYield(testserver::Store& store, YieldSummary* out, std::string* error) {
    std::vector<std::vector<std::optional<std::string>>> cells, tests;
    if (!store.Query("SELECT day, station, runs, passed, unreadable FROM report_cells", {}, &cells, error) ||
        !store.Query("SELECT test, SUM(failures) FROM report_fail_cells GROUP BY test", {}, &tests, error))
        return false;
    auto number = [](const std::optional<std::string>& cell) {
        return cell ? static_cast<int>(std::strtoll(cell->c_str(), nullptr, 10)) : 0;
    };
    *out = YieldSummary{};
    std::map<std::pair<std::string, std::string>, YieldRow> rows;
    std::map<std::string, int> failures;
    for (const auto& c : cells) {
        // The day is a count since the epoch: 19000 becomes 1641600000 seconds, 2022-01-08. The
        // 64-bit factor keeps days from 24856 on from overflowing an int.
        const std::string day = UtcDay(number(c[0]) * int64_t{86400});
        YieldRow& row = rows[{day, c[1].value_or("")}];
        row.day = day;
        row.station = c[1].value_or("");
        // Added, not assigned, so cells that share a key are summed.
        row.runs += number(c[2]);
        row.passed += number(c[3]);
        out->runs += number(c[2]);
        out->passed += number(c[3]);
        out->unreadableItems += number(c[4]);
    }
    for (const auto& t : tests) failures[t[0].value_or("")] += number(t[1]);
    Finish(rows, failures, out);
    return true;
}

}  // namespace dashboard
