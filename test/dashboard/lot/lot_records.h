// The lot bench's runs as a station records and uploads them: one record per unit, with every
// test it ran and the values each judged, written into a folder and sent to the fleet server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/fleet/fleet_settings.h"
#include "host/run/measurements.h"

namespace lot {

struct LotTest {
    std::string name;
    std::string status;  // the host's word: Passed, Failed, ...
    std::string resultText;
    double seconds = 0.0;
    std::vector<host::Measurement> measurements;
};

// A calibration run's record of the unit: failed when `stopped`, its times seconds since the epoch.
std::string LotRecord(uint64_t serial, bool stopped, uint32_t runFlags, double start, double end,
                      const std::vector<LotTest>& tests);

// Writes the record into `folder` as unit-<serial>-suite2-<start>.json and, with a fleet, uploads
// it; false with the reason.
bool KeepRecord(const std::string& folder, const host::FleetSettings* fleet, uint64_t serial, double start,
                const std::string& record, std::string* error);

}  // namespace lot
