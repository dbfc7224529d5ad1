// A calibration bench inside the test's process: an emulated unit plugged into the device
// library, the bench meter on an in-process port, station settings in a folder of the test's
// own, a virtual clock and a captured console.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "sim/unit/scenario.h"
#include "src/station/settings.h"
#include "src/module/test_module.h"

namespace caltest {

constexpr uint32_t kCalibrationKey = 0x5AC0FFEE;

class Bench : public ::testing::Test {
protected:
    void SetUp() override {
        platform::InstallClock(&clock);
        platform::InstallConsole(&console);
        folder = std::filesystem::temp_directory_path() /
                 ("cal-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "usb");
        ::setenv("CVM_USB_BUS", (folder / "usb").c_str(), 1);
        std::ofstream(folder / "station.toml") << "[meter]\nport = \"bench-meter\"\n\n[flash_keys]\ncalibration = "
                                               << kCalibrationKey << "\n";
        ::setenv("STATION_SETTINGS", (folder / "station.toml").c_str(), 1);
        station::ResetProcessSettings();
        meter = std::make_shared<sim::BenchMeter>();
        platform::InstallSerialOpener([this](const std::string&, std::unique_ptr<platform::SerialPort>* opened) {
            if (meterMissing) return ENOENT;
            *opened = meter->OpenPort();
            return 0;
        });
    }

    void TearDown() override {
        if (port) port->Unplug();
        port.reset();
        device.reset();
        platform::InstallSerialOpener({});
        station::ResetProcessSettings();
        ::unsetenv("STATION_SETTINGS");
        ::unsetenv("CVM_USB_BUS");
        platform::InstallConsole(nullptr);
        platform::InstallClock(nullptr);
        std::filesystem::remove_all(folder);
    }

    // Builds the unit and plugs it in over USB.
    void Attach(const sim::Scenario& scenario) {
        sim::FlashKeys keys;
        keys.Set(sim::FlashKeyName::Calibration, kCalibrationKey);
        std::string error;
        device = sim::Device::Build(scenario, keys, &clock, &error);
        ASSERT_TRUE(device) << error;
        port = std::make_unique<sim::InProcessPort>(*device);
        ASSERT_EQ(port->Plug(1 /* CVM_ctUSB */, device->BusName()), 0);
    }

    // The meter reads source(bench seconds) with a little noise of its own.
    void WireMeter(std::function<double()> source, double noiseVolts = 2e-6) {
        auto rng = std::make_shared<std::mt19937>(7);
        meter->SetSource([source, noiseVolts, rng](double) {
            std::normal_distribution<double> noise(0.0, noiseVolts);
            return source() + (noiseVolts > 0 ? noise(*rng) : 0.0);
        });
    }

    std::vector<uint8_t> FlashBytes(uint32_t address, uint32_t length) {
        auto lock = device->Lock();
        auto view = device->Flash().View(address, length);
        return std::vector<uint8_t>(view.begin(), view.end());
    }

    platform::VirtualClock clock;
    platform::CapturedConsole console;
    std::filesystem::path folder;
    std::shared_ptr<sim::BenchMeter> meter;
    bool meterMissing = false;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<sim::InProcessPort> port;
    TestContext context{};
};

}  // namespace caltest
