/*
 * Reads the runs of a folder and answers questions about a single record whose fields may be
 * missing or written in more than one form. ReadRecords sorts what FindResults returns into usable
 * records, refused files and entries to pass over. The Record functions work on the parsed JSON
 * alone, check a field's type before reading it, and fall back from a stated value to one worked
 * out from other fields.
 */
#include "host/records_folder.h"

#include <algorithm>
#include <filesystem>

#include "host/results.h"
#include "host/results_command.h"
#include "host/run_flags.h"
#include "src/module/run_status.h"

namespace host {

std::vector<RecordFile> ReadRecords(const std::string& dir, const std::function<bool(const std::string&)>& wanted,
                                    std::vector<RefusedRecord>* refused) {
    std::vector<RecordFile> records;
    ResultsQuery query;
    query.dir = dir;
    std::string error;
    auto entries = FindResults(query, &error);  // a folder not made yet holds no runs
    // The error text is dropped here, so a caller sees a failed search as an empty folder.
    if (!entries) return records;
    for (ResultEntry& entry : *entries) {
        std::string name = std::filesystem::path(entry.path).filename().string();
        // The name filter comes before the refusal check, so `refused` receives just the files the
        // caller asked for.
        if (wanted && !wanted(name)) continue;
        if (!entry.refused.empty()) {
            // The fixture stays empty, as a single folder does not tell whose it is.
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

double RecordStartTime(const nlohmann::json& record) {
    const auto it = record.find("startTime");
    if (it == record.end()) return 0;
    if (it->is_number()) return it->get<double>();
    // ParseIsoTime gives -1 for unreadable text; the max turns that into 0, the value for no
    // start.
    return it->is_string() ? std::max(0.0, ParseIsoTime(it->get<std::string>())) : 0;
}

double RecordDuration(const nlohmann::json& record) {
    // Three sources in order: a stated length, the end minus the start, then the sum of the tests.
    // The sum leaves out any time between tests, so it comes last.
    for (const char* key : {"durationSeconds", "duration"}) {
        auto it = record.find(key);
        if (it != record.end() && it->is_number()) return it->get<double>();
    }
    auto end = record.find("endTime");
    if (end != record.end() && end->is_string()) {
        double start = RecordStartTime(record), stop = ParseIsoTime(end->get<std::string>());
        // A start of 0 means none was stated, and subtracting it would give a length counted from
        // 1970. From 22:45:29 to 22:46:09 gives 40 seconds.
        if (start > 0 && stop >= start) return stop - start;
    }
    double total = 0;
    auto tests = record.find("tests");
    if (tests != record.end() && tests->is_array()) {
        for (const auto& t : *tests) {
            if (!t.is_object()) continue;
            auto d = t.find("durationSeconds");
            if (d != t.end() && d->is_number()) total += d->get<double>();
        }
    }
    return total;
}

namespace {
// Null, text and negative numbers all read as 0, the same as a missing key.
uint64_t Unsigned(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
}  // namespace

// A step the record states is taken as it is. Otherwise it is derived from the suite and the run
// flags, with suite 2 and no flags where the record gives none.
std::string RecordStep(const nlohmann::json& record) {
    auto step = record.find("step");
    if (step != record.end() && step->is_string()) return step->get<std::string>();
    auto suite = record.find("suite");
    auto flags = record.find("runFlags");
    std::optional<uint32_t> runFlags;
    std::string why;
    // Flags come either as text, the form RunRecord writes, or as a plain number; both are
    // accepted.
    if (flags != record.end() && flags->is_string()) runFlags = ParseRunFlags(flags->get<std::string>(), &why);
    else if (flags != record.end() && flags->is_number_unsigned()) runFlags = flags->get<uint32_t>();
    return std::string(run_status::RunStep(
        suite != record.end() && suite->is_number_integer() ? suite->get<int32_t>() : 2, runFlags.value_or(0)));
}

uint64_t RecordScannedSerial(const nlohmann::json& record) { return Unsigned(record, "scannedSerial"); }

uint64_t RecordUnit(const nlohmann::json& record) {
    return run_status::RunUnit(Unsigned(record, "serialNumber"), RecordScannedSerial(record));
}

}  // namespace host
