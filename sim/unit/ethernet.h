// The unit's Ethernet side as its registers show it: the current IP address (49100), the
// settings 49160-49164 and their apply switch 48003, and the link check 49600. The emulator
// listens on that address (a loopback 127.0.0.x), so a TCP open is a real connection.
#pragma once

#include <memory>
#include <string>

#include "sim/unit/feature.h"

namespace sim {

namespace reg {
constexpr uint16_t kEthernetApply = 48003;
constexpr uint16_t kIpAddress = 49100;         // uint32, most significant byte first
constexpr uint16_t kEthernetSettings = 49160;  // 5 × uint16: DHCP, then four settings
constexpr uint16_t kLinkCheck = 49600;         // uint32, 11 on a working link
}  // namespace reg

struct EthernetScenario {
    std::string address = "127.0.0.2";
    // Before its link is up the unit still shows an address nothing answers on: the first
    // `unreachable_reads` reads of 49100 give stale_address, so that many opens fail.
    uint32_t unreachableReads = 0;
    std::string staleAddress = "127.0.0.254";
    uint32_t linkCheck = 11;
};
bool ParseEthernetScenario(const nlohmann::json& config, EthernetScenario* out, std::string* error);

std::unique_ptr<Feature> MakeEthernetFeature(FeatureEnv& env);

}  // namespace sim
