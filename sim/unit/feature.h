// A feature is one piece of the unit's behaviour (flash, restart, converter, jig, stream ...)
// living in its own file. It claims register spans; the device hands it every operation that
// starts inside them. sim/features.cpp lists the features a device is built with.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "sim/unit/register_words.h"

namespace sim {

class Device;

// Registers first..last, both included.
struct RegisterSpan {
    uint16_t first;
    uint16_t last;
};

// Function 65: what the client asks for, and what the unit answers.
struct StreamSetup {
    uint16_t scansPerRead = 0;
    float scanRate = 0.0f;
    std::vector<uint16_t> addresses;
};
struct StreamStarted {
    float scanRate = 0.0f;  // as the unit will run it
    uint16_t warning = 0;   // 0, or 203 when the unit changed what it was given
};
// Function 66: one read's worth of scans (scansPerRead * addresses values, scan by scan).
struct StreamBlock {
    uint32_t deviceBacklog = 0;
    std::vector<float> values;
};

// What a feature is given when it is made: the device (registers, flash, keys, clock,
// settings, presence) and its own section of the scenario ("features": {"<name>": {...}}),
// null when the scenario has none.
struct FeatureEnv {
    Device& device;
    const nlohmann::json& config;
    // A factory that refuses its section returns nullptr with the reason here; the device
    // then refuses to build.
    std::string* refusal = nullptr;
};

// Every hook runs with the device locked, so a feature needs no lock of its own for state
// that only its hooks touch. Codes are the device's codes of cvm.h (0 = done).
class Feature {
public:
    virtual ~Feature() = default;

    // The registers this feature answers. Spans of two features never overlap.
    virtual std::vector<RegisterSpan> Registers() const { return {}; }

    // One operation whose first register is inside a span of this feature. It may run past the
    // span (the flash write pointer is followed by its data); refuse what makes no sense with
    // CVM_ERR_ADDRESS_OUT_OF_RANGE. A failing operation must change nothing.
    virtual int32_t Read(uint16_t address, std::span<uint16_t> out) {
        (void)address;
        (void)out;
        return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    }
    virtual int32_t Write(uint16_t address, std::span<const uint16_t> values) {
        (void)address;
        (void)values;
        return CVM_ERR_READ_ONLY;
    }

    // Called at the start of every request, before any of its operations, with the bench time.
    virtual void Tick(double benchNow) { (void)benchNow; }

    // Streaming (functions 65/66/67): the device uses the first feature that says it streams.
    virtual bool Streams() const { return false; }
    virtual int32_t StreamStart(const StreamSetup& setup, StreamStarted* started) {
        (void)setup;
        (void)started;
        return CVM_ERR_NOT_SUPPORTED;
    }
    // May wait on the bench clock until the block is ready.
    virtual int32_t StreamRead(StreamBlock* block) {
        (void)block;
        return CVM_ERR_NOT_SUPPORTED;
    }
    virtual int32_t StreamStop() { return CVM_ERR_NOT_SUPPORTED; }
};

// Makes a feature for a device, or returns nullptr when it does not apply (another model).
using FeatureFactory = std::unique_ptr<Feature> (*)(FeatureEnv& env);

struct FeatureEntry {
    const char* name;  // its section in the scenario's "features"
    FeatureFactory make;
};

// The features every device is built with (sim/features.cpp).
std::span<const FeatureEntry> InstalledFeatures();

}  // namespace sim
