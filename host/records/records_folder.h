// The runs of a records folder as the panel shows them, through the one reader of records and
// journals (`station results`'): a file that is no record (a half-written temporary, a report,
// a broken file) is passed over, never an error; a journal a dead station left is its run,
// `incomplete`; one a running station holds is left to its live view. A record or journal of a
// newer schema is refused, with why. The day's list and the station's history both read runs
// through here.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace host {

struct RecordFile {
    std::string name;       // the file name in its folder
    nlohmann::json record;  // an object
};

struct RefusedRecord {
    std::string name;     // the file name in its folder
    std::string reason;   // names the record's schema and this station's
    std::string fixture;  // whose folder, where several are read
};

// The runs in dir, newest first, whose file name `wanted` accepts (all when empty); the files
// of those names that this station refuses to read go to `refused` when given.
std::vector<RecordFile> ReadRecords(const std::string& dir, const std::function<bool(const std::string&)>& wanted = {},
                                    std::vector<RefusedRecord>* refused = nullptr);
// The refused files as the pages list them: [{"record": name, "reason": why, "fixture"}].
nlohmann::json RefusedJson(const std::vector<RefusedRecord>& refused);

// A record's start (seconds since the epoch, 0 when it states none) and its length in
// seconds: the one it states, else the sum of its tests'.
double RecordStartTime(const nlohmann::json& record);
double RecordDuration(const nlohmann::json& record);

}  // namespace host
