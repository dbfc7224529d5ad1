/*
 * Runs the M5 station steps, opening the unit and then calibrating it, against a simulated M5
 * whose output is wired to the bench meter. The success case compares the block in flash with the
 * constants the simulation is built on. The failure cases check the message and that the first
 * byte of the block is still 0xFF. The device is opened before each calibration, because
 * CalibrateM5 works on the handles that OpenCorvaneM5 leaves in the shared context.
 */
#include "src/calibration/m5_suite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bench_fixture.h"
#include "sim/physics/m5_model.h"

namespace {

using caltest::Bench;

float FloatLE(const uint8_t* p) {
    uint32_t bits = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

class M5Suite : public Bench {
protected:
    // Attach has to come first, since it provides the device that the meter source reads. The
    // expected constants are parsed from an empty description and must match those of the default
    // scenario, or the block comparison fails.
    void AttachM5() {
        Attach(sim::DefaultScenario(sim::Model::M5, false));
        // The lambda takes a copy of the pointer, so the meter source does not depend on the
        // fixture object.
        sim::Device* unit = device;
        WireMeter([unit] { return sim::M5OutputVolts(*unit); });
        std::string error;
        ASSERT_EQ(sim::ParseM5Physics(nlohmann::json(), &physics, &error), 0) << error;
    }
    sim::M5Physics physics;
};

TEST_F(M5Suite, WritesABlockMatchingTheUnit) {
    AttachM5();
    ASSERT_EQ(OpenCorvaneM5(&context), 0) << context.resultText;
    EXPECT_STREQ(context.resultText, "Corvane M5 Found");
    EXPECT_EQ(context.status, Passed);
    EXPECT_NE(context.devices[0], 0);
    // Both handle slots refer to the one unit that was opened.
    EXPECT_EQ(context.devices[1], context.devices[0]);

    ASSERT_EQ(CalibrateM5(&context), 0) << context.resultText;
    EXPECT_STREQ(context.resultText, "Cal Complete");
    EXPECT_EQ(context.status, Passed);

    auto block = FlashBytes(kM5BlockAddress, kM5BlockSize);
    EXPECT_EQ(block[0], 0x1B);
    EXPECT_EQ(block[3], 0x29);
    for (int input = 0; input < kM5Inputs; ++input) {
        for (int range = 0; range < kM5Ranges; ++range) {
            const uint8_t* r = block.data() + M5InputRecordOffset(input, range);
            double slope = physics.slope[input][range];
            // The offset is the voltage at a raw reading of zero. With volts = slope * (raw -
            // center), that is -center * slope.
            double offset = -physics.center[input] * slope;
            SCOPED_TRACE(::testing::Message() << "input " << input << " range " << range);
            // Slopes and offsets differ widely in size between ranges, so they are compared as
            // ratios, to one part in a thousand; the center is compared in absolute counts.
            EXPECT_NEAR(FloatLE(r) / slope, 1.0, 1e-3);
            EXPECT_EQ(FloatLE(r + 4), -FloatLE(r));
            EXPECT_NEAR(FloatLE(r + 8), physics.center[input], 0.5);
            EXPECT_NEAR(FloatLE(r + 12) / offset, 1.0, 1e-3);
        }
    }
    const uint8_t* out = block.data() + kM5OutputRecordsOffset;
    EXPECT_NEAR(FloatLE(out) / physics.dacSlope, 1.0, 1e-3);
    EXPECT_NEAR(FloatLE(out + 12), physics.dacOffset, 2.0);
    // The output record is stored twice in a row, and both copies must be identical.
    EXPECT_EQ(0, std::memcmp(out, out + 16, 16));
    // One line per input and range, then the output's.
    const std::string& text = console.Output();
    EXPECT_NE(text.find("AIN3, range = 7 : slope = "), std::string::npos);
    EXPECT_NE(text.find("DAC0 : slope = "), std::string::npos);
    EXPECT_EQ(text.find("Encountered Error"), std::string::npos);
}

TEST_F(M5Suite, OpensNoM4) {
    Attach(sim::DefaultScenario(sim::Model::M4, false));
    EXPECT_EQ(OpenCorvaneM5(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_EQ(context.devices[0], 0);
    // The 19 characters compared end with the opening parenthesis; what follows it is left open.
    EXPECT_EQ(std::strncmp(context.resultText, "No Corvanes found (", 19), 0) << context.resultText;
}

TEST_F(M5Suite, WithoutAMeterWritesNothing) {
    AttachM5();
    bench_.SetMeterMissing(true);
    // Opening the unit succeeds without a meter; only the calibration needs one.
    ASSERT_EQ(OpenCorvaneM5(&context), 0);
    EXPECT_EQ(CalibrateM5(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "HP34401A not found");
    auto block = FlashBytes(kM5BlockAddress, kM5BlockSize);
    // A written block begins with 0x1B, so 0xFF here means that the flash is still erased.
    EXPECT_EQ(block[0], 0xFF);
}

TEST_F(M5Suite, ReadingsThatNeverCameWriteNothing) {
    AttachM5();
    sim::MeterFaults slow;
    slow.slowFactor = 20.0;  // a reading takes longer than a measurement may
    meter->SetFaults(slow);
    ASSERT_EQ(OpenCorvaneM5(&context), 0);
    EXPECT_EQ(CalibrateM5(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "HP Communication Failure");
    EXPECT_EQ(FlashBytes(kM5BlockAddress, kM5BlockSize)[0], 0xFF);
}

TEST_F(M5Suite, AReadErrorWritesNothing) {
    AttachM5();
    ASSERT_EQ(OpenCorvaneM5(&context), 0);
    // The unit stops answering part-way through the first range.
    bench_.Unplug();
    EXPECT_EQ(CalibrateM5(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_EQ(std::strncmp(context.resultText, "Comm Error: (", 13), 0) << context.resultText;
    // The line of a range is printed only once its constants are known, so its absence shows that
    // the error ended the run within the first range.
    EXPECT_EQ(console.Output().find("AIN0, range = 0"), std::string::npos);
    auto block = FlashBytes(kM5BlockAddress, kM5BlockSize);
    EXPECT_EQ(block[0], 0xFF);
}

}  // namespace
