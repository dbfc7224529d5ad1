// The features every emulated unit is built with, in the order they are installed. A feature
// file sim/NAME.{h,cpp} declares `std::unique_ptr<Feature> MakeNAMEFeature(FeatureEnv&)` and
// gets one line here; its scenario section is "features": {"name": {...}}.
#include "sim/bench.h"
#include "sim/ethernet.h"
#include "sim/feature.h"
#include "sim/flash_registers.h"
#include "sim/identity.h"
#include "sim/m5_model.h"
#include "sim/restart.h"

namespace sim {

namespace {

const FeatureEntry kFeatures[] = {
    {"flash", MakeFlashFeature},
    {"identity", MakeIdentityFeature},
    {"restart", MakeRestartFeature},
    {"bench", MakeBenchFeature},
    {"ethernet", MakeEthernetFeature},
    {"m5_analog", MakeM5AnalogFeature},
};

}  // namespace

std::span<const FeatureEntry> InstalledFeatures() { return kFeatures; }

}  // namespace sim
