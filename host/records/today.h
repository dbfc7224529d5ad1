// The units of the day on one fixture, from its records folder: each run's unit, step, preset,
// status and time, and the day's yield per process step and per unit. Station faults and
// interrupted runs are no attempt on the unit: the unit was never really tested. A run of no
// known unit (run_status::RunUnit) is listed, never counted.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/records/records_folder.h"

namespace host {

struct DayRun {
    uint64_t serial = 0;   // as the unit reported it
    std::string preset;    // empty when started from a terminal
    std::string status;    // a run status of src/module/run_status.h
    double startTime = 0;  // seconds since the epoch
    std::string record;    // the record's file name
    std::string step;      // a step of run_status.h
    uint64_t scannedSerial = 0;
    std::string operatorName;
    uint64_t Unit() const;  // run_status::RunUnit: 0 for no known unit
};

// The yield of one process step: its attempts, the units tried at it, those with a passed
// attempt and those whose first attempt passed.
struct StepYield {
    std::string step;
    int attempts = 0;
    int units = 0;
    int passedUnits = 0;
    int firstPassUnits = 0;
};

struct DaySummary {
    std::vector<DayRun> runs;            // newest first
    int attempts = 0;                    // runs that count as attempts on a known unit
    int unidentified = 0;                // attempts on no known unit: listed, not counted
    int units = 0;                       // known units tried
    int passedUnits = 0;                 // units that passed every step they were tried at
    int firstPassUnits = 0;              // units whose first attempt at each step passed
    std::vector<StepYield> steps;        // the steps tried, in the process's order
    std::vector<RefusedRecord> refused;  // the day's files this station does not read
};

// A record's run as the day list and History count it.
DayRun DayRunOf(const nlohmann::json& record, const std::string& name);

// The status a record states, or the one its tests give for records that state none.
std::string RecordStatus(const nlohmann::json& record);

// The runs in dir that started on the local day of `now`.
DaySummary ReadDay(const std::string& dir, std::time_t now);
DaySummary Summarise(std::vector<DayRun> runs);
nlohmann::json DayJson(const DaySummary& day);

}  // namespace host
