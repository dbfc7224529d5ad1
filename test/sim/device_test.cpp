/*
 * Exercises a simulated device as its clients see it: batches of register operations are framed,
 * served through a session and judged by the reply, by what a recording feature logged, or by the
 * device's own state. The fixture builds a device on a virtual clock and installs the recorder in
 * it, so time moves when a test advances it. The remaining tests build devices or key sets
 * straight from station settings, to show which flash keys and values those settings supply.
 */
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

using namespace simtest;

// Claims 30000..30003 and keeps a log of what reached it.
class Recorder : public sim::Feature {
public:
    std::vector<sim::RegisterSpan> Registers() const override { return {{30000, 30003}}; }
    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // Logged before the range check, so a refused access shows up in the log as well.
        reads.push_back({address, out.size()});
        // The span's end is inclusive, so 30004 is the first register outside it. Two registers
        // from 30002 end at 30004 and pass; two from 30003 end at 30005 and are refused.
        if (address + out.size() > 30004) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        // Each register's value encodes its own number: a read of two from 30002 yields 0xA002 and
        // 0xA003, so a wrong offset shows in the data.
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(0xA000 + address - 30000 + i);
        return 0;
    }
    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        writes.push_back({address, values.size()});
        // A write of one register succeeds and a longer one is refused, which gives tests a
        // feature failure on demand.
        return values.size() == 1 ? 0 : CVM_ERR_READ_ONLY;
    }
    void Tick(double now) override { ticks.push_back(now); }
    std::vector<std::pair<uint16_t, size_t>> reads, writes;
    std::vector<double> ticks;
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = MakeDevice(sim::DefaultScenario(sim::Model::M4, false), &clock_);
        auto recorder = std::make_unique<Recorder>();
        // Taken before the move, because Install takes ownership. The pointer is good for as long
        // as the device keeps the feature.
        recorder_ = recorder.get();
        std::string error;
        ASSERT_TRUE(device_->Install(std::move(recorder), &error)) << error;
    }
    Reply Run(const Batch& b) { return Serve(*device_, session_, b.Frame()); }

    // Declared before device_, so it is destroyed after the device that was given its address.
    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    Recorder* recorder_ = nullptr;
    sim::Session session_;
};

TEST_F(DeviceTest, OperationsReachTheFeatureThatOwnsTheirFirstRegister) {
    device_->Registers().SetU16(29998, 0x1111);
    device_->Registers().SetU16(29999, 0x2222);
    // Plain registers up to the feature's span, the rest handed to the feature whole.
    Reply r = Run(Batch().Read(29998, 4));
    ASSERT_FALSE(r.exception()) << r.code;
    // Registers 29998 and 29999 come from plain storage, 30000 and 30001 from the recorder's
    // 0xA000 pattern, joined in one reply.
    EXPECT_EQ(r.data, (Bytes{0x11, 0x11, 0x22, 0x22, 0xA0, 0x00, 0xA0, 0x01}));
    ASSERT_EQ(recorder_->reads.size(), 1u);
    EXPECT_EQ(recorder_->reads[0], (std::pair<uint16_t, size_t>{30000, 2}));
    // What the feature refuses comes back with the operation's address.
    Reply refused = Run(Batch().WriteWords(30002, {1, 2}));
    EXPECT_EQ(refused.code, CVM_ERR_READ_ONLY);
    EXPECT_EQ(refused.address, 30002);
}

TEST_F(DeviceTest, EveryRequestTicksTheFeaturesWithTheBenchTime) {
    // An empty batch is still a request and must tick.
    Run(Batch());
    clock_.Advance(2.5);
    Run(Batch().Read(20000, 1));
    ASSERT_EQ(recorder_->ticks.size(), 2u);
    // The difference is compared, so the test does not depend on the time the clock starts at.
    EXPECT_DOUBLE_EQ(recorder_->ticks[1] - recorder_->ticks[0], 2.5);
}

TEST_F(DeviceTest, OverlappingFeaturesAreRefused) {
    class Clash : public sim::Feature {
        // Shares just register 30003 with the recorder, the smallest possible overlap at an
        // inclusive end.
        std::vector<sim::RegisterSpan> Registers() const override { return {{30003, 30010}}; }
    };
    std::string error;
    EXPECT_FALSE(device_->Install(std::make_unique<Clash>(), &error));
    EXPECT_NE(error.find("30003"), std::string::npos) << error;
}

TEST_F(DeviceTest, ActionsRunWhenTheBenchClockReachesThem) {
    std::vector<int> ran;
    {
        auto lock = device_->Lock();
        // Queued with the later action first, so the final order shows that due time decides and
        // not the order of the At calls.
        device_->At(clock_.Now() + 2.0, [&] { ran.push_back(2); });
        device_->At(clock_.Now() + 1.0, [&] { ran.push_back(1); });
    }
    device_->Poll();
    EXPECT_TRUE(ran.empty());
    // At 1.5 the action due at 1.0 runs and the one due at 2.0 waits; the next advance brings the
    // clock to 2.5.
    clock_.Advance(1.5);
    device_->Poll();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    clock_.Advance(1.0);
    Run(Batch());  // requests run due actions too
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(DeviceTest, AbsentUnitAnswersNothing) {
    {
        auto lock = device_->Lock();
        device_->SetPresent(false);
    }
    Bytes reply;
    Bytes frame = Batch().Read(60000, 2).Frame();
    // Called directly because the outcome is what matters here: an absent unit must drop the
    // request, not send an exception.
    auto outcome = sim::ServeFrame(*device_, session_, frame.data(), uint32_t(frame.size()), &reply);
    EXPECT_EQ(outcome.action, sim::FrameOutcome::Drop);
}

TEST(DeviceSettings, KeysAndValuesComeFromStationSettings) {
    auto settings = std::make_unique<station::Settings>();
    std::string error;
    ASSERT_EQ(station::Settings::LoadText(TestSettings().SetHex("device.restart_command", 0x1234).Text(), "test",
                                          settings.get(), &error),
              0)
        << error;
    platform::VirtualClock clock;
    auto device = sim::Device::Build(sim::DefaultScenario(sim::Model::M4, false), std::move(settings), &clock, &error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->Keys().Get(sim::FlashKeyName::CalibrationLog), KeyOf(sim::FlashKeyName::CalibrationLog));
    uint32_t value = 0;
    EXPECT_EQ(device->SettingU32("device.restart_command", &value), 0);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_NE(device->SettingU32("device.factory_settings_key", &value), 0);

    // Without settings every region stays locked, whatever key is written.
    auto locked = sim::Device::Build(sim::DefaultScenario(sim::Model::M4, false), nullptr, &clock, &error);
    ASSERT_TRUE(locked);
    sim::Session session;
    Reply r = Serve(*locked, session, Batch().Key(0).Erase(0x1FF000).Frame());
    EXPECT_EQ(r.code, CVM_ERR_FLASH_KEY_REFUSED);
}

TEST(DeviceSettings, AKeyMissingFromTheSettingsLocksItsRegion) {
    sim::FlashKeys keys;
    station::Settings settings;
    std::string error;
    const std::string text = support::StationToml::Empty().FlashKey("web_pages", 5).FlashKey("identity", 0);
    ASSERT_EQ(station::Settings::LoadText(text, "test", &settings, &error), 0);
    std::string missing = keys.LoadFrom(settings);
    EXPECT_EQ(keys.Get(sim::FlashKeyName::WebPages), 5u);
    // Identity holds the value 0 while Calibration, below, holds nothing; the two must stay
    // distinguishable.
    EXPECT_EQ(keys.Get(sim::FlashKeyName::Identity), 0u);
    EXPECT_FALSE(keys.Get(sim::FlashKeyName::Calibration));
    EXPECT_NE(missing.find("calibration"), std::string::npos);
    // The returned text names the keys that were not found, so one that was loaded must not appear
    // in it.
    EXPECT_EQ(missing.find("web_pages"), std::string::npos);
    // A key of 0 in the settings is a key like any other; an unwritten key opens nothing.
    EXPECT_TRUE(keys.Opens(sim::FlashKeyName::Identity, 0u));
    EXPECT_FALSE(keys.Opens(sim::FlashKeyName::Identity, std::nullopt));
    EXPECT_FALSE(keys.Opens(sim::FlashKeyName::Calibration, 0u));
}

}  // namespace
