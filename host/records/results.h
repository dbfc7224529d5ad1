// Records of runs that outlast the console: a JSON file per unit and run, made from the run's
// journal.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/records/journal_content.h"
#include "src/module/run_status.h"

namespace host {

// The record of a journal: every listed test (those that did not run marked as not run), the
// unit's serial number, MAC, firmware and bootloader versions, start and end, station, module
// and its version, and the run's status.
nlohmann::ordered_json RunRecord(const JournalContent& journal);

// Writes the record into dir under a name made of the unit's serial number, the suite and the
// start time; written whole or not at all. Returns the path, or an empty text with a message.
std::string WriteRecord(const nlohmann::ordered_json& record, const std::string& dir, std::string* error);

// The record file of the same run (its runId) in dir, where WriteRecord puts it; empty when
// there is none or the record states no runId.
std::string FindRecordOfRun(const nlohmann::ordered_json& record, const std::string& dir);

// The MAC a result text shows ("MAC Written: 90.2E.87.00.21.05"), or empty.
std::string MacInText(const std::string& text);

// Why this station does not read a record, or the first line of a journal: it states a schema
// newer than the one this station knows (both named). Empty when it reads it; a record that
// states no schema is of the first.
template <typename Json>
std::string SchemaRefusal(const Json& record) {
    if (!record.is_object()) return {};
    auto it = record.find("schema");
    if (it == record.end() || !it->is_number() || !run_status::IsNewerSchema(it->template get<double>())) return {};
    return run_status::NewerSchemaRefusal(it->dump());
}

// Tests of a record that did not pass, one line each ("  Check SD Card: Failed  No SD card").
std::string FailedTestsRecap(const nlohmann::json& record);

// Times as records write them: ISO 8601 UTC, and compact for file names.
std::string IsoTime(double seconds);
std::string CompactTime(double seconds);
// Seconds since the epoch of an IsoTime text, or -1.
double ParseIsoTime(const std::string& text);

}  // namespace host
