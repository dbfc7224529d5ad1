// A production lot: units spread around the scenario's values, the same unit the same every
// time, and one value drifting from a given unit on.
#include "sim/physics/lot.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/unit/device.h"
#include "sim/unit/scenario.h"

namespace {

using nlohmann::json;

// The four sets of values that ApplyLot changes, each starting at its nominal or default value, so
// any difference from those comes from the lot.
struct Unit {
    sim::ConverterConstants converter = sim::NominalConverter();
    sim::DacConstants dac = sim::NominalDac();
    sim::UnitSources sources;
    sim::JigScenario jig;
};

// Takes only the inner lot section and wraps it under the "lot" key that the parser looks for. A
// parse error is recorded as a test failure, but the function still returns a unit.
Unit Build(const json& lot) {
    sim::LotScenario parsed;
    std::string error;
    EXPECT_TRUE(sim::ParseLotScenario(json{{"lot", lot}}, &parsed, &error)) << error;
    Unit u;
    sim::ApplyLot(parsed, &u.converter, &u.dac, &u.sources, &u.jig);
    return u;
}

TEST(Lot, UnitsSpreadAroundTheValuesAndRepeat) {
    // Two builds with equal unit and seed must agree to the last bit, hence the exact comparisons.
    // The third changes only the unit number, which alone must be enough to give other values.
    Unit a = Build({{"unit", 3}, {"seed", 7}});
    Unit again = Build({{"unit", 3}, {"seed", 7}});
    Unit b = Build({{"unit", 4}, {"seed", 7}});
    EXPECT_EQ(a.sources.current200uA, again.sources.current200uA);
    EXPECT_EQ(a.converter.hs[0].center, again.converter.hs[0].center);
    EXPECT_NE(a.sources.current200uA, b.sources.current200uA);
    EXPECT_NE(a.dac.offset[0], b.dac.offset[0]);
    // A spread, not a different product: within a few sigma of the values.
    const sim::UnitSources plain;
    EXPECT_NEAR(a.sources.current200uA / plain.current200uA, 1.0, 0.01);
    EXPECT_NEAR(a.converter.hs[0].center, sim::NominalConverter().hs[0].center, 10.0);
    // With a spread of 0 the draw adds nothing, so the value equals the plain one exactly and not
    // just closely.
    Unit flat = Build({{"unit", 3}, {"seed", 7}, {"spread", 0}});
    EXPECT_EQ(flat.sources.current200uA, plain.current200uA);
}

TEST(Lot, ADriftMovesItsValueAStepPerUnitFromItsFirstUnitOn) {
    json drift = {{"value", "i200_a"}, {"per_unit", 1e-7}, {"from_unit", 10}};
    // Returns how far the drift moved the 200 uA source for one unit. Both builds share unit and
    // seed, so their random spread cancels and only the drift is left.
    auto at = [&](int unit) {
        Unit still = Build({{"unit", unit}, {"seed", 2}});
        Unit moved = Build({{"unit", unit}, {"seed", 2}, {"drift", drift}});
        EXPECT_EQ(still.sources.current10uA, moved.sources.current10uA);  // nothing else moves
        return moved.sources.current200uA - still.sources.current200uA;
    };
    // Unit 9 comes before from_unit and does not move. Unit 10 already has one full step, and unit
    // 29 has 29 - 10 + 1 = 20 steps.
    EXPECT_EQ(at(9), 0.0);
    EXPECT_NEAR(at(10), 1e-7, 1e-15);
    EXPECT_NEAR(at(29), 20e-7, 1e-15);
}

TEST(Lot, TheSupplyAUnitDrawsSpreadsAndDrifts) {
    const sim::JigScenario plain;
    Unit a = Build({{"unit", 3}, {"seed", 7}}), b = Build({{"unit", 4}, {"seed", 7}});
    EXPECT_NE(a.jig.supplyVolts, b.jig.supplyVolts);
    // The voltage is held to an absolute 0.05 V, the current below to a tenth of its plain value.
    EXPECT_NEAR(a.jig.supplyVolts, plain.supplyVolts, 0.05);
    EXPECT_NEAR(a.jig.supplyAmps / plain.supplyAmps, 1.0, 0.1);
    for (const char* value : {"supply_v", "supply_a"}) {
        SCOPED_TRACE(value);
        // Unit 8 with a drift from unit 5 has taken 8 - 5 + 1 = 4 steps of -0.01, which gives the
        // -0.04 expected below for volts and amps alike.
        json drift = {{"value", value}, {"per_unit", -0.01}, {"from_unit", 5}};
        Unit still = Build({{"unit", 8}, {"seed", 2}});
        Unit moved = Build({{"unit", 8}, {"seed", 2}, {"drift", drift}});
        EXPECT_EQ(still.sources.current200uA, moved.sources.current200uA);
        const bool volts = std::string(value) == "supply_v";
        EXPECT_NEAR((volts ? moved.jig.supplyVolts : moved.jig.supplyAmps) -
                        (volts ? still.jig.supplyVolts : still.jig.supplyAmps),
                    -0.04, 1e-12);
        // The supply value that was not named must stay exactly the same, so a drift on one cannot
        // leak into the other.
        EXPECT_EQ(volts ? moved.jig.supplyAmps : moved.jig.supplyVolts,
                  volts ? still.jig.supplyAmps : still.jig.supplyVolts);
    }
}

TEST(Lot, BadSectionsAreRefusedWithTheField) {
    struct Case {
        json lot;
        // A part of the error text that must appear, so a section refused for some other reason
        // still fails the test.
        const char* mentions;
    } cases[] = {{json::array(), "lot must be an object"},
                 {{{"unit", "seven"}}, "lot.unit"},
                 {{{"unit", -1}}, "unit and seed"},
                 {{{"drift", {{"value", "flux"}}}}, "no value called flux"},
                 {{{"drift", {{"per_unit", 1}}}}, "lot.drift needs"},
                 {{{"drift", {{"value", "dac0_offset"}, {"per_unit", "x"}}}}, "lot.per_unit"}};
    for (const Case& c : cases) {
        sim::LotScenario parsed;
        std::string error;
        EXPECT_FALSE(sim::ParseLotScenario(json{{"lot", c.lot}}, &parsed, &error)) << c.lot.dump();
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    // The unit itself is refused with the message.
    sim::Scenario scenario = sim::DefaultScenario(sim::Model::M4, true);
    // The lot section sits under features.bench here. Device::Build must return null and pass on
    // the lot parser's own message, so whoever wrote the scenario learns which value name was
    // wrong.
    scenario.features["bench"] = {{"lot", {{"drift", {{"value", "flux"}}}}}};
    sim::FlashKeys keys;
    std::string error;
    EXPECT_EQ(sim::Device::Build(scenario, keys, nullptr, &error), nullptr);
    EXPECT_NE(error.find("no value called flux"), std::string::npos) << error;
}

}  // namespace
