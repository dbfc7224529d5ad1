/*
 * Builds simulated devices from small JSON scenarios and checks the bench behind them: the
 * converter, calibrated volts, the jig's wiring and memory, digital port masks and streams.
 * BenchModel puts a device on a virtual clock, and its tests drive it mainly through register
 * writes and reads, looking into the bench itself where they need its inner state. Make has to
 * come first in such a test, because device_ is null until then. The ConverterModel tests need no
 * device and call the converter directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/physics/bench.h"
#include "sim/unit/device.h"
#include "sim/unit/ethernet.h"
#include "sim/unit/register_space.h"
#include "sim/unit/scenario.h"
#include "test/sim/sim_test_util.h"

namespace {

class BenchModel : public ::testing::Test {
protected:
    // The argument goes inside the braces of the bench section, so an empty one gives a bench with
    // defaults. A failed ASSERT leaves only this function: device_ may stay null and the test goes
    // on.
    void Make(const std::string& bench, bool pro = false) {
        std::string error;
        sim::Scenario scenario;
        std::string text = std::string(R"({"model": "m4", "pro": )") + (pro ? "true" : "false") +
                           R"(, "features": {"bench": {)" + bench + "}}}";
        ASSERT_EQ(sim::ParseScenario(text, "test", &scenario, &error), 0) << error;
        device_ = simtest::MakeDevice(scenario, &clock_);
        ASSERT_TRUE(device_);
    }
    void Write(uint16_t address, std::vector<uint16_t> words) {
        auto lock = device_->Lock();
        ASSERT_EQ(device_->Write(address, words), 0) << address;
    }
    void WriteFloat(uint16_t address, float value) {
        uint32_t b = sim::FloatBits(value);
        // High word first: 1.5f is 0x3FC00000 and goes out as 0x3FC0, 0x0000.
        Write(address, {uint16_t(b >> 16), uint16_t(b)});
    }
    uint32_t Read32(uint16_t address) {
        auto lock = device_->Lock();
        uint16_t w[2] = {};
        EXPECT_EQ(device_->Read(address, w), 0) << address;
        return (uint32_t(w[0]) << 16) | w[1];
    }
    float ReadFloat(uint16_t address) { return sim::BitsFloat(Read32(address)); }
    // Range code, resolution index, negative channel of one input.
    void Configure(int channel, float range, uint16_t resolution, uint16_t negative = 199) {
        // The range is a float and takes two registers per channel, the other settings one:
        // channel 6 uses 40012, 41506 and 41006, and its volts are read at 12.
        WriteFloat(uint16_t(40000 + 2 * channel), range);
        Write(uint16_t(41500 + channel), {resolution});
        Write(uint16_t(41000 + channel), {negative});
    }
    sim::Bench& bench() { return *sim::FindBench(*device_); }

    // Declared before device_, which is given its address, so the clock is destroyed after the
    // device.
    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
};

TEST(ConverterModel, RawIsCountsTimes256AndSaturatesAt24Bits) {
    sim::ConverterScenario quiet;
    quiet.truth = sim::NominalConverter();
    quiet.noiseScale = 0.0;
    sim::Converter converter(quiet, false);
    EXPECT_EQ(converter.Convert(3, 0.0, 0, 8), 33523u * 256u);
    double counts = 33523.0 + 1.0 / 0.00031580578;
    EXPECT_EQ(converter.Convert(3, 1.0, 0, 8), uint32_t(std::floor(counts * 256.0)));
    double negative = 33523.0 - 0.05 / 3.1581e-06;
    EXPECT_EQ(converter.Convert(3, -0.05, 2, 8), uint32_t(std::floor(negative * 256.0)));
    // 12 V is about 37998 counts above the center of 33523, past the 65536 that 24 bits hold at
    // 256 steps per count; -12 V falls below zero. On range index 2 half a volt is already too
    // much.
    EXPECT_EQ(converter.Convert(3, 12.0, 0, 8), 0xFFFFFFu);
    EXPECT_EQ(converter.Convert(3, -12.0, 0, 8), 0u);
    EXPECT_EQ(converter.Convert(3, 0.5, 2, 8), 0xFFFFFFu);
}

TEST(ConverterModel, NoiseShrinksWithTheResolutionIndexAndGrowsOnSmallRanges) {
    sim::ConverterScenario scenario;
    scenario.truth = sim::NominalConverter();
    sim::Converter converter(scenario, true);
    auto spread = [&](int range, int resolution) {
        // Peak to peak over 128 readings; the division by 256 turns raw steps back into counts.
        uint32_t lo = UINT32_MAX, hi = 0;
        for (int i = 0; i < 128; ++i) {
            uint32_t raw = converter.Convert(15, 0.0, range, resolution);
            lo = std::min(lo, raw);
            hi = std::max(hi, raw);
        }
        return (hi - lo) / 256.0;
    };
    double r1 = spread(0, 1), r8 = spread(0, 8), r12 = spread(0, 12);
    EXPECT_GT(r1, r8);
    EXPECT_GT(r8, r12);
    EXPECT_GT(r12, 0.0);
    EXPECT_GT(spread(3, 8), r8);
}

TEST_F(BenchModel, VoltsRegistersUseTheStoredConstantsOrTheNominalOnesWhenBlank) {
    Make(
        R"("noise": {"scale": 0}, "converter": {"center_offset": [0,0,0,0], "slope_scale": [1,1,1,1], "asymmetry": 0})");
    Configure(6, 9.9f, 8);
    float blank = ReadFloat(12);
    EXPECT_NEAR(blank, 5.02, 0.0005);  // the default supply, read through nominal constants
    // A calibration area whose 10 V PSlope is twice the truth doubles the reported volts.
    uint8_t area[512] = {};
    // Only the first slope is doubled. The input reads above the center, where the positive slope
    // applies, so 5.02 V becomes about 10.04 V.
    const float constants[4] = {2 * 0.00031580578f, -0.0003158058f, 33523.0f, -10.586956522f};
    for (int i = 0; i < 4; ++i) sim::PutBe32(area + 4 * i, sim::FloatBits(constants[i]));
    {
        auto lock = device_->Lock();
        device_->Flash().Load(0x3C4000, std::span<const uint8_t>(area, sizeof area));
    }
    EXPECT_NEAR(ReadFloat(12), 2 * blank, 0.001);
}

TEST_F(BenchModel, DifferentialInputsAndTheChainPath) {
    Make(R"("noise": {"scale": 0}, "jig": {"supply_v": 5.0, "supply_a": 0.2})");
    Configure(6, 0.09f, 8, 7);
    EXPECT_NEAR(ReadFloat(12), 0.2 * 0.1, 0.0002);  // the shunt, fifth jig value 0.1 ohm

    WriteFloat(30014, 1.5f);
    Write(2005, {1});
    EXPECT_NEAR(bench().jig().ChainVolts(), 1.5, 1e-9);
    Configure(8, 9.9f, 8, 9);
    EXPECT_NEAR(ReadFloat(16), 1.5, 0.002);
    // Clearing this register drops the chain to a twentieth of the set voltage, 1.5 / 20 = 0.075
    // V, while 30014 goes on reading 1.5. The smaller range then fits and allows the tighter
    // tolerance.
    Write(2005, {0});
    EXPECT_NEAR(bench().jig().ChainVolts(), 0.075, 1e-9);
    Configure(8, 0.09f, 8, 9);
    EXPECT_NEAR(ReadFloat(16), 0.075, 0.0002);
    EXPECT_FLOAT_EQ(ReadFloat(30014), 1.5f);
}

TEST_F(BenchModel, TheJigMemoryAnswersOnItsBusOnly) {
    Make(R"("jig": {"code": 12})");
    auto transaction = [&](uint16_t busAddress) {
        // The fifth word is the bus address. Write takes and releases the lock itself, so the lock
        // for the read is taken only afterwards.
        Write(5100, {7, 6, 65535, 0, busAddress, 0, 0, 0, 1, 32, 0});
        auto lock = device_->Lock();
        uint16_t words[16];
        EXPECT_EQ(device_->Read(5160, words), 0);
        return std::vector<uint16_t>(words, words + 16);
    };
    std::vector<uint16_t> memory = transaction(0x50);
    EXPECT_EQ(memory[0], 12);      // bytes 0 and 1: unused, code
    EXPECT_EQ(memory[1], 6);       // type
    EXPECT_EQ(memory[2], 0x4040);  // 3.0f, high half
    std::vector<uint16_t> nobody = transaction(0x51);
    for (uint16_t w : nobody) EXPECT_EQ(w, 0xFFFF);
}

TEST_F(BenchModel, AMaskHoldsForItsOwnRequestOnly) {
    Make(R"("jig": {"attached": false})");
    {
        auto lock = device_->Lock();
        device_->BeginRequest();
        // A set mask bit shields its line: 0xFF & ~0xFE leaves 0x01. Both writes belong to one
        // request; the next BeginRequest drops the mask, and the same direction write then reaches
        // all eight lines.
        uint16_t mask[1] = {0xFE}, direction[1] = {0xFF};
        ASSERT_EQ(device_->Write(2701, mask), 0);
        ASSERT_EQ(device_->Write(2601, direction), 0);
    }
    EXPECT_EQ(bench().lines().PortDirection(1), 0x01);  // only EIO0 was free to change
    {
        auto lock = device_->Lock();
        device_->BeginRequest();
        uint16_t direction[1] = {0xFF};
        ASSERT_EQ(device_->Write(2601, direction), 0);
    }
    EXPECT_EQ(bench().lines().PortDirection(1), 0xFF);
}

TEST_F(BenchModel, StreamsPaceOnTheBenchClock) {
    Make("");
    sim::Feature* streamer = device_->Streamer();
    ASSERT_NE(streamer, nullptr);
    sim::StreamSetup setup;
    setup.scansPerRead = 100;
    setup.scanRate = 1000.0f;
    setup.addresses = {0, 2, 4, 30};
    sim::StreamStarted started;
    ASSERT_EQ(streamer->StreamStart(setup, &started), 0);
    EXPECT_EQ(started.warning, 0);
    sim::StreamBlock block;
    // 100 scans at 1000 per second take 0.1 s, so three reads sleep 0.3 s of virtual time. Each
    // block holds 100 scans of 4 addresses, 400 values.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(streamer->StreamRead(&block), 0);
    EXPECT_NEAR(clock_.Slept(), 0.3, 1e-6);
    EXPECT_EQ(block.values.size(), 400u);
    EXPECT_EQ(block.deviceBacklog, 0u);
    EXPECT_EQ(streamer->StreamStop(), 0);
    EXPECT_EQ(streamer->StreamStop(), CVM_ERR_STREAM_NOT_RUNNING);
    // Volts are floats on even addresses; 3 is the second half of the one at 2.
    setup.addresses = {3};
    EXPECT_EQ(streamer->StreamStart(setup, &started), CVM_ERR_ADDRESS_OUT_OF_RANGE);
}

TEST_F(BenchModel, AFasterRateThanTheUnitRunsStartsWithAWarning) {
    Make(R"("stream": {"max_rate": 400})");
    sim::StreamSetup setup;
    setup.scansPerRead = 100;
    setup.scanRate = 1000.0f;
    setup.addresses = {30};
    sim::StreamStarted started;
    ASSERT_EQ(device_->Streamer()->StreamStart(setup, &started), 0);
    // The start still returns 0, so a caller learns of the lowered rate only from warning and
    // scanRate.
    EXPECT_EQ(started.warning, CVM_STREAM_STARTED_WITH_WARNING);
    EXPECT_FLOAT_EQ(started.scanRate, 400.0f);
}

TEST(BenchScenarioCheck, BadSectionsAreRefusedWithAMessage) {
    const char* cases[][2] = {
        {R"({"features": {"bench": {"jig": {"code": 300}}}})", "bench: jig.code"},
        {R"({"features": {"bench": {"converter": {"slope_scale": [1, 2]}}}})", "bench: converter.slope_scale"},
        {R"({"features": {"bench": {"digital": {"shorts": [[5, 40]]}}}})", "bench: digital.shorts"},
        {R"({"features": {"ethernet": {"address": "10.0.0.1"}}})", "ethernet: address"},
    };
    platform::VirtualClock clock;
    for (auto& k : cases) {
        sim::Scenario scenario;
        std::string error;
        // Parsing accepts these sections; the refusal comes from Build, whose message has to start
        // with the section and the key at fault.
        ASSERT_EQ(sim::ParseScenario(k[0], "test", &scenario, &error), 0) << error;
        auto device = sim::Device::Build(scenario, simtest::TestKeys(), &clock, &error);
        EXPECT_FALSE(device);
        EXPECT_EQ(error.rfind(k[1], 0), 0u) << error;
    }
}

}  // namespace
