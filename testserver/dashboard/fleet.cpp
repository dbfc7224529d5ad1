/*
 * Answers the fleet pages' questions in SQL and shapes the rows into JSON, or into allocations for
 * a unit. Yield and Pareto read per-day aggregate tables, while lost units and a single unit's
 * history read the allocation and run tables themselves. Cells arrive as optional text, and the
 * small helpers at the top decide whether a NULL becomes zero, an empty text or a JSON null. Each
 * function returns false as soon as a query fails, handing the caller's error pointer to the
 * store. Nothing here takes a lock, so guarding a shared store is up to the caller.
 */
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

// A NULL becomes 0. That suits SUM over no rows, but where 0 and absent must differ, use TimeOf or
// Nullable.
int64_t Integer(const std::optional<std::string>& cell) { return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0; }
std::string TextOf(const std::optional<std::string>& cell) { return cell.value_or(""); }
json Nullable(const std::optional<std::string>& cell) { return cell ? json(*cell) : json(nullptr); }
json TimeOf(const std::optional<std::string>& cell) { return cell ? json(Integer(cell)) : json(nullptr); }

// Start inclusive, end exclusive, in seconds: the order the queries expect as $1 and $2.
std::vector<std::string> SpanParams(const Span& span) { return {std::to_string(span.from), std::to_string(span.to)}; }

// Puts the name into the SQL text between quotes without escaping, so it is for the names of the
// kinds only. Values that come with a request or from a row are passed as parameters.
std::string Kind(testserver::AllocationKind kind) { return std::string("'") + testserver::KindName(kind) + "'"; }

// An empty whole gives 0 instead of a division by zero, so a step without first attempts shows a
// yield of 0.
double Percent(int64_t part, int64_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The UTC days of a span, as the aggregates key them: those whose midnight lies in it.
std::vector<std::string> DayParams(const Span& span) {
    // Rounds up to the next midnight. A span from 86400 to 172800 gives days 1 and 2, and with
    // "day < $2" only day 1 is read; a start of 86401 would already skip to day 2.
    auto day = [](int64_t at) { return std::to_string((at + 86399) / 86400); };
    return {day(span.from), day(span.to)};
}

}  // namespace

// All three queries run before anything is built, and *out is assigned only at the end, so a
// failure leaves it as it was. The aggregates go by whole days but the list of unidentified runs
// by seconds, so the two cover the same stretch only when the span begins and ends at midnight.
bool FleetYield(testserver::Store& store, const Span& span, json* out, std::string* error) {
    // The day's cells, each run counted into them as it was stored (testserver/aggregates.h).
    Rows rows, unknown, latest;
    // INDEXED BY is SQLite's own syntax, hence the plain table name for other dialects. SQLite
    // refuses the statement if it cannot use the named index, so a change to the WHERE below has
    // to keep fitting it.
    const std::string unidentified =
        store.SqlDialect() == testserver::Dialect::Sqlite ? "runs INDEXED BY runs_unidentified" : "runs";
    if (!store.Query("SELECT day, step, station, fixture, runs, attempts, passed, first_attempts, first_passed FROM "
                     "yield_cells WHERE day >= $1 AND day < $2 ORDER BY day, step, station, fixture",
                     DayParams(span), &rows, error) ||
        !store.Query("SELECT SUM(runs) FROM unknown_runs WHERE day >= $1 AND day < $2", DayParams(span), &unknown,
                     error) ||
        !store.Query("SELECT run_id, station, fixture, step, status, started_at FROM " + unidentified +
                         " WHERE started_at >= $1 AND started_at < $2 AND unit IS NULL ORDER BY started_at DESC, id "
                         "DESC LIMIT " +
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
    int64_t dayNumber = 0;  // the rows come by day: each day's text made once
    std::string dayText;
    for (const auto& row : rows) {
        // The columns are taken by position: 4 to 8 of the SELECT must match the order of the
        // fields in Counts.
        Counts c{Integer(row[4]), Integer(row[5]), Integer(row[6]), Integer(row[7]), Integer(row[8])};
        // Each cell is added to its step's sum and to the grand total. Yields are then worked out
        // from the summed counts, not averaged: 9 of 10 and 1 of 2 make 10 of 12, or 83.3 percent.
        for (Counts* sum : {&steps[TextOf(row[1])], &all}) {
            sum->runs += c.runs;
            sum->attempts += c.attempts;
            sum->passed += c.passed;
            sum->firstAttempts += c.firstAttempts;
            sum->firstPassed += c.firstPassed;
        }
        json line = countsJson(c);
        // The empty check covers day 0, which equals the starting dayNumber and would otherwise
        // get no text. The assignment inside the call remembers the day for the rows that follow.
        if (Integer(row[0]) != dayNumber || dayText.empty()) dayText = UtcDay((dayNumber = Integer(row[0])) * 86400);
        line["day"] = dayText;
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
    // Holds at most kListLimit runs, newest first, while the count beside it comes from
    // unknown_runs and has no such limit; it can be larger than the list is long.
    json runs = json::array();
    for (const auto& row : latest)
        runs.push_back({{"runId", TextOf(row[0])},
                        {"station", TextOf(row[1])},
                        {"fixture", Nullable(row[2])},
                        {"step", TextOf(row[3])},
                        {"status", TextOf(row[4])},
                        {"startedAt", TimeOf(row[5])}});
    // The lists moved in, not copied: a month's rows are a few thousand.
    *out = {{"from", UtcDay(span.from)},
            {"to", UtcDay(span.to - 1)},
            {"total", countsJson(all)},
            {"unidentified", {{"count", unknown.empty() ? 0 : Integer(unknown[0][0])}}}};
    (*out)["steps"] = std::move(perStep);
    (*out)["rows"] = std::move(list);
    (*out)["unidentified"]["runs"] = std::move(runs);
    return true;
}

bool FleetPareto(testserver::Store& store, const Span& span, json* out, std::string* error) {
    Rows rows;
    // Equal counts are ordered by name, so the same data gives the same order each time. The
    // cumulative shares below rely on the rows coming largest first.
    if (!store.Query("SELECT name, SUM(failures) FROM fail_cells WHERE day >= $1 AND day < $2 GROUP BY name ORDER BY "
                     "SUM(failures) DESC, name",
                     DayParams(span), &rows, error))
        return false;
    int64_t total = 0;
    for (const auto& row : rows) total += Integer(row[1]);
    json list = json::array();
    int64_t running = 0;
    for (const auto& row : rows) {
        running += Integer(row[1]);
        list.push_back(
            {{"test", TextOf(row[0])}, {"count", Integer(row[1])}, {"cumulativePercent", Percent(running, total)}});
    }
    *out = {{"from", UtcDay(span.from)}, {"to", UtcDay(span.to - 1)}, {"failures", total}};
    (*out)["pareto"] = std::move(list);
    return true;
}

bool LostUnits(testserver::Store& store, const Span& span, json* out, std::string* error) {
    // The values no run nor report carried yet, through their own index (allocations_unseen);
    // the count over every row found, beside the first of them.
    auto unseen = [&](testserver::AllocationKind kind, Rows* rows) {
        // The window count is taken before LIMIT cuts the rows: with five matches and a limit of
        // two, both rows carry 5. That is why countOf can read it from the first row, and must
        // answer 0 when there is none.
        return store.Query("SELECT value, station, at, COUNT(*) OVER () FROM allocations WHERE kind = " + Kind(kind) +
                               " AND seen = 0 AND at >= $1 AND at < $2 ORDER BY at, value LIMIT " +
                               std::to_string(kListLimit),
                           SpanParams(span), rows, error);
    };
    Rows serialList, macList;
    if (!unseen(testserver::AllocationKind::Serial, &serialList) || !unseen(testserver::AllocationKind::Mac, &macList))
        return false;
    auto countOf = [](const Rows& rows) { return rows.empty() ? 0 : Integer(rows[0][3]); };
    auto listOf = [](const Rows& rows, bool mac) {
        json list = json::array();
        for (const auto& row : rows) {
            // The database holds values as signed 64-bit integers, so one from 2^63 up reads as
            // negative; the cast restores it, -1 becoming 18446744073709551615.
            const uint64_t value = static_cast<uint64_t>(Integer(row[0]));
            list.push_back({{"value", mac ? testserver::MacText(value) : std::to_string(value)},
                            {"station", TextOf(row[1])},
                            {"at", Integer(row[2])}});
        }
        return list;
    };
    *out = {{"from", UtcDay(span.from)},
            {"to", UtcDay(span.to - 1)},
            {"serials", {{"count", countOf(serialList)}}},
            {"macs", {{"count", countOf(macList)}}}};
    (*out)["serials"]["values"] = listOf(serialList, false);
    (*out)["macs"]["values"] = listOf(macList, true);
    return true;
}

// A run belongs to the unit if either its unit or its serial column matches. Both queries use the
// same condition; change it in one and tests would go missing or be fetched for runs that are not
// listed.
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
    // Tests are grouped by the run's row id, not its run_id text. The first push_back turns the
    // new null entry into an array, and the rows' ORDER BY keeps each run's tests in position
    // order.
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
        // Parsing without exceptions yields a discarded value for bad JSON. The stored text then
        // goes out as a plain string, so one unreadable record does not cost the whole history.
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
        // Keeps each MAC once, in the order of the runs that first carried it.
        if (row[9] && std::find(macs.begin(), macs.end(), json(*row[9])) == macs.end()) macs.push_back(*row[9]);
    }
    *out = {{"runs", list}, {"macs", macs}};
    return true;
}

// Lists the serial's allocation followed by the MACs that appear to belong to it. No column links
// the two, so the match is inferred from station, peer and time. The list is filled as the queries
// go and is complete only when true is returned.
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
        // The window for MACs runs from the serial's own second up to, but not including, one day
        // later.
        const std::vector<std::string> params{std::to_string(static_cast<int64_t>(serial)), s.station, s.peer,
                                              std::to_string(s.at), std::to_string(s.at + 86400)};
        Rows macs;
        // A MAC goes to this serial unless a higher one was given to the same station and peer in
        // the meantime. With serial 100 at second 1000 and 101 at 1600, a MAC at 1200 belongs to
        // 100 and one at 1600 or 1700 to 101. If both serials were given in the same second, the
        // higher takes the MACs.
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
