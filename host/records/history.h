// The station's history: the runs of every fixture from their records folders, newest first,
// filtered by serial, day and status; the yield and first-pass yield per day and per fixture;
// the failures by test name; a unit's runs with their records. Served as JSON under
// /api/history and /api/unit for the History and unit pages.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/records/records_folder.h"

namespace web {
class WebServer;
}

namespace host {

struct RecordsFolder {
    std::string fixture;
    std::string dir;
};

struct HistoryRun {
    uint64_t serial = 0;
    std::string fixture;
    std::string preset;
    std::string status;
    double startTime = 0;
    double duration = 0;
    std::string day;     // the local day it started, "2026-12-18"
    std::string record;  // the record's file name in its fixture's folder
    std::vector<std::string> failedTests;
    std::string step;            // a step of run_status.h
    uint64_t scannedSerial = 0;  // 0: none was scanned
    uint64_t unit = 0;           // the unit it counts as (run_status::RunUnit); 0: no known unit
    std::string operatorName;
};

struct HistoryFilter {
    std::optional<uint64_t> serial;
    std::string day;     // empty: any
    std::string status;  // empty: any
};

// Every run of the folders, newest first; the files refused go to `refused` when given.
std::vector<HistoryRun> ReadHistory(const std::vector<RecordsFolder>& folders,
                                    std::vector<RefusedRecord>* refused = nullptr);
// A run out of a record; the local day of its start.
HistoryRun HistoryRunOf(const nlohmann::json& record, const std::string& fixture, const std::string& name);
std::string LocalDay(double time);

// The filtered runs (at most `limit`, newest first) with their count; yields per day and per
// fixture and the failures by test name, over the runs the serial and day filters keep: the
// status filter picks rows to look at and would make every yield 100 % or 0 %.
nlohmann::json HistoryJson(const std::vector<HistoryRun>& runs, const HistoryFilter& filter, size_t limit);
// A unit's runs, newest first, each with its whole record; the refused files named for the unit.
nlohmann::json UnitJson(const std::vector<RecordsFolder>& folders, uint64_t serial);
// One record file by its name in a records folder (the fixture's when `fixture` is not empty), in
// UnitJson's form; null with `status` (400 for a name that is no file name, 404 for one no folder
// holds) and a message otherwise. Only names a folder lists are read: no path leaves it.
nlohmann::json RecordJson(const std::vector<RecordsFolder>& folders, const std::string& fixture,
                          const std::string& name, int* status, std::string* error);

// Reads the filters of a request's query; false with a message for one that makes no sense.
bool ParseHistoryFilter(const std::string& serial, const std::string& day, const std::string& status,
                        HistoryFilter* out, std::string* error);

void HistoryRoutes(web::WebServer& server, std::vector<RecordsFolder> folders);

}  // namespace host
