// The features every emulated unit is built with, in the order they are installed. A feature
// file sim/NAME.{h,cpp} declares `std::unique_ptr<Feature> MakeNAMEFeature(FeatureEnv&)` and
// gets one line here; its scenario section is "features": {"name": {...}}.
#include "sim/feature.h"
#include "sim/flash_registers.h"
#include "sim/restart.h"

namespace sim {

namespace {

const FeatureEntry kFeatures[] = {
    {"flash", MakeFlashFeature},
    {"restart", MakeRestartFeature},
};

}  // namespace

std::span<const FeatureEntry> InstalledFeatures() { return kFeatures; }

}  // namespace sim
