// What the line did, from the runs the stations uploaded, asked of the database over a span of
// days: yield per step, station, fixture and day with the vocabulary's counting rules, the
// Pareto of the tests that did not pass, the values handed out that no run nor report ever
// showed, and every run of one unit. Each is a few bounded questions in SQL: yield and Pareto
// read the aggregates kept per day as runs are stored (testserver/aggregates.h), the lost values
// and the runs of no known unit an index of their own; nothing reads a table whole.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testserver/store.h"

namespace dashboard {

// Runs started in [from, to), seconds since the epoch, UTC: whole days, each a UTC midnight (the
// aggregates count by day; a day counts when its midnight lies in the span).
struct Span {
    int64_t from = 0;
    int64_t to = 0;
};

// Yield of the runs of a known unit: a run is an attempt unless it is a station fault or was
// interrupted; a unit's first attempt at a step (ever, not only in the span) is its first pass
// when it passed. One row per UTC day, step, station and fixture; a total per step; the runs of
// no known unit counted apart, the latest of them listed.
bool FleetYield(testserver::Store& store, const Span& span, nlohmann::json* out, std::string* error);

// The tests that ran and did not pass, in the attempts of known units, most often first.
bool FleetPareto(testserver::Store& store, const Span& span, nlohmann::json* out, std::string* error);

// Serial numbers handed out in the span that no run is of and no report names, and MAC
// addresses handed out in the span that no run's record carries.
bool LostUnits(testserver::Store& store, const Span& span, nlohmann::json* out, std::string* error);

// Every run of a unit from every station, oldest first, with its tests and its record; each MAC a
// run wrote goes with the unit's serial.
bool UnitRuns(testserver::Store& store, uint64_t serial, nlohmann::json* out, std::string* error);

// The serial's allocation(s) and, for each, the MACs handed out to the same station and peer from
// then until that peer's next serial (the next run on it), within a day: a station keeps one
// connection for its run. Through the primary key and allocations_by_time, never every value.
bool UnitAllocations(testserver::Store& store, uint64_t serial, std::vector<testserver::Allocation>* out,
                     std::string* error);

// The most rows a list of runs or values holds; the counts beside it are whole.
constexpr int kListLimit = 1000;

}  // namespace dashboard
