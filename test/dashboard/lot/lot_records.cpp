#include "test/dashboard/lot/lot_records.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "host/fleet/fleet_client.h"
#include "host/records/results.h"
#include "src/module/run_status.h"

namespace lot {

namespace {

std::string NewRunId() {
    static std::mt19937_64 random{std::random_device{}()};
    const uint64_t a = random(), b = random();
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                  0x8000 | (static_cast<unsigned>(b >> 48) & 0x3fff),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

}  // namespace

std::string LotRecord(uint64_t serial, bool stopped, uint32_t runFlags, double start, double end,
                      const std::vector<LotTest>& tests) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    double at = start;
    for (size_t i = 0; i < tests.size(); ++i) {
        const LotTest& t = tests[i];
        nlohmann::ordered_json test = {{"index", i},
                                       {"name", t.name},
                                       {"status", t.status},
                                       {"resultText", t.resultText},
                                       {"startTime", host::IsoTime(at)},
                                       {"durationSeconds", t.seconds}};
        if (!t.measurements.empty()) test["measurements"] = host::MeasurementsJson(t.measurements);
        list.push_back(test);
        at += t.seconds;
    }
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", runFlags);
    nlohmann::ordered_json record = {{"schema", run_status::kRecordSchema},
                                     {"runId", NewRunId()},
                                     {"status", stopped ? "failed" : "passed"},
                                     {"station", "lot-bench"},
                                     {"step", "calibration"},
                                     {"suite", 2},
                                     {"runFlags", flags},
                                     {"fixture", "bench-1"},
                                     {"serialNumber", serial},
                                     {"startTime", host::IsoTime(start)},
                                     {"endTime", host::IsoTime(end)},
                                     {"tests", list}};
    return record.dump(2) + "\n";
}

bool KeepRecord(const std::string& folder, const host::FleetSettings* fleet, uint64_t serial, double start,
                const std::string& record, std::string* error) {
    const std::string path =
        folder + "/unit-" + std::to_string(serial) + "-suite2-" + std::to_string(static_cast<int64_t>(start)) + ".json";
    std::ofstream out(path);
    out << record;
    if (!out.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    if (!fleet) return true;
    host::UploadReply reply = host::PostRecord(
        *fleet, record,
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(fleet->timeoutSeconds * 1000)));
    if (reply.kind != host::UploadReply::Stored) {
        *error = "uploading " + path + ": " + reply.message;
        return false;
    }
    return true;
}

}  // namespace lot
