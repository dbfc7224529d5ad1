// The restart command: writing the station's restart command to 61996 makes the unit answer,
// drop its connections and leave the bus; a few seconds of bench time later it comes back
// running the firmware its info page names (the model's firmwareInfoPage).
//
// Scenario section "restart": {"seconds": 5, "comes_back": true}.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/unit/feature.h"
#include "sim/unit/models.h"

namespace sim {

namespace reg {
constexpr uint16_t kRestart = 61996;  // uint32, write only
}  // namespace reg

std::unique_ptr<Feature> MakeRestartFeature(FeatureEnv& env);

}  // namespace sim
