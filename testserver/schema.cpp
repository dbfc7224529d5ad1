#include "testserver/schema.h"

#include <utility>

#include "testserver/aggregates.h"

namespace testserver {

namespace {

// The types a column is written in, by dialect: {id} a report's own number, {int64} a 64-bit
// integer (values, serial numbers and times, kept bit for bit), {real} a double.
struct Types {
    const char* id;
    const char* int64;
    const char* real;
};

constexpr Types kSqliteTypes{"INTEGER PRIMARY KEY", "INTEGER", "REAL"};
constexpr Types kPostgresTypes{"BIGSERIAL PRIMARY KEY", "BIGINT", "DOUBLE PRECISION"};

// Version 1: the tables of the first servers.
const char* kVersion1 = R"(
CREATE TABLE allocations (
    kind TEXT NOT NULL,
    value {int64} NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at {int64} NOT NULL,
    PRIMARY KEY (kind, value)
);
CREATE TABLE reports (
    id {id},
    kind TEXT NOT NULL,
    serial {int64} NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at {int64} NOT NULL
);
CREATE INDEX reports_by_serial ON reports (serial);
CREATE TABLE report_items (
    report {int64} NOT NULL REFERENCES reports (id),
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    name TEXT,
    value {real},
    PRIMARY KEY (report, position)
);
)";

// Version 2: the pools kept with the values, and the version itself.
const char* kVersion2 = R"(
CREATE TABLE pools (
    kind TEXT PRIMARY KEY,
    first {int64} NOT NULL,
    last {int64} NOT NULL
);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
)";

// Version 3: the floors of each kind, raised after a restore from a backup: values are handed
// out above them as above every value handed out.
const char* kVersion3 = R"(
CREATE TABLE floors (
    kind TEXT PRIMARY KEY,
    value {int64} NOT NULL
);
)";

// Version 4: the runs the stations upload (POST /api/records), every run whatever its end, kept
// whole. One row a run, with what it is of; one a test of it. Times are seconds since the epoch,
// UTC; a field the record lacks is NULL. `station` is the label of the station that sent it
// (its credential), not the name the record declares; `record` is the body as sent and
// `sha256` its digest (lower-case hex), which tells a repeat from another body of the same run.
// The dashboard's questions are bounded by a run's start or a value's time and go through the
// indexes after the tables: a day's runs with what they are counted by, a unit's attempts at a
// step in order, the tests that did not pass (the Pareto's), and the values handed out in time.
const char* kVersion4 = R"(
CREATE TABLE runs (
    id {id},
    run_id TEXT NOT NULL UNIQUE,
    station TEXT NOT NULL,
    fixture TEXT,
    operator TEXT,
    unit {int64},
    serial {int64},
    mac TEXT,
    step TEXT NOT NULL,
    suite INTEGER,
    status TEXT NOT NULL,
    started_at {int64},
    ended_at {int64},
    received_at {int64} NOT NULL,
    peer TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    record TEXT NOT NULL
);
CREATE INDEX runs_by_start ON runs (started_at);
CREATE INDEX runs_by_unit ON runs (unit);
CREATE TABLE run_tests (
    run {int64} NOT NULL REFERENCES runs (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    result TEXT NOT NULL,
    duration {real},
    PRIMARY KEY (run, position)
);
CREATE INDEX run_tests_by_name ON run_tests (name);
CREATE INDEX runs_by_day ON runs (started_at, step, station, fixture, status, unit, id);
CREATE INDEX runs_by_unit_step ON runs (unit, step, started_at, status, id);
CREATE INDEX runs_by_serial ON runs (serial);
CREATE INDEX runs_by_mac ON runs (mac);
CREATE INDEX run_tests_not_passed ON run_tests (run, name)
    WHERE status NOT IN ('Passed', 'Warning', 'Finding', 'not-run', 'interrupted');
CREATE INDEX allocations_by_time ON allocations (kind, at);
)";

// Version 5: what the dashboard counts, kept as runs, reports and values are stored
// (aggregates.h), made from the rows already kept. Per UTC day, step, station and fixture
// (NULL fixture as ''): the runs of known units, their attempts, passes, first attempts and
// first passes; per day the runs of no known unit; per day and test the tests that did not pass
// in attempts; per unit and step the run of its first attempt; per day and station the reports
// of runs and those that passed, per day and test their failures (counted by the store, which
// reads the items); on each value handed out whether
// a run or a report carried it (1) or not yet (0), the lost ones through their own index; the
// latest runs of no known unit through theirs; the reports of a kind (the calibrations the
// control charts read) through reports_by_kind.
const char* kVersion5 = R"(
ALTER TABLE allocations ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;
CREATE TABLE yield_cells (
    day {int64} NOT NULL,
    step TEXT NOT NULL,
    station TEXT NOT NULL,
    fixture TEXT NOT NULL,
    runs {int64} NOT NULL,
    attempts {int64} NOT NULL,
    passed {int64} NOT NULL,
    first_attempts {int64} NOT NULL,
    first_passed {int64} NOT NULL,
    PRIMARY KEY (day, step, station, fixture)
);
CREATE TABLE unknown_runs (
    day {int64} PRIMARY KEY,
    runs {int64} NOT NULL
);
CREATE TABLE fail_cells (
    day {int64} NOT NULL,
    name TEXT NOT NULL,
    failures {int64} NOT NULL,
    PRIMARY KEY (day, name)
);
CREATE TABLE first_attempts (
    unit {int64} NOT NULL,
    step TEXT NOT NULL,
    run {int64} NOT NULL,
    started_at {int64} NOT NULL,
    PRIMARY KEY (unit, step)
);
CREATE TABLE report_cells (
    day {int64} NOT NULL,
    station TEXT NOT NULL,
    runs {int64} NOT NULL,
    passed {int64} NOT NULL,
    unreadable {int64} NOT NULL,
    PRIMARY KEY (day, station)
);
CREATE TABLE report_fail_cells (
    day {int64} NOT NULL,
    test TEXT NOT NULL,
    failures {int64} NOT NULL,
    PRIMARY KEY (day, test)
);
{build}CREATE INDEX allocations_unseen ON allocations (kind, at, value, station) WHERE seen = 0;
CREATE INDEX runs_unidentified ON runs (started_at, id, run_id, station, fixture, step, status) WHERE unit IS NULL;
CREATE INDEX reports_by_kind ON reports (kind, id);
)";

// Version 6: the blocks of values the servers of a shared database reserve, each for its own
// handing out (the PostgreSQL store's; an SQLite file keeps the table empty). A block is
// reserved under the allocation lock above every value handed out, every floor and every block
// before it; `closed` once a floor was raised into it while it was held: what is left of it is
// never handed out. A server stopping gives back what it did not hand out
// (`last` lowered, or the row removed); one that crashed leaves the rest as a gap.
const char* kVersion6 = R"(
CREATE TABLE blocks (
    id {id},
    kind TEXT NOT NULL,
    first {int64} NOT NULL,
    last {int64} NOT NULL,
    closed BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX blocks_by_last ON blocks (kind, last);
)";

// Version 7: the values the runs' tests measured, one row each, named "test/name", with the
// limits they were judged by and the run's start (`at`) beside them, so that one measurement's
// chart is one range of an index; and their sums by UTC day (`day` its midnight), added to in the
// same transaction as the run, so that capability over a span and the overview of every
// measurement read a few rows a day. `beyond` counts the values outside their own limits. The
// step fills both from the runs kept before it, by the rules of run_measurements.h.
const char* kVersion7 = R"(
CREATE TABLE run_measurements (
    run {int64} NOT NULL REFERENCES runs (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value {real},
    low {real},
    high {real},
    unit TEXT NOT NULL,
    outcome TEXT NOT NULL,
    at {int64},
    PRIMARY KEY (run, position)
);
CREATE INDEX run_measurements_by_name ON run_measurements (name, at, run, value);
CREATE TABLE measurement_days (
    name TEXT NOT NULL,
    day {int64} NOT NULL,
    n {int64} NOT NULL,
    total {real} NOT NULL,
    total_squares {real} NOT NULL,
    smallest {real} NOT NULL,
    largest {real} NOT NULL,
    beyond {int64} NOT NULL,
    PRIMARY KEY (name, day)
);
)";

// The measurements of the runs kept before version 7, as MeasurementsOf reads a record.
const char* kFillSqlite = R"(
INSERT INTO run_measurements (run, position, name, value, low, high, unit, outcome, at)
SELECT r.id, ROW_NUMBER() OVER (PARTITION BY r.id ORDER BY t.key, m.key),
       json_extract(t.value, '$.name') || '/' || json_extract(m.value, '$.name'),
       CASE WHEN json_type(m.value, '$.value') IN ('integer', 'real') THEN json_extract(m.value, '$.value') END,
       CASE WHEN json_type(m.value, '$.low') IN ('integer', 'real') THEN json_extract(m.value, '$.low') END,
       CASE WHEN json_type(m.value, '$.high') IN ('integer', 'real') THEN json_extract(m.value, '$.high') END,
       CASE WHEN json_type(m.value, '$.unit') = 'text' THEN json_extract(m.value, '$.unit') ELSE '' END,
       CASE WHEN json_type(m.value, '$.outcome') = 'text' THEN json_extract(m.value, '$.outcome') ELSE '' END,
       r.started_at
FROM runs r, json_each(r.record, '$.tests') t, json_each(t.value, '$.measurements') m
WHERE json_valid(r.record) AND json_type(r.record, '$.tests') = 'array' AND t.type = 'object'
  AND json_type(t.value, '$.name') = 'text' AND json_type(t.value, '$.measurements') = 'array'
  AND m.type = 'object' AND json_type(m.value, '$.name') = 'text';
)";

const char* kFillPostgres = R"(
INSERT INTO run_measurements (run, position, name, value, low, high, unit, outcome, at)
SELECT r.id, ROW_NUMBER() OVER (PARTITION BY r.id ORDER BY t.i, m.j), (t.e->>'name') || '/' || (m.e->>'name'),
       CASE WHEN jsonb_typeof(m.e->'value') = 'number' THEN (m.e->>'value')::DOUBLE PRECISION END,
       CASE WHEN jsonb_typeof(m.e->'low') = 'number' THEN (m.e->>'low')::DOUBLE PRECISION END,
       CASE WHEN jsonb_typeof(m.e->'high') = 'number' THEN (m.e->>'high')::DOUBLE PRECISION END,
       CASE WHEN jsonb_typeof(m.e->'unit') = 'string' THEN m.e->>'unit' ELSE '' END,
       CASE WHEN jsonb_typeof(m.e->'outcome') = 'string' THEN m.e->>'outcome' ELSE '' END,
       r.started_at
FROM runs r
CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(r.record::JSONB->'tests') = 'array'
                                             THEN r.record::JSONB->'tests' ELSE '[]'::JSONB END)
    WITH ORDINALITY AS t (e, i)
CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(t.e) = 'object' AND jsonb_typeof(t.e->'name') = 'string'
                                                  AND jsonb_typeof(t.e->'measurements') = 'array'
                                             THEN t.e->'measurements' ELSE '[]'::JSONB END)
    WITH ORDINALITY AS m (e, j)
WHERE jsonb_typeof(m.e) = 'object' AND jsonb_typeof(m.e->'name') = 'string';
)";

// The days' sums of the rows filled.
const char* kFillDays = R"(
INSERT INTO measurement_days (name, day, n, total, total_squares, smallest, largest, beyond)
SELECT name, at - at % 86400, COUNT(*), SUM(value), SUM(value * value), MIN(value), MAX(value),
       SUM(CASE WHEN value < low OR value > high THEN 1 ELSE 0 END)
FROM run_measurements WHERE at IS NOT NULL AND value IS NOT NULL GROUP BY name, at - at % 86400;
)";

// Every version from 1, in order. A later step ends in recording its number; see SchemaStep.
const char* const kHistory[] = {kVersion1, kVersion2, kVersion3, kVersion4, kVersion5, kVersion6, kVersion7};
static_assert(sizeof kHistory / sizeof kHistory[0] == kSchemaVersion, "one step for each version");

std::string InDialect(std::string sql, const Types& types) {
    for (auto [name, type] :
         {std::pair{"{id}", types.id}, std::pair{"{int64}", types.int64}, std::pair{"{real}", types.real}}) {
        const std::string placeholder = name;
        for (size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at))
            sql.replace(at, placeholder.size(), type);
    }
    return sql;
}

}  // namespace

std::string SchemaStep(Dialect dialect, int version) {
    if (version < 1 || version > kSchemaVersion) return {};
    std::string sql = InDialect(kHistory[version - 1], dialect == Dialect::Sqlite ? kSqliteTypes : kPostgresTypes);
    const std::string build = "{build}";
    if (size_t at = sql.find(build); at != std::string::npos)
        sql.replace(at, build.size(), BuildAggregatesSql(dialect));
    if (version == 7) sql += MeasurementRowsSql(dialect);
    // Version 2 made the version table; every later step records its own number in it.
    if (version > 2) sql += "UPDATE schema_version SET version = " + std::to_string(version) + ";\n";
    return sql;
}

std::string MeasurementRowsSql(Dialect dialect) {
    return std::string(dialect == Dialect::Sqlite ? kFillSqlite : kFillPostgres) + kFillDays;
}

std::string NewerSchemaError(int found) {
    if (found <= kSchemaVersion) return {};
    return "the database has schema version " + std::to_string(found) + "; this testserver knows versions up to " +
           std::to_string(kSchemaVersion) + ": use a newer testserver";
}

bool UpgradeSchema(Dialect dialect, int found, const std::function<bool(const std::string&, std::string*)>& run,
                   std::string* error) {
    *error = NewerSchemaError(found);
    if (!error->empty()) return false;
    for (int version = found + 1; version <= kSchemaVersion; ++version) {
        std::string reason;
        if (!run(SchemaStep(dialect, version), &reason)) {
            *error = "cannot set up the tables (schema version " + std::to_string(version) + "): " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace testserver
