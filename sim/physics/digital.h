// The unit's 23 digital lines (FIO0-7, EIO0-7, CIO0-3, MIO0-2 = DIO0-22): output latches,
// directions, the per-port write masks, a pull-up on every line, and whatever the outside
// (the jig's wiring, a fault) joins or ties them to.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr int kDigitalLines = 23;
constexpr int kDigitalPorts = 4;
// First line and width of each port.
constexpr std::array<int, kDigitalPorts> kPortFirstLine = {0, 8, 16, 20};
constexpr std::array<int, kDigitalPorts> kPortWidth = {8, 8, 4, 3};

// What the lines are connected to outside the unit.
struct LineWiring {
    std::vector<std::vector<int>> joined;  // lines wired together
    std::vector<int> grounded;             // lines tied low
    std::vector<int> tiedHigh;             // lines tied to the supply
};

// Faults of the unit's own lines: shorts between lines, lines stuck low or high.
bool ParseDigitalScenario(const nlohmann::json& bench, LineWiring* faults, std::string* error);

class DigitalLines {
public:
    // outside: the jig's wiring (empty without a jig); faults: the unit's own.
    DigitalLines(const LineWiring& outside, const LineWiring& faults);

    // The level of every line as a 23-bit word (bit n = DIO n).
    uint32_t Levels() const;
    bool Level(int line) const { return (Levels() >> line) & 1u; }

    // DIO n register: a write makes the line an output at that level; a read gives its level.
    void WriteLine(int line, bool high);

    // Port registers; writes leave the lines selected by the port's mask unchanged.
    uint16_t PortState(int port) const;
    uint16_t PortDirection(int port) const;
    uint16_t PortMask(int port) const { return mask_[port]; }
    void WritePortState(int port, uint16_t value);
    void WritePortDirection(int port, uint16_t value);
    void WritePortMask(int port, uint16_t value) { mask_[port] = value; }
    // A mask holds for the rest of the request that wrote it.
    void ClearMasks() { mask_.fill(0); }

private:
    int Net(int line) const;
    uint32_t PortBits(int port, uint32_t word) const;

    std::array<int, kDigitalLines> net_{};  // net id of each line
    std::vector<bool> netGrounded_;
    std::vector<bool> netTiedHigh_;
    uint32_t latch_ = 0;   // output levels
    uint32_t output_ = 0;  // directions, bit set = output
    std::array<uint16_t, kDigitalPorts> mask_{};
};

}  // namespace sim
