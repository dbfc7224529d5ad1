// The restart command: writing the station's restart command to 61996 makes the unit answer,
// drop its connections and leave the bus; a few seconds of bench time later it comes back
// running the firmware its info page names.
//
// Scenario section "restart": {"seconds": 5, "comes_back": true}.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/unit/feature.h"

namespace sim {

namespace reg {
constexpr uint16_t kRestart = 61996;   // uint32, write only
}  // namespace reg

// Where each model keeps the info page of its firmware image.
constexpr uint32_t kM4FirmwareInfoPage = 0x380000;
constexpr uint32_t kM5FirmwareInfoPage = 0x680000;

std::unique_ptr<Feature> MakeRestartFeature(FeatureEnv& env);

}  // namespace sim
