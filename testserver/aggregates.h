// What the dashboard counts, kept beside the runs as they are stored, so that its questions read
// a few rows a day instead of every run: per UTC day, step, station and fixture the runs of known
// units, their attempts, passes and first attempts; per day the runs of no known unit; per day
// and test the tests that did not pass in an attempt; per unit and step its first attempt; and
// on each value handed out whether a run or a report ever carried it.
//
// The same SQL serves both stores. A run's share is added in the transaction that stores it
// (RunAggregateStatements, after its rows are in); a report's and an allocation's mark likewise.
// BuildAggregatesSql makes all of it anew from the rows: the schema's upgrade runs it once, and
// so does a tool that filled the tables in bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testserver/dialect.h"
#include "testserver/store.h"

namespace testserver {

// A statement and its parameters ($1, $2, ...; numbers in decimal).
struct AggregateStatement {
    std::string sql;
    std::vector<std::string> params;
};

// What storing the run of row `id` adds, in order. A run without a start counts in no day.
std::vector<AggregateStatement> RunAggregateStatements(int64_t id, const UploadedRun& run);

// What storing a report adds: its serial number marked seen; a run's report counted in its day
// and station, its failures by test.
std::vector<AggregateStatement> ReportAggregateStatements(const Report& report);

// The schema version that brought the aggregates: a database upgraded from before it has its
// reports counted once by the store (their items are read in C++), the rest by BuildAggregatesSql.
constexpr int kAggregatesVersion = 5;

// Whether the value of `kind` / `value` (SQL expressions; `macText` the MAC's text as a record
// writes it) is carried by a run or a report: 1 or 0, for the allocation's `seen`.
std::string SeenSql(const std::string& kind, const std::string& value, const std::string& macText);

// The MAC address of an allocation's value as a record writes it ("90.2E.87.00.20.01"), in SQL.
std::string MacTextSql(Dialect dialect, const std::string& value);

// The value of a MAC written as MacText writes it; empty for any other text.
std::optional<uint64_t> MacValue(const std::string& text);

// Empties the aggregates of the runs and makes them again from the runs, reports and allocations
// kept (the reports' counts aside: see ReportAggregateStatements).
std::string BuildAggregatesSql(Dialect dialect);

}  // namespace testserver
