#include "testserver/dashboard/fleet.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

#include "src/module/run_status.h"
#include "testserver/dashboard/yield.h"
#include "testserver/raise.h"

namespace dashboard {

namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// 'a', 'b', ... of a list of words, for IN (...).
template <size_t N>
std::string Words(const std::string_view (&words)[N]) {
    std::string out;
    for (std::string_view w : words) out += (out.empty() ? "'" : ", '") + std::string(w) + "'";
    return out;
}

const std::string kNoAttempt = Words(run_status::kNoAttempt);
const std::string kPassed = "'" + std::string(run_status::kPassed) + "'";
// A test that ran and did not pass; the same words as the schema's run_tests_not_passed index,
// in the same order, so that both stores read it.
const std::string kTestNotPassed = "'Passed', 'Warning', 'Finding', 'not-run', 'interrupted'";

int64_t Integer(const std::optional<std::string>& cell) { return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0; }
std::string TextOf(const std::optional<std::string>& cell) { return cell.value_or(""); }
json Nullable(const std::optional<std::string>& cell) { return cell ? json(*cell) : json(nullptr); }
json TimeOf(const std::optional<std::string>& cell) { return cell ? json(Integer(cell)) : json(nullptr); }

std::vector<std::string> SpanParams(const Span& span) { return {std::to_string(span.from), std::to_string(span.to)}; }

std::string Kind(testserver::AllocationKind kind) { return std::string("'") + testserver::KindName(kind) + "'"; }

double Percent(int64_t part, int64_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The MAC address of an allocation's value as a record writes it ("90.2E.87.00.20.01").
std::string MacTextSql(testserver::Dialect dialect, const std::string& value) {
    std::string out;
    for (int shift = 40; shift >= 0; shift -= 8) {
        const std::string byte = "((" + value + " >> " + std::to_string(shift) + ") & 255)";
        if (dialect == testserver::Dialect::Sqlite)
            out += std::string(out.empty() ? "" : " || '.' || ") + "printf('%02X', " + byte + ")";
        else out += std::string(out.empty() ? "" : " || '.' || ") + "upper(lpad(to_hex(" + byte + "), 2, '0'))";
    }
    return "(" + out + ")";
}

}  // namespace

bool FleetYield(testserver::Store& store, const Span& span, json* out, std::string* error) {
    // A unit's earlier attempt at the step: the index runs_by_unit_step answers it.
    const std::string earlier =
        "EXISTS (SELECT 1 FROM runs p WHERE p.unit = r.unit AND p.step = r.step AND p.status "
        "NOT IN (" +
        kNoAttempt + ") AND (p.started_at < r.started_at OR (p.started_at = r.started_at AND p.id < r.id)))";
    const std::string sql =
        "SELECT day, step, station, fixture, COUNT(*), SUM(attempt), SUM(passed), SUM(attempt * first), "
        "SUM(passed * first) FROM (SELECT r.started_at / 86400 AS day, r.step, r.station, COALESCE(r.fixture, '') AS "
        "fixture, CASE WHEN r.status IN (" +
        kNoAttempt + ") THEN 0 ELSE 1 END AS attempt, CASE WHEN r.status = " + kPassed +
        " THEN 1 ELSE 0 END AS passed, CASE WHEN r.status IN (" + kNoAttempt + ") OR " + earlier +
        " THEN 0 ELSE 1 END AS first FROM runs r WHERE r.started_at >= $1 AND r.started_at < $2 AND r.unit IS NOT "
        "NULL) d GROUP BY day, step, station, fixture ORDER BY day, step, station, fixture";
    Rows rows, latest;
    if (!store.Query(sql, SpanParams(span), &rows, error) ||
        !store.Query("SELECT run_id, station, fixture, step, status, started_at, COUNT(*) OVER () FROM runs WHERE "
                     "started_at >= $1 AND "
                     "started_at < $2 AND unit IS NULL ORDER BY started_at DESC, id DESC LIMIT " +
                         std::to_string(kListLimit),
                     SpanParams(span), &latest, error))
        return false;
    struct Counts {
        int64_t runs = 0, attempts = 0, passed = 0, firstAttempts = 0, firstPassed = 0;
    };
    auto countsJson = [](const Counts& c) {
        return json{{"runs", c.runs},
                    {"attempts", c.attempts},
                    {"passed", c.passed},
                    {"firstAttempts", c.firstAttempts},
                    {"firstPassed", c.firstPassed},
                    {"firstPassYield", Percent(c.firstPassed, c.firstAttempts)}};
    };
    std::map<std::string, Counts> steps;
    Counts all;
    json list = json::array();
    for (const auto& row : rows) {
        Counts c{Integer(row[4]), Integer(row[5]), Integer(row[6]), Integer(row[7]), Integer(row[8])};
        for (Counts* sum : {&steps[TextOf(row[1])], &all}) {
            sum->runs += c.runs;
            sum->attempts += c.attempts;
            sum->passed += c.passed;
            sum->firstAttempts += c.firstAttempts;
            sum->firstPassed += c.firstPassed;
        }
        json line = countsJson(c);
        line["day"] = UtcDay(Integer(row[0]) * 86400);
        line["step"] = TextOf(row[1]);
        line["station"] = TextOf(row[2]);
        line["fixture"] = TextOf(row[3]);
        list.push_back(std::move(line));
    }
    json perStep = json::array();
    for (const auto& [step, c] : steps) {
        json line = countsJson(c);
        line["step"] = step;
        perStep.push_back(std::move(line));
    }
    json runs = json::array();
    for (const auto& row : latest)
        runs.push_back({{"runId", TextOf(row[0])},
                        {"station", TextOf(row[1])},
                        {"fixture", Nullable(row[2])},
                        {"step", TextOf(row[3])},
                        {"status", TextOf(row[4])},
                        {"startedAt", TimeOf(row[5])}});
    *out = {{"from", UtcDay(span.from)},
            {"to", UtcDay(span.to - 1)},
            {"total", countsJson(all)},
            {"steps", perStep},
            {"rows", list},
            {"unidentified", {{"count", latest.empty() ? 0 : Integer(latest[0][6])}, {"runs", runs}}}};
    return true;
}

bool FleetPareto(testserver::Store& store, const Span& span, json* out, std::string* error) {
    // A day's runs from runs_by_day, each run's failures from run_tests_not_passed (SQLite is told;
    // PostgreSQL's planner finds it by itself), never every test of each run.
    const std::string tests = store.SqlDialect() == testserver::Dialect::Sqlite
                                  ? "run_tests t INDEXED BY run_tests_not_passed"
                                  : "run_tests t";
    const std::string sql =
        "SELECT t.name, COUNT(*) FROM runs r JOIN " + tests + " ON t.run = r.id WHERE t.status NOT IN (" +
        kTestNotPassed + ") AND r.started_at >= $1 AND r.started_at < $2 AND r.unit IS NOT NULL AND r.status NOT IN (" +
        kNoAttempt + ") GROUP BY t.name ORDER BY COUNT(*) DESC, t.name";
    Rows rows;
    if (!store.Query(sql, SpanParams(span), &rows, error)) return false;
    int64_t total = 0;
    for (const auto& row : rows) total += Integer(row[1]);
    json list = json::array();
    int64_t running = 0;
    for (const auto& row : rows) {
        running += Integer(row[1]);
        list.push_back(
            {{"test", TextOf(row[0])}, {"count", Integer(row[1])}, {"cumulativePercent", Percent(running, total)}});
    }
    *out = {{"from", UtcDay(span.from)}, {"to", UtcDay(span.to - 1)}, {"failures", total}, {"pareto", list}};
    return true;
}

bool LostUnits(testserver::Store& store, const Span& span, json* out, std::string* error) {
    const std::string serials = std::string("FROM allocations a WHERE a.kind = ") +
                                Kind(testserver::AllocationKind::Serial) +
                                " AND a.at >= $1 AND a.at < $2 AND NOT EXISTS "
                                "(SELECT 1 FROM runs r WHERE r.unit = a.value) AND NOT EXISTS (SELECT 1 FROM runs r "
                                "WHERE r.serial = a.value) AND NOT EXISTS (SELECT 1 FROM reports p WHERE p.serial = "
                                "a.value)";
    const std::string macs = std::string("FROM allocations a WHERE a.kind = ") + Kind(testserver::AllocationKind::Mac) +
                             " AND a.at >= $1 AND a.at < $2 AND NOT EXISTS "
                             "(SELECT 1 FROM runs r WHERE r.mac = " +
                             MacTextSql(store.SqlDialect(), "a.value") + ")";
    // The count over every row found, beside the first of them.
    const std::string limit = " ORDER BY a.at, a.value LIMIT " + std::to_string(kListLimit);
    Rows serialList, macList;
    if (!store.Query("SELECT a.value, a.station, a.at, COUNT(*) OVER () " + serials + limit, SpanParams(span),
                     &serialList, error) ||
        !store.Query("SELECT a.value, a.station, a.at, COUNT(*) OVER () " + macs + limit, SpanParams(span), &macList,
                     error))
        return false;
    auto countOf = [](const Rows& rows) { return rows.empty() ? 0 : Integer(rows[0][3]); };
    auto listOf = [](const Rows& rows, bool mac) {
        json list = json::array();
        for (const auto& row : rows) {
            const uint64_t value = static_cast<uint64_t>(Integer(row[0]));
            list.push_back({{"value", mac ? testserver::MacText(value) : std::to_string(value)},
                            {"station", TextOf(row[1])},
                            {"at", Integer(row[2])}});
        }
        return list;
    };
    *out = {{"from", UtcDay(span.from)},
            {"to", UtcDay(span.to - 1)},
            {"serials", {{"count", countOf(serialList)}, {"values", listOf(serialList, false)}}},
            {"macs", {{"count", countOf(macList)}, {"values", listOf(macList, true)}}}};
    return true;
}

bool UnitRuns(testserver::Store& store, uint64_t serial, json* out, std::string* error) {
    const std::vector<std::string> params{std::to_string(static_cast<int64_t>(serial))};
    Rows runs, tests;
    if (!store.Query("SELECT id, run_id, station, fixture, operator, step, status, started_at, ended_at, mac, record "
                     "FROM runs WHERE unit = $1 OR serial = $1 ORDER BY started_at, id",
                     params, &runs, error) ||
        !store.Query("SELECT run, name, status, result, duration FROM run_tests WHERE run IN (SELECT id FROM runs "
                     "WHERE unit = $1 OR serial = $1) ORDER BY run, position",
                     params, &tests, error))
        return false;
    std::map<int64_t, json> testsOf;
    for (const auto& row : tests)
        testsOf[Integer(row[0])].push_back(
            {{"name", TextOf(row[1])},
             {"status", TextOf(row[2])},
             {"result", TextOf(row[3])},
             {"duration", row[4] ? json(std::strtod(row[4]->c_str(), nullptr)) : json(nullptr)}});
    json list = json::array();
    json macs = json::array();
    for (const auto& row : runs) {
        json record = json::parse(TextOf(row[10]), nullptr, false);
        list.push_back({{"runId", TextOf(row[1])},
                        {"station", TextOf(row[2])},
                        {"fixture", Nullable(row[3])},
                        {"operator", Nullable(row[4])},
                        {"step", TextOf(row[5])},
                        {"status", TextOf(row[6])},
                        {"startedAt", TimeOf(row[7])},
                        {"endedAt", TimeOf(row[8])},
                        {"mac", Nullable(row[9])},
                        {"tests", testsOf.count(Integer(row[0])) ? testsOf[Integer(row[0])] : json::array()},
                        {"record", record.is_discarded() ? json(TextOf(row[10])) : record}});
        if (row[9] && std::find(macs.begin(), macs.end(), json(*row[9])) == macs.end()) macs.push_back(*row[9]);
    }
    *out = {{"runs", list}, {"macs", macs}};
    return true;
}

bool UnitAllocations(testserver::Store& store, uint64_t serial, std::vector<testserver::Allocation>* out,
                     std::string* error) {
    out->clear();
    const std::string serialKind = Kind(testserver::AllocationKind::Serial);
    Rows given;
    if (!store.Query("SELECT value, station, peer, at FROM allocations WHERE kind = " + serialKind + " AND value = $1",
                     {std::to_string(static_cast<int64_t>(serial))}, &given, error))
        return false;
    for (const auto& row : given) {
        const testserver::Allocation s{testserver::AllocationKind::Serial, serial, TextOf(row[1]), TextOf(row[2]),
                                       Integer(row[3])};
        out->push_back(s);
        const std::vector<std::string> params{std::to_string(static_cast<int64_t>(serial)), s.station, s.peer,
                                              std::to_string(s.at), std::to_string(s.at + 86400)};
        Rows macs;
        if (!store.Query("SELECT value, at FROM allocations m WHERE m.kind = " + Kind(testserver::AllocationKind::Mac) +
                             " AND m.station = $2 AND m.peer = $3 AND m.at >= $4 AND m.at < $5 AND NOT EXISTS (SELECT "
                             "1 FROM allocations n WHERE n.kind = " +
                             serialKind +
                             " AND n.value > $1 AND n.station = $2 AND n.peer = $3 AND n.at >= $4 AND n.at <= m.at) "
                             "ORDER BY m.at, m.value",
                         params, &macs, error))
            return false;
        for (const auto& m : macs)
            out->push_back({testserver::AllocationKind::Mac, static_cast<uint64_t>(Integer(m[0])), s.station, s.peer,
                            Integer(m[1])});
    }
    return true;
}

}  // namespace dashboard
