/*
 * Turns the nominal values of a unit into those of one numbered unit of a lot. ParseLotScenario
 * reads and checks the "lot" section; ApplyLot then changes the converter, output, source and jig
 * values in place, first by random spread and then by an optional drift. Both use DriftTarget to
 * resolve the drifting value's name, so a name that parses is one that can be applied. The random
 * draws come from one generator in a fixed order, which is what makes a unit repeatable.
 */
#include "sim/physics/lot.h"

#include <random>

namespace sim {

namespace {

// One sigma of the unit-to-unit spread at spread 1.0.
constexpr double kCenterCounts = 2.0;       // converter centers
// Relative sigmas multiply a value, the others are added to it: 3e-4 moves a slope by 0.03 %,
// while a center moves by 2 counts whatever its size.
constexpr double kSlopeRelative = 3e-4;     // converter slopes
constexpr double kDacSlopeRelative = 5e-4;  // output codes per volt
constexpr double kDacOffsetCodes = 2.0;
constexpr double kCurrentRelative = 1.5e-3;  // the 10 uA and 200 uA sources
constexpr double kBiasRelative = 0.1;
constexpr double kSupplyVolts = 0.01;     // what reaches the unit through the jig's contacts
constexpr double kSupplyRelative = 0.02;  // the current the unit draws

// The values a drift may name, as places in the unit's true values.
double* DriftTarget(const std::string& name, ConverterConstants* converter, DacConstants* dac, UnitSources* sources,
                    JigScenario* jig) {
    if (name == "supply_v") return &jig->supplyVolts;
    if (name == "supply_a") return &jig->supplyAmps;
    if (name == "i10_a") return &sources->current10uA;
    if (name == "i200_a") return &sources->current200uA;
    if (name == "bias_a") return &sources->biasCurrent;
    for (int n = 0; n < 2; ++n) {
        if (name == "dac" + std::to_string(n) + "_slope") return &dac->slope[n];
        if (name == "dac" + std::to_string(n) + "_offset") return &dac->offset[n];
    }
    for (int r = 0; r < kRangeCount; ++r) {
        if (name == "hs_center_" + std::to_string(r)) return &converter->hs[r].center;
        if (name == "hr_center_" + std::to_string(r)) return &converter->hr[r].center;
    }
    // Null means an unknown name; the parser relies on this to refuse it.
    return nullptr;
}

bool Number(const nlohmann::json& section, const char* key, double* out, std::string* error) {
    if (!section.contains(key)) return true;
    if (!section[key].is_number()) {
        *error = std::string("lot.") + key + " must be a number";
        return false;
    }
    *out = section[key].get<double>();
    return true;
}

}  // namespace

bool ParseLotScenario(const nlohmann::json& bench, LotScenario* out, std::string* error) {
    if (!bench.contains("lot")) return true;
    const nlohmann::json& lot = bench["lot"];
    if (!lot.is_object()) {
        *error = "lot must be an object";
        return false;
    }
    // An empty "lot" object is enough to switch the spread on, as unit 0 with seed 1 and spread
    // 1.0.
    out->given = true;
    double unit = 0, seed = 1, from = 0;
    if (!Number(lot, "unit", &unit, error) || !Number(lot, "seed", &seed, error) ||
        !Number(lot, "spread", &out->spread, error))
        return false;
    // The upper bound on unit keeps the cast to 32 bits below in range. Fractions are cut off
    // there: 17.9 becomes 17.
    if (unit < 0 || unit > 1e9 || seed < 0 || out->spread < 0) {
        *error = "lot: unit and seed are counts, spread is at least 0";
        return false;
    }
    out->unit = static_cast<uint32_t>(unit);
    out->seed = static_cast<uint64_t>(seed);
    if (lot.contains("drift")) {
        const nlohmann::json& d = lot["drift"];
        if (!d.is_object() || !d.contains("value") || !d["value"].is_string()) {
            *error = "lot.drift needs the name of a value: {\"value\": \"i200_a\", \"per_unit\": ...}";
            return false;
        }
        out->drift = d["value"].get<std::string>();
        // Throwaway values: DriftTarget needs somewhere to point, and here only whether it finds
        // the name matters.
        ConverterConstants c;
        DacConstants dac;
        UnitSources sources;
        JigScenario jig;
        if (!DriftTarget(out->drift, &c, &dac, &sources, &jig)) {
            *error = "lot.drift: no value called " + out->drift +
                     " (supply_v, supply_a, i10_a, i200_a, bias_a, dacN_slope, dacN_offset, hs_center_R, hr_center_R)";
            return false;
        }
        if (!Number(d, "per_unit", &out->perUnit, error) || !Number(d, "from_unit", &from, error)) return false;
        if (from < 0) {
            *error = "lot.drift.from_unit is a count";
            return false;
        }
        out->driftFrom = static_cast<uint32_t>(from);
    }
    return true;
}

void ApplyLot(const LotScenario& lot, ConverterConstants* converter, DacConstants* dac, UnitSources* sources,
              JigScenario* jig) {
    if (!lot.given) return;
    // Multiplying the seed keeps neighbouring lots apart: with a plain sum, seed 1 unit 2 and seed
    // 2 unit 1 would be the same unit. The unsigned arithmetic may wrap, which does no harm.
    std::mt19937_64 rng(lot.seed * 0x9E3779B97F4A7C15ull + lot.unit);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Each call takes the next number even at spread 0, so changing the spread scales a unit's
    // deviations without reshuffling them. A new draw put between the existing ones would change
    // every value after it. The standard leaves the distribution's algorithm open, so another
    // standard library may give other numbers.
    auto draw = [&](double sigma) { return lot.spread * sigma * normal(rng); };
    for (auto* ranges : {&converter->hs, &converter->hr}) {
        for (RangeConstants& r : *ranges) {
            r.center += draw(kCenterCounts);
            // One factor for both slopes of a range, so their ratio stays as it was.
            double scale = 1.0 + draw(kSlopeRelative);
            r.pSlope *= scale;
            r.nSlope *= scale;
        }
    }
    for (int n = 0; n < 2; ++n) {
        dac->slope[n] *= 1.0 + draw(kDacSlopeRelative);
        dac->offset[n] += draw(kDacOffsetCodes);
    }
    sources->current10uA *= 1.0 + draw(kCurrentRelative);
    sources->current200uA *= 1.0 + draw(kCurrentRelative);
    sources->biasCurrent *= 1.0 + draw(kBiasRelative);
    // Drawn after the others, so that a unit's other values are those it always had.
    jig->supplyVolts += draw(kSupplyVolts);
    jig->supplyAmps *= 1.0 + draw(kSupplyRelative);
    // The first drifting unit has already moved one step: with from_unit 30, unit 30 gets one step
    // and unit 32 three. The comparison also keeps the unsigned subtraction from wrapping.
    if (!lot.drift.empty() && lot.unit >= lot.driftFrom) {
        // The name must be one DriftTarget knows, as ParseLotScenario ensures, because the pointer
        // is used unchecked. The step comes on top of the spread and is not scaled by it.
        double* target = DriftTarget(lot.drift, converter, dac, sources, jig);
        *target += lot.perUnit * static_cast<double>(lot.unit - lot.driftFrom + 1);
    }
}

}  // namespace sim
