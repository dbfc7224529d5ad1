// The calibration bench's scenario sections: malformed ones are refused with the field named.
#include <gtest/gtest.h>

#include <string>

#include "sim/meter/meter_leads.h"
#include "sim/physics/m5_model.h"

namespace {

using nlohmann::json;

// Each bad section must be refused with the offending field in the message, while an absent
// section is fine, so a scenario need not mention calibration at all.
TEST(CalibrationSections, RefuseMalformedFieldsByName) {
    struct Case {
        json features;
        const char* named;
    };
    const Case cases[] = {
        {json{{"meter", {{"noise_v", "high"}}}}, "meter.noise_v"},
        {json{{"meter", {{"noise_v", -1.0}}}}, "meter.noise_v"},
        {json{{"meter", {{"seed", -3}}}}, "meter.seed"},
        {json{{"meter", 4}}, "meter"},
        {json{{"m5_analog", {{"gain_error", 0.7}}}}, "m5_analog"},
        {json{{"m5_analog", {{"center_shift", "x"}}}}, "m5_analog.center_shift"},
        {json{{"m5_analog", json::array()}}, "m5_analog"},
    };
    for (const Case& c : cases) {
        std::string error;
        // A refusal is the return value 1; dumping the JSON on failure shows which row of the
        // table broke.
        EXPECT_EQ(sim::CheckCalibrationSections(c.features, &error), 1) << c.features.dump();
        // This is a substring search, so a row naming only "meter" or "m5_analog" accepts a
        // message about any field of that section.
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(sim::CheckCalibrationSections(json::object(), &error), 0);
    EXPECT_EQ(sim::CheckCalibrationSections(json{{"meter", {{"volts", 1.5}, {"noise_v", 1e-5}}}}, &error), 0) << error;
}

TEST(CalibrationSections, M5ConstantsDifferPerInputAndRange) {
    sim::M5Physics p;
    std::string error;
    ASSERT_EQ(sim::ParseM5Physics(json{{"gain_error", 0.02}, {"noise_counts", 0}}, &p, &error), 0) << error;
    // Input 0 on range 0 takes the gain error whole: 40/32768 volts per count times 1.02.
    EXPECT_NEAR(p.slope[0][0] / (40.0 / 32768.0), 1.02, 1e-12);
    EXPECT_NE(p.slope[1][0], p.slope[0][0]);
    // Range 1 has half the nominal step, so an error common to both ranges would make these two
    // equal.
    EXPECT_NE(p.slope[0][1] * 2, p.slope[0][0]);
    EXPECT_NE(p.center[3], p.center[4]);
    // Output 0 and its inverse.
    EXPECT_NEAR(p.DacVolts(p.dacOffset + p.dacSlope * 1.25), 1.25, 1e-12);
}

}  // namespace
