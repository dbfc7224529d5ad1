// The test jig in front of the unit: its memory chip, the code it wires to FIO0-4, the wiring
// of the other digital lines, the programmable source and its two paths to AIN8 - AIN9, and
// what it puts on each analog input. Without a jig the inputs float near 0 V.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/physics/digital.h"

namespace sim {

constexpr uint8_t kJigMemoryBusAddress = 0x50;
constexpr int kJigMemoryDataLine = 7;   // FIO7
constexpr int kJigMemoryClockLine = 6;  // FIO6
constexpr int kChainPathLine = 5;       // FIO5: high = direct path, low = attenuated

struct JigScenario {
    bool attached = true;
    std::array<uint8_t, 32> memory{};  // code, type and the six values, as the chip holds them
    int codeLines = 5;                 // what the jig ties to FIO0-4 (bit clear = line grounded)
    double supplyVolts = 5.02;
    double supplyAmps = 0.180;
    double vmPlus = 12.40;
    double vmMinus = -12.30;
    double temperatureK = 296.5;
    double sourceGain = 1.0;    // true source volts per volt written to 30014
    double sourceOffset = 0.0;  // volts
    double sourceLimit = 10.5;  // the source cannot go beyond ±this
    double directGain = 1.0;    // AIN8 - AIN9 per source volt, 2005 high
    double attenuation = 0.05;  // the same, 2005 low
    double chainOffset = 0.0;   // volts added at AIN8
    // The jig's real dividers and resistances (the memory may hold other numbers).
    std::array<float, 6> parts{};
};

// The jig memory of a healthy jig: code 5, type 6 and its six values.
std::array<uint8_t, 32> JigMemory(uint8_t code, uint16_t type, const std::array<float, 6>& values);
constexpr std::array<float, 6> kDefaultJigValues = {3.0f, 3.0f, 10000.0f, 50000.0f, 0.1f, 100000.0f};

// Reads the "jig" part of the bench section; defaults are a healthy jig (or none: "attached": false).
bool ParseJigScenario(const nlohmann::json& bench, JigScenario* out, std::string* error);

// What the unit drives that the jig connects to inputs.
struct UnitOutputs {
    std::function<double(int)> dacVolts;  // true volts of analog output n
    std::function<bool(int)> lineLevel;   // level of digital line n
    std::function<float()> sourceLevel;   // the level written to 30014, in the unit's volts
};

class Jig {
public:
    Jig(const JigScenario& scenario, UnitOutputs outputs);

    bool Attached() const { return scenario_.attached; }
    // The digital wiring the jig adds to the unit's lines (nothing without a jig).
    LineWiring Wiring() const;

    // The source: the level written to 30014, and the true volts it gives.
    float Drive() const { return outputs_.sourceLevel(); }
    double SourceVolts() const;
    // Volts across AIN8 - AIN9: the source through the path FIO5 selects. A bench meter on the
    // input pair measures this.
    double ChainVolts() const;

    // Volts of analog input n against ground (AIN14, the unit's own sensor, is not the jig's).
    double InputVolts(int channel) const;
    // Adds a source the jig puts on an input (current sources across the jig's resistances,
    // the bias-current shunt ...); it replaces what the input saw before.
    void Wire(int channel, std::function<double()> volts);

    // One bus transaction of the unit: a read of `count` bytes from `memoryAddress` of the chip
    // at busAddress on the given lines. False when nothing answers (the bus then reads 0xFF).
    bool BusRead(int dataLine, int clockLine, uint8_t busAddress, uint8_t memoryAddress, uint8_t* out, int count) const;

    const JigScenario& Scenario() const { return scenario_; }

private:
    JigScenario scenario_;
    UnitOutputs outputs_;
    std::array<std::function<double()>, 16> extra_;
};

}  // namespace sim
