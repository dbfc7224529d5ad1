// The bench meter of a scenario (its "meter" feature section) and corvane-sim's meter on a
// pseudo-terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/meter/bench_meter.h"
#include "sim/meter/pty.h"

namespace sim {

// Options and source from a "meter" section (null: a healthy meter reading 0 V). 0, or 1 with a
// message naming the offending field.
int32_t ReadMeterSection(const nlohmann::json& section, MeterOptions* options, VoltageSource* source,
                         std::string* error);

struct RunningMeter {
    std::shared_ptr<BenchMeter> bench;  // the jig model wires its output here (SetSource)
    std::unique_ptr<MeterOnPty> pty;
};

// Serves the meter of the scenario's features on a pseudo-terminal, with a symlink at linkPath,
// from a thread of its own. clock null: the process clock.
int32_t StartBenchMeter(const std::string& linkPath, const nlohmann::json& features, platform::Clock* clock,
                        RunningMeter* out, std::string* error);

}  // namespace sim
