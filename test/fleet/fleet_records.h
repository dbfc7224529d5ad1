// Records as a station writes them, for the fleet's tests: a results folder with an outbox and
// records of runs of several ends in it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/fleet/outbox.h"
#include "host/records/journal.h"
#include "host/records/results.h"

namespace fleet_test {

// A run's record: a No-jig run of the unit, started at the given second of 2027-01-01.
inline nlohmann::ordered_json RecordOf(uint64_t serial, int second, const std::string& status, bool withRunId = true) {
    nlohmann::ordered_json r;
    r["schema"] = 1;
    if (withRunId) r["runId"] = host::NewRunId();
    char start[32];
    std::snprintf(start, sizeof start, "2027-01-01T%02d:%02d:%02dZ", 8 + second / 3600, second / 60 % 60, second % 60);
    r["status"] = status;
    r["station"] = "bench-1";
    r["suite"] = 2;
    r["runFlags"] = "0x400";
    r["runFlagNames"] = "NoJig";
    r["module"] = "libzoredod4.so";
    r["moduleVersion"] = "ZOredoD4 1.27";
    r["serialNumber"] = serial;
    r["mac"] = nullptr;
    r["startTime"] = start;
    r["endTime"] = start;
    r["testCount"] = 1;
    r["stopped"] = false;
    r["passed"] = status == "passed";
    r["operator"] = "Ana Ruiz";
    r["fixture"] = "Jig A";
    r["scannedSerial"] = serial;
    r["step"] = "no-jig";
    r["tests"] = nlohmann::ordered_json::array();
    r["tests"].push_back({{"index", 0},
                          {"name", "ZOredoD4 Version"},
                          {"status", status == "passed" ? "Passed" : "Failed"},
                          {"resultText", "ZOredoD4 1.27"},
                          {"startTime", start},
                          {"durationSeconds", 0.25},
                          {"returned", status == "passed" ? 0 : 1}});
    return r;
}

// Writes n records into results (its outbox made first); their paths.
inline std::vector<std::string> PlaceRecords(const std::string& results, int n, int firstSecond = 0) {
    std::vector<std::string> paths;
    std::string error;
    std::filesystem::create_directories(results);
    if (!host::OpenOutbox(results, &error)) return paths;
    for (int k = 0; k < n; ++k) {
        std::string path = host::WriteRecord(
            RecordOf(470010100 + static_cast<uint64_t>(k), firstSecond + k, k % 3 == 0 ? "failed" : "passed"), results,
            &error);
        if (!path.empty()) paths.push_back(path);
    }
    return paths;
}

inline size_t WaitingCount(const std::string& results) {
    std::vector<host::WaitingRecord> waiting;
    std::string error;
    host::WaitingRecords(results, &waiting, &error);
    return waiting.size();
}

}  // namespace fleet_test
