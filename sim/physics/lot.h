// A unit of a production lot: its true values drawn around the bench section's own with the
// spread parts have from unit to unit (seeded by the unit's number, so a unit is the same every
// time it is built), and optionally one value drifting a step with every unit from a given unit
// on, as a process does when a reference ages or a supplier's parts change.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/physics/analog.h"
#include "sim/physics/jig.h"

namespace sim {

struct LotScenario {
    bool given = false;  // no "lot" section: the unit keeps the section's values
    uint32_t unit = 0;   // the unit's number in the lot
    uint64_t seed = 1;
    double spread = 1.0;     // scales every spread below
    std::string drift;       // the drifting value's name; empty for none
    double perUnit = 0.0;    // its step per unit, in the value's own unit
    uint32_t driftFrom = 0;  // the first unit that has moved
};

// Reads "lot" of the bench section: {"unit": 17, "seed": 1, "spread": 1.0,
// "drift": {"value": "i200_a", "per_unit": 2e-7, "from_unit": 30}}.
bool ParseLotScenario(const nlohmann::json& bench, LotScenario* out, std::string* error);

// Moves the true values of one unit of the lot, and its supply as the jig measures it (the
// voltage reaching it and the current it draws: "supply_v", "supply_a" for a drift).
void ApplyLot(const LotScenario& lot, ConverterConstants* converter, DacConstants* dac, UnitSources* sources,
              JigScenario* jig);

}  // namespace sim
