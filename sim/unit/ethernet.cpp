/*
 * Answers the registers for the unit's current IP address and its link check, on models that have
 * Ethernet. The factory turns the scenario section into settings, converts both addresses to
 * numbers and hands them to the feature. The feature then counts address reads to decide when the
 * stale address gives way to the real one.
 */
#include "sim/unit/ethernet.h"

#include <arpa/inet.h>

#include <array>

#include "sim/unit/device.h"

namespace sim {

namespace {

bool ParseIpv4(const std::string& text, uint32_t* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

class Ethernet : public Feature {
public:
    Ethernet(const EthernetScenario& scenario, uint32_t address, uint32_t stale)
        : scenario_(scenario), address_(address), stale_(stale) {}

    std::vector<RegisterSpan> Registers() const override {
        // The settings and their apply switch are plain registers: they only keep what is written.
        return {{reg::kIpAddress, reg::kIpAddress + 1}, {reg::kLinkCheck, reg::kLinkCheck + 1}};
    }

    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // Only a read of the whole 32-bit value is answered; a single word, a start at the second
        // register or a longer read is refused and does not count towards reads_.
        if (address == reg::kIpAddress && out.size() == 2) {
            // The count is compared before it is raised: with unreachableReads at 2, the first two
            // reads show the stale address and the third the real one.
            uint32_t shown = reads_ < scenario_.unreachableReads ? stale_ : address_;
            ++reads_;
            return Split(shown, out);
        }
        if (address == reg::kLinkCheck && out.size() == 2) return Split(scenario_.linkCheck, out);
        return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    }

    int32_t Write(uint16_t, std::span<const uint16_t>) override { return CVM_ERR_READ_ONLY; }

private:
    static int32_t Split(uint32_t value, std::span<uint16_t> out) {
        out[0] = uint16_t(value >> 16);
        out[1] = uint16_t(value);
        return 0;
    }

    EthernetScenario scenario_;
    uint32_t address_;
    uint32_t stale_;
    uint32_t reads_ = 0;
};

}  // namespace

// Keys that are absent keep the defaults already in *out. After a failure *out may hold the keys
// accepted so far, so callers should drop it; error must not be null.
bool ParseEthernetScenario(const nlohmann::json& config, EthernetScenario* out, std::string* error) {
    if (config.is_null()) return true;
    if (!config.is_object()) {
        *error = "must be an object";
        return false;
    }
    for (const char* key : {"address", "stale_address"}) {
        if (!config.contains(key)) continue;
        uint32_t parsed = 0;
        // The order matters: the type is checked before get, and parsed is filled before its top
        // octet is compared with 127.
        if (!config[key].is_string() || !ParseIpv4(config[key].get<std::string>(), &parsed) || (parsed >> 24) != 127) {
            *error = std::string(key) + " must be a loopback address 127.x.y.z";
            return false;
        }
        (std::string(key) == "address" ? out->address : out->staleAddress) = config[key].get<std::string>();
    }
    for (const char* key : {"unreachable_reads", "link_check"}) {
        if (!config.contains(key)) continue;
        if (!config[key].is_number_unsigned()) {
            *error = std::string(key) + " must be a whole number";
            return false;
        }
        (std::string(key) == "link_check" ? out->linkCheck : out->unreachableReads) = config[key].get<uint32_t>();
    }
    return true;
}

std::unique_ptr<Feature> MakeEthernetFeature(FeatureEnv& env) {
    // Leaving refusal empty tells InstallAll to skip the feature; the refusal below stops the
    // build.
    if (!env.device.facts().hasEthernet) return nullptr;
    EthernetScenario scenario;
    std::string error;
    uint32_t address = 0;
    uint32_t stale = 0;
    if (!ParseEthernetScenario(env.config, &scenario, &error) || !ParseIpv4(scenario.address, &address) ||
        !ParseIpv4(scenario.staleAddress, &stale)) {
        if (env.refusal) *env.refusal = error;
        return nullptr;
    }
    return std::make_unique<Ethernet>(scenario, address, stale);
}

}  // namespace sim
