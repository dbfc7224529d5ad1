// A scenario describes one emulated unit: model, edition, identity values, preset registers,
// injected faults and the sections of the other features. Read from JSON (sim/README.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/unit/models.h"

namespace sim {

enum class PresetType { UInt16, UInt32, Int32, Float32 };

struct RegisterPreset {
    uint16_t address = 0;
    PresetType type = PresetType::UInt16;
    double value = 0.0;
};

// Reads of one register that fail: the listed reads (1 = the first read of the register
// since power-on, by any request) answer the scenario's fail code.
struct ReadFault {
    uint16_t address = 0;
    std::vector<uint32_t> at;
};

struct Faults {
    std::optional<uint32_t> failAfterRequests;  // every request after the first N fails ...
    uint16_t failCode = 2304;                   // ... with this code
    std::optional<uint32_t> dropAfterRequests;  // a connection closes instead of answering its N+1-th request
    bool flashDoesNotErase = false;             // erases are accepted and change nothing
    std::vector<uint32_t> flashReadRestartAt;   // these reads of the flash window (1 = first) answer 2358
    uint32_t replyDelayMs = 0;                  // on the bench clock, before every reply
    std::vector<ReadFault> failReads;           // single reads that answer failCode
};

struct Scenario {
    Model model = Model::M4;
    bool pro = false;
    Identity identity = FactsOf(Model::M4).identity;
    std::vector<RegisterPreset> registers;
    Faults faults;
    nlohmann::json features = nlohmann::json::object();
};

// The seed of the scenario's lot (features.bench.lot.seed), 1 when it names none: what fixes
// the start of a bench on virtual time.
uint64_t ScenarioSeed(const Scenario& scenario);

// A healthy unit of the model with a new unit's identity from the model's row.
Scenario DefaultScenario(Model model, bool pro);

// 0, or 1 with a message naming the file and the offending field.
int32_t ParseScenario(std::string_view text, const std::string& source, Scenario* out, std::string* error);
int32_t LoadScenario(const std::string& path, Scenario* out, std::string* error);

}  // namespace sim
