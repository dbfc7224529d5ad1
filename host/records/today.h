// The units of the day on one fixture, from its records folder: each run's serial, preset,
// status and time, and the day's yield. Station faults and interrupted runs are no attempt
// on the unit: the unit was never really tested.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/records/records_folder.h"

namespace host {

struct DayRun {
    uint64_t serial = 0;
    std::string preset;    // empty when started from a terminal
    std::string status;    // a run status of src/module/run_status.h
    double startTime = 0;  // seconds since the epoch
    std::string record;    // the record's file name
};

struct DaySummary {
    std::vector<DayRun> runs;            // newest first
    int attempts = 0;                    // runs that count as unit attempts
    int units = 0;                       // units tried (a run with no serial is a unit of its own)
    int passedUnits = 0;                 // units with a passed attempt
    int firstPassUnits = 0;              // units whose first attempt passed
    std::vector<RefusedRecord> refused;  // the day's files this station does not read
};

// The status a record states, or the one its tests give for records that state none.
std::string RecordStatus(const nlohmann::json& record);

// The runs in dir that started on the local day of `now`.
DaySummary ReadDay(const std::string& dir, std::time_t now);
DaySummary Summarise(std::vector<DayRun> runs);
nlohmann::json DayJson(const DaySummary& day);

}  // namespace host
