// The records of a records folder, read tolerantly: a file that is not a record (a journal,
// a half-written temporary, a report, a broken file) is passed over, never an error. The day's
// list and the station's history both read runs through here.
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

// The run records (*.json) in dir whose file name `wanted` accepts (all when empty).
std::vector<RecordFile> ReadRecords(const std::string& dir,
                                    const std::function<bool(const std::string&)>& wanted = {});

// "2026-12-18T22:45:29Z" as seconds since the epoch; 0 when it is none.
double ParseIsoUtc(const std::string& text);
// A record's start (seconds since the epoch, 0 when it states none) and its length in
// seconds: the one it states, else the sum of its tests'.
double RecordStartTime(const nlohmann::json& record);
double RecordDuration(const nlohmann::json& record);

}  // namespace host
