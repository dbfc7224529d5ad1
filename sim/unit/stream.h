// Streaming of a scan list on the bench clock: scans come at the granted rate from the start
// on, and a read waits until its block of scans is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/unit/feature.h"

namespace sim {

struct StreamScenario {
    double maxScanRate = 100000.0;  // a faster request runs at this rate, with warning 203
    int32_t stopCode = 0;           // what stopping a running stream answers
};
bool ParseStreamScenario(const nlohmann::json& bench, StreamScenario* out, std::string* error);

class Streamer {
public:
    // sample(address) gives one conversion of the register address of the scan list.
    Streamer(const StreamScenario& scenario, platform::Clock& clock, std::function<float(uint16_t)> sample)
        : scenario_(scenario), clock_(clock), sample_(std::move(sample)) {}

    // Scan-list addresses must be input volts registers (0, 2, ... 30).
    int32_t Start(const StreamSetup& setup, StreamStarted* started);
    int32_t Read(StreamBlock* block);
    int32_t Stop();
    bool Running() const { return running_; }

private:
    StreamScenario scenario_;
    platform::Clock& clock_;
    std::function<float(uint16_t)> sample_;
    bool running_ = false;
    StreamSetup setup_;
    double rate_ = 0.0;
    double start_ = 0.0;
    uint64_t blocks_ = 0;
};

}  // namespace sim
