// The runs a records folder holds, newest first, with how each ended and the tests that did not
// pass, as `station results` and the panel's history find them. Only reads: a journal a dead
// station left shows as incomplete.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

struct ResultsQuery {
    std::string dir = "results";
    std::optional<uint64_t> serial;
    std::string since;  // YYYY-MM-DD, local time; empty: all
};

struct ResultEntry {
    std::string path;
    nlohmann::json record;
    double start = 0.0;
    bool running = false;  // a journal a running station still holds
    std::string refused;   // why this station does not read it (a newer schema); record is then null
};

// The runs of the folder that match, newest first; nullopt with a message on a bad query. A
// record or journal of a newer schema is an entry with its refusal, whatever the query (what
// it holds is not read), after the others.
std::optional<std::vector<ResultEntry>> FindResults(const ResultsQuery& query, std::string* error);

// Midnight of a local date written YYYY-MM-DD, or -1.
double LocalMidnight(const std::string& date);

// One run as `station results` shows it: a line, then the recap of the tests that did not pass;
// a refused file's line says why. With measurements (a unit's runs, --serial), each test that
// reported measurements follows with them, one line each.
std::string ResultText(const ResultEntry& entry, bool withMeasurements = false);
// The yield per process step and per unit of the runs among entries, a line each.
std::string YieldText(const std::vector<ResultEntry>& entries);

// The runs for scripts: {"runs": [each record with its "path"], "highest": {"serial": N, "mac":
// "90.2E.87.00.21.05"} (the highest the runs hold, null when none does), "refused": [{"path",
// "reason"}]}.
nlohmann::ordered_json ResultsJson(const std::vector<ResultEntry>& entries);

}  // namespace host
