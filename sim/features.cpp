// The features every emulated unit is built with, in the order they are installed: the unit's
// own (sim/unit/) and the bench's physics (sim/physics/), put together here above both. A feature
// file sim/<folder>/NAME.{h,cpp} declares `std::unique_ptr<Feature> MakeNAMEFeature(FeatureEnv&)`
// and gets one line here; its scenario section is "features": {"name": {...}}.
#include "sim/physics/bench.h"
#include "sim/physics/m5_model.h"
#include "sim/unit/ethernet.h"
#include "sim/unit/feature.h"
#include "sim/unit/flash_registers.h"
#include "sim/unit/identity.h"
#include "sim/unit/restart.h"

namespace sim {

namespace {

const FeatureEntry kFeatures[] = {
    {"flash", MakeFlashFeature}, {"identity", MakeIdentityFeature}, {"restart", MakeRestartFeature},
    {"bench", MakeBenchFeature}, {"ethernet", MakeEthernetFeature}, {"m5_analog", MakeM5AnalogFeature},
};

}  // namespace

std::span<const FeatureEntry> InstalledFeatures() { return kFeatures; }

}  // namespace sim
