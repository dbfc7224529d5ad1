#include "testserver/aggregates.h"

#include <cstdio>

#include "src/module/run_status.h"
#include "testserver/raise.h"
#include "testserver/report_items.h"

namespace testserver {

namespace {

// 'a', 'b', ... of a list of words, for IN (...).
template <size_t N>
std::string Words(const std::string_view (&words)[N]) {
    std::string out;
    for (std::string_view w : words) out += (out.empty() ? "'" : ", '") + std::string(w) + "'";
    return out;
}

const std::string kNoAttempt = "(" + Words(run_status::kNoAttempt) + ")";
const std::string kPassed = "'" + std::string(run_status::kPassed) + "'";
// A test that ran and did not pass: the words of the schema's run_tests_not_passed index.
const std::string kTestNotPassed = "('Passed', 'Warning', 'Finding', 'not-run', 'interrupted')";

std::string Attempt(const std::string& r) {
    return "CASE WHEN " + r + ".status IN " + kNoAttempt + " THEN 0 ELSE 1 END";
}
std::string Passed(const std::string& r) { return "CASE WHEN " + r + ".status = " + kPassed + " THEN 1 ELSE 0 END"; }
std::string Day(const std::string& r) { return r + ".started_at / 86400"; }
const std::string kCell =
    "yield_cells.day = o.day AND yield_cells.step = o.step AND yield_cells.station = o.station AND "
    "yield_cells.fixture = o.fixture";

}  // namespace

std::vector<AggregateStatement> RunAggregateStatements(int64_t id, const UploadedRun& run) {
    const std::vector<std::string> self{std::to_string(id)};
    std::vector<AggregateStatement> out;
    if (run.startedAt && run.unit) {
        out.push_back(
            {"INSERT INTO yield_cells (day, step, station, fixture, runs, attempts, passed, first_attempts, "
             "first_passed) SELECT " +
                 Day("r") + ", r.step, r.station, COALESCE(r.fixture, ''), 1, " + Attempt("r") + ", " + Passed("r") +
                 ", 0, 0 FROM runs r WHERE r.id = $1 ON CONFLICT (day, step, station, fixture) DO UPDATE "
                 "SET runs = yield_cells.runs + excluded.runs, attempts = yield_cells.attempts + "
                 "excluded.attempts, passed = yield_cells.passed + excluded.passed",
             self});
        if (run_status::CountsAsAttempt(run.status)) {
            out.push_back({"INSERT INTO fail_cells (day, name, failures) SELECT " + Day("r") +
                               ", t.name, COUNT(*) FROM runs r JOIN run_tests t ON t.run = r.id WHERE r.id = $1 AND "
                               "t.status NOT IN " +
                               kTestNotPassed + " GROUP BY " + Day("r") +
                               ", t.name ON CONFLICT (day, name) DO UPDATE SET failures = fail_cells.failures + "
                               "excluded.failures",
                           self});
            // The unit's first attempt at the step so far, when this one came before it (a run
            // uploaded late): it is first no longer.
            out.push_back(
                {"UPDATE yield_cells SET first_attempts = first_attempts - 1, first_passed = first_passed - "
                 "o.passed FROM (SELECT " +
                     Day("p") + " AS day, p.step, p.station, COALESCE(p.fixture, '') AS fixture, " + Passed("p") +
                     " AS passed FROM runs n JOIN first_attempts f ON f.unit = n.unit AND f.step = n.step "
                     "JOIN runs p ON p.id = f.run WHERE n.id = $1 AND (n.started_at < f.started_at OR "
                     "(n.started_at = f.started_at AND n.id < f.run))) o WHERE " +
                     kCell,
                 self});
            out.push_back(
                {"INSERT INTO first_attempts (unit, step, run, started_at) SELECT r.unit, r.step, r.id, "
                 "r.started_at FROM runs r WHERE r.id = $1 ON CONFLICT (unit, step) DO UPDATE SET run = "
                 "excluded.run, started_at = excluded.started_at WHERE excluded.started_at < "
                 "first_attempts.started_at OR (excluded.started_at = first_attempts.started_at AND "
                 "excluded.run < first_attempts.run)",
                 self});
            out.push_back(
                {"UPDATE yield_cells SET first_attempts = first_attempts + 1, first_passed = first_passed + "
                 "o.passed FROM (SELECT " +
                     Day("r") + " AS day, r.step, r.station, COALESCE(r.fixture, '') AS fixture, " + Passed("r") +
                     " AS passed FROM runs r JOIN first_attempts f ON f.unit = r.unit AND f.step = r.step "
                     "AND f.run = r.id WHERE r.id = $1) o WHERE " +
                     kCell,
                 self});
        }
    } else if (run.startedAt) {
        out.push_back({"INSERT INTO unknown_runs (day, runs) SELECT " + Day("r") +
                           ", 1 FROM runs r WHERE r.id = $1 ON CONFLICT (day) DO UPDATE SET runs = unknown_runs.runs "
                           "+ 1",
                       self});
    }
    const std::string mark = "UPDATE allocations SET seen = 1 WHERE kind = $1 AND value = $2 AND seen = 0";
    for (const std::optional<uint64_t>& serial : {run.unit, run.serial == run.unit ? std::nullopt : run.serial})
        if (serial)
            out.push_back({mark, {KindName(AllocationKind::Serial), std::to_string(static_cast<int64_t>(*serial))}});
    if (run.mac)
        if (std::optional<uint64_t> mac = MacValue(*run.mac))
            out.push_back({mark, {KindName(AllocationKind::Mac), std::to_string(static_cast<int64_t>(*mac))}});
    return out;
}

std::vector<AggregateStatement> ReportAggregateStatements(const Report& report) {
    std::vector<AggregateStatement> out{
        {"UPDATE allocations SET seen = 1 WHERE kind = $1 AND value = $2 AND seen = 0",
         {KindName(AllocationKind::Serial), std::to_string(static_cast<int64_t>(report.serial))}}};
    if (!IsRunReport(report)) return out;
    const ReportTally tally = TallyReport(report);
    const std::string day = std::to_string(report.at / 86400);
    out.push_back(
        {"INSERT INTO report_cells (day, station, runs, passed, unreadable) VALUES ($1, $2, 1, $3, $4) ON "
         "CONFLICT (day, station) DO UPDATE SET runs = report_cells.runs + 1, passed = report_cells.passed + "
         "excluded.passed, unreadable = report_cells.unreadable + excluded.unreadable",
         {day, report.station, tally.passed ? "1" : "0", std::to_string(tally.unreadable)}});
    for (const auto& [test, count] : tally.failures)
        out.push_back(
            {"INSERT INTO report_fail_cells (day, test, failures) VALUES ($1, $2, $3) ON CONFLICT (day, "
             "test) DO UPDATE SET failures = report_fail_cells.failures + excluded.failures",
             {day, test, std::to_string(count)}});
    return out;
}

std::string SeenSql(const std::string& kind, const std::string& value, const std::string& macText) {
    return "CASE WHEN (" + kind + " = 'serial' AND (EXISTS (SELECT 1 FROM runs s WHERE s.unit = " + value +
           ") OR EXISTS (SELECT 1 FROM runs s WHERE s.serial = " + value +
           ") OR EXISTS (SELECT 1 FROM reports s WHERE s.serial = " + value + "))) OR (" + kind +
           " = 'mac' AND EXISTS (SELECT 1 FROM runs s WHERE s.mac = " + macText + ")) THEN 1 ELSE 0 END";
}

std::string MacTextSql(Dialect dialect, const std::string& value) {
    std::string out;
    for (int shift = 40; shift >= 0; shift -= 8) {
        const std::string byte = "((" + value + " >> " + std::to_string(shift) + ") & 255)";
        if (dialect == Dialect::Sqlite)
            out += std::string(out.empty() ? "" : " || '.' || ") + "printf('%02X', " + byte + ")";
        else out += std::string(out.empty() ? "" : " || '.' || ") + "upper(lpad(to_hex(" + byte + "), 2, '0'))";
    }
    return "(" + out + ")";
}

std::optional<uint64_t> MacValue(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    uint64_t value = 0;
    for (size_t k = 0; k < 17; ++k) {
        const char c = text[k];
        if (k % 3 == 2) {
            if (c != '.') return std::nullopt;
            continue;
        }
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return value;
}

std::string BuildAggregatesSql(Dialect dialect) {
    const std::string known = "r.unit IS NOT NULL AND r.started_at IS NOT NULL";
    return "DELETE FROM yield_cells;\nDELETE FROM unknown_runs;\nDELETE FROM fail_cells;\nDELETE FROM "
           "first_attempts;\n"
           // Each unit's first attempt at each step: none of its attempts at the step came before.
           "INSERT INTO first_attempts (unit, step, run, started_at) SELECT r.unit, r.step, r.id, r.started_at FROM "
           "runs r WHERE " +
           known + " AND r.status NOT IN " + kNoAttempt +
           " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.unit = r.unit AND p.step = r.step AND p.status NOT IN " +
           kNoAttempt +
           " AND (p.started_at < r.started_at OR (p.started_at = r.started_at AND p.id < r.id)));\n"
           "INSERT INTO yield_cells (day, step, station, fixture, runs, attempts, passed, first_attempts, "
           "first_passed) SELECT " +
           Day("r") + ", r.step, r.station, COALESCE(r.fixture, ''), COUNT(*), SUM(" + Attempt("r") + "), SUM(" +
           Passed("r") + "), COUNT(f.run), SUM(CASE WHEN f.run IS NULL THEN 0 ELSE " + Passed("r") +
           " END) FROM runs r LEFT JOIN first_attempts f ON f.unit = r.unit AND f.step = r.step AND f.run = r.id "
           "WHERE " +
           known + " GROUP BY " + Day("r") + ", r.step, r.station, COALESCE(r.fixture, '');\n" +
           "INSERT INTO unknown_runs (day, runs) SELECT " + Day("r") +
           ", COUNT(*) FROM runs r WHERE r.unit IS NULL AND r.started_at IS NOT NULL GROUP BY " + Day("r") + ";\n" +
           "INSERT INTO fail_cells (day, name, failures) SELECT " + Day("r") +
           ", t.name, COUNT(*) FROM runs r JOIN run_tests t ON t.run = r.id WHERE " + known + " AND r.status NOT IN " +
           kNoAttempt + " AND t.status NOT IN " + kTestNotPassed + " GROUP BY " + Day("r") + ", t.name;\n" +
           "UPDATE allocations SET seen = " +
           SeenSql("allocations.kind", "allocations.value", MacTextSql(dialect, "allocations.value")) + ";\n";
}

}  // namespace testserver
