/*
 * Works out the level of each digital line from what the unit drives and how the lines are wired
 * together. The constructor merges the outside wiring and the faults into nets, once. Writes after
 * that change only two words, output_ for direction and latch_ for the driven value. Levels
 * combines both words with the nets whenever a state is read, so no level is stored.
 */
#include "sim/physics/digital.h"

#include <numeric>

namespace sim {

namespace {

int Find(std::array<int, kDigitalLines>& parent, int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
}

bool ReadLines(const nlohmann::json& value, const char* key, std::vector<int>* out, std::string* error) {
    if (!value.is_array()) {
        *error = std::string("digital.") + key + " must be an array of line numbers";
        return false;
    }
    for (const nlohmann::json& line : value) {
        if (!line.is_number_integer() || line.get<int>() < 0 || line.get<int>() >= kDigitalLines) {
            *error = std::string("digital.") + key + ": lines are 0 to 22";
            return false;
        }
        out->push_back(line.get<int>());
    }
    return true;
}

}  // namespace

// Fills in the faults as it reads, so they may be partly filled after a false return.
bool ParseDigitalScenario(const nlohmann::json& bench, LineWiring* faults, std::string* error) {
    if (!bench.contains("digital")) return true;
    const nlohmann::json& d = bench["digital"];
    if (!d.is_object()) {
        *error = "digital must be an object";
        return false;
    }
    if (d.contains("shorts")) {
        if (!d["shorts"].is_array()) {
            *error = "digital.shorts must be an array of line lists";
            return false;
        }
        for (const nlohmann::json& group : d["shorts"]) {
            std::vector<int> lines;
            if (!ReadLines(group, "shorts", &lines, error)) return false;
            faults->joined.push_back(lines);
        }
    }
    if (d.contains("stuck_low") && !ReadLines(d["stuck_low"], "stuck_low", &faults->grounded, error)) return false;
    if (d.contains("stuck_high") && !ReadLines(d["stuck_high"], "stuck_high", &faults->tiedHigh, error)) return false;
    return true;
}

DigitalLines::DigitalLines(const LineWiring& outside, const LineWiring& faults) {
    std::array<int, kDigitalLines> parent;
    std::iota(parent.begin(), parent.end(), 0);
    // Both wirings share one parent table, so a jig join of 2 and 3 plus a short of 3 and 7 makes
    // one net of three. Groups with fewer than two lines join nothing.
    for (const LineWiring* w : {&outside, &faults})
        for (const std::vector<int>& group : w->joined)
            for (size_t i = 1; i < group.size(); ++i) parent[Find(parent, group[i])] = Find(parent, group[0]);
    // Roots are final only after all the joins. The flags below are indexed by root, so tying one
    // line ties its whole net.
    for (int line = 0; line < kDigitalLines; ++line) net_[line] = Find(parent, line);
    netGrounded_.assign(kDigitalLines, false);
    netTiedHigh_.assign(kDigitalLines, false);
    for (const LineWiring* w : {&outside, &faults}) {
        for (int line : w->grounded) netGrounded_[net_[line]] = true;
        for (int line : w->tiedHigh) netTiedHigh_[net_[line]] = true;
    }
}

int DigitalLines::Net(int line) const { return net_[line]; }

uint32_t DigitalLines::Levels() const {
    // A net is low when it is tied low or an output on it drives low (low wins over a high
    // output); a line tied to the supply stays high; otherwise the pull-ups hold it high.
    std::array<bool, kDigitalLines> low{};
    for (int line = 0; line < kDigitalLines; ++line) {
        int net = Net(line);
        if (netGrounded_[net]) low[net] = true;
        if ((output_ >> line & 1u) && !(latch_ >> line & 1u)) low[net] = true;
    }
    // Needs a second pass, because a higher-numbered line may pull down a net that a lower one
    // shares.
    uint32_t word = 0;
    for (int line = 0; line < kDigitalLines; ++line) {
        int net = Net(line);
        bool high = netTiedHigh_[net] && !netGrounded_[net] ? true : !low[net];
        if (high) word |= 1u << line;
    }
    return word;
}

// Also turns the line into an output, and ignores the port masks.
void DigitalLines::WriteLine(int line, bool high) {
    output_ |= 1u << line;
    if (high) latch_ |= 1u << line;
    else latch_ &= ~(1u << line);
}

uint32_t DigitalLines::PortBits(int port, uint32_t word) const {
    return (word >> kPortFirstLine[port]) & ((1u << kPortWidth[port]) - 1u);
}

// Reads the resolved levels, not the latch, so it can differ from the value last written.
uint16_t DigitalLines::PortState(int port) const { return static_cast<uint16_t>(PortBits(port, Levels())); }

uint16_t DigitalLines::PortDirection(int port) const { return static_cast<uint16_t>(PortBits(port, output_)); }

namespace {
// Set mask bits protect their lines. With first 8, width 8, value 0xFF and mask 0xF0, portMask is
// 0x0F and 0x1200 becomes 0x1F00.
uint32_t Merge(uint32_t current, uint16_t value, uint16_t mask, int first, int width) {
    uint32_t portMask = ((1u << width) - 1u) & ~static_cast<uint32_t>(mask);
    return (current & ~(portMask << first)) | ((static_cast<uint32_t>(value) & portMask) << first);
}
}  // namespace

// Leaves the direction alone; a value latched on an input line drives it once the line becomes an
// output.
void DigitalLines::WritePortState(int port, uint16_t value) {
    latch_ = Merge(latch_, value, mask_[port], kPortFirstLine[port], kPortWidth[port]);
}

void DigitalLines::WritePortDirection(int port, uint16_t value) {
    output_ = Merge(output_, value, mask_[port], kPortFirstLine[port], kPortWidth[port]);
}

}  // namespace sim
