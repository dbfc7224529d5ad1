/*
 * Reads a folder's run records through FindResults, keeping usable ones apart from refused ones,
 * and works out start times and durations from records whose fields may be missing or of different
 * types.
 */
#include "host/records/records_folder.h"

#include <algorithm>
#include <filesystem>

#include "host/records/find_results.h"
#include "host/records/record_unit.h"
#include "host/records/results.h"
#include "host/run/run_flags.h"
#include "src/module/run_status.h"

namespace host {

// An empty wanted takes every name, and refused may be null. Entries are appended to refused, so
// what the caller already had in it stays.
std::vector<RecordFile> ReadRecords(const std::string& dir, const std::function<bool(const std::string&)>& wanted,
                                    std::vector<RefusedRecord>* refused) {
    std::vector<RecordFile> records;
    ResultsQuery query;
    query.dir = dir;
    std::string error;
    auto entries = FindResults(query, &error);  // a folder not made yet holds no runs
    if (!entries) return records;
    for (ResultEntry& entry : *entries) {
        std::string name = std::filesystem::path(entry.path).filename().string();
        // The filter comes before the refusal test, so a refused record that nobody wanted isn't
        // reported.
        if (wanted && !wanted(name)) continue;
        if (!entry.refused.empty()) {
            if (refused) refused->push_back({name, entry.refused, {}});
            continue;
        }
        // A run still going on is shown live by its fixture, not yet among its records.
        if (entry.running || !entry.record.is_object()) continue;
        records.push_back({name, std::move(entry.record)});
    }
    return records;
}

nlohmann::json RefusedJson(const std::vector<RefusedRecord>& refused) {
    nlohmann::json list = nlohmann::json::array();
    for (const RefusedRecord& r : refused)
        list.push_back({{"record", r.name}, {"reason", r.reason}, {"fixture", r.fixture}});
    return list;
}

// Gives 0 when the start is unknown; RecordDuration relies on that to avoid subtracting from a
// made-up start.
double RecordStartTime(const nlohmann::json& record) {
    const auto it = record.find("startTime");
    if (it == record.end()) return 0;
    if (it->is_number()) return it->get<double>();
    // A negative result from ParseIsoTime is raised to 0, the same value as no start time.
    return it->is_string() ? std::max(0.0, ParseIsoTime(it->get<std::string>())) : 0;
}

// Takes the first source that works: a stated duration, then end minus start, then the sum of the
// tests' times, which is 0 with no tests.
double RecordDuration(const nlohmann::json& record) {
    for (const char* key : {"durationSeconds", "duration"}) {
        auto it = record.find(key);
        if (it != record.end() && it->is_number()) return it->get<double>();
    }
    auto end = record.find("endTime");
    if (end != record.end() && end->is_string()) {
        double start = RecordStartTime(record), stop = ParseIsoTime(end->get<std::string>());
        // Start 100 and end 160 give 60. An unknown start, or an end before the start, falls
        // through to the sum.
        if (start > 0 && stop >= start) return stop - start;
    }
    double total = 0;
    auto tests = record.find("tests");
    if (tests != record.end() && tests->is_array()) {
        for (const auto& t : *tests) {
            // Entries that aren't objects, or have no numeric duration, add nothing: 1.5, a
            // missing one and 2 give 3.5.
            if (!t.is_object()) continue;
            auto d = t.find("durationSeconds");
            if (d != t.end() && d->is_number()) total += d->get<double>();
        }
    }
    return total;
}

}  // namespace host
