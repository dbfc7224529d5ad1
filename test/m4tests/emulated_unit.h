// An emulated M4 (and, by default, its jig) plugged into the device library in this process,
// opened over USB into a TestContext, with virtual time and a captured console.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "cvm/cvm.h"
#include "sim/physics/bench.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "sim/unit/register_space.h"
#include "sim/unit/scenario.h"
#include "src/module/test_module.h"

namespace m4test {

// A feature that answers one 32-bit register from a script: value(n) for its n-th read (from 1).
class ScriptedRegister : public sim::Feature {
public:
    ScriptedRegister(uint16_t address, std::function<uint32_t(uint64_t)> value)
        : address_(address), value_(std::move(value)) {}
    std::vector<sim::RegisterSpan> Registers() const override { return {{address_, uint16_t(address_ + 1)}}; }
    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        if (address != address_ || out.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        uint32_t v = value_(++reads_);
        out[0] = uint16_t(v >> 16);
        out[1] = uint16_t(v);
        return 0;
    }
    uint64_t reads() const { return reads_; }

private:
    uint16_t address_;
    std::function<uint32_t(uint64_t)> value_;
    uint64_t reads_ = 0;
};

class EmulatedUnit {
public:
    // scenario: the JSON of a scenario file (model m4 unless it says otherwise).
    explicit EmulatedUnit(const std::string& scenario = "{}",
                          std::function<void(sim::Device&)> beforePlug = nullptr)
        : console_(&capture_) {
        platform::InstallClock(&clock_);
        std::string error;
        sim::Scenario parsed;
        EXPECT_EQ(sim::ParseScenario(scenario, "test scenario", &parsed, &error), 0) << error;
        device_ = sim::Device::Build(parsed, sim::FlashKeys{}, &clock_, &error);
        EXPECT_TRUE(device_) << error;
        if (!device_) return;
        if (beforePlug) beforePlug(*device_);
        port_ = std::make_unique<sim::InProcessPort>(*device_);
        EXPECT_EQ(port_->Plug(CVM_ctUSB, device_->BusName()), 0);
        EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", device_->BusName().c_str(), &handle_), 0);
        std::memset(&context_, 0, sizeof context_);
        context_.devices[0] = handle_;
        context_.devices[1] = handle_;
        context_.isPro = parsed.pro ? 1 : 0;
    }
    ~EmulatedUnit() {
        if (handle_ != 0) CVM_Close(handle_);
        port_.reset();
        device_.reset();
        platform::InstallClock(nullptr);
    }
    EmulatedUnit(const EmulatedUnit&) = delete;
    EmulatedUnit& operator=(const EmulatedUnit&) = delete;

    TestContext& context() { return context_; }
    sim::Device& device() { return *device_; }
    sim::Bench& bench() { return *sim::FindBench(*device_); }
    platform::VirtualClock& clock() { return clock_; }
    std::string console() const { return capture_.Output(); }
    int32_t handle() const { return handle_; }
    std::string text() const { return context_.resultText; }

    // Puts 41 constants into the unit's calibration area as the firmware stores them.
    void StoreCalibration(const float (&constants)[41]) {
        uint8_t area[512] = {};
        for (int i = 0; i < 41; ++i) sim::PutBe32(area + 4 * i, sim::FloatBits(constants[i]));
        auto lock = device_->Lock();
        device_->Flash().Load(0x3C4000, std::span<const uint8_t>(area, sizeof area));
    }

private:
    platform::VirtualClock clock_;
    platform::CapturedConsole capture_;
    platform::ScopedConsole console_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::InProcessPort> port_;
    int32_t handle_ = 0;
    TestContext context_{};
};

// A scenario with a bench section: EmulatedUnit(BenchScenario(R"("jig": {"code": 4})")).
inline std::string BenchScenario(const std::string& body, bool pro = false) {
    return std::string("{\"model\": \"m4\", \"pro\": ") + (pro ? "true" : "false") + ", \"features\": {\"bench\": {" +
           body + "}}}";
}

}  // namespace m4test
