// A calibration bench inside the test's process: the shared in-process unit bench with the
// bench meter behind the station's serial opener and settings that name it; the test attaches
// the unit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "sim/meter/bench_meter.h"
#include "sim/unit/device.h"
#include "sim/unit/scenario.h"
#include "src/module/test_module.h"
#include "test/support/unit_bench.h"

namespace caltest {

class Bench : public ::testing::Test {
protected:
    Bench()
        : bench_(Options()),
          clock(bench_.Clock()),
          console(bench_.Console()),
          context(bench_.context),
          meter(bench_.Meter()) {}

    static support::UnitBench::Options Options() {
        support::UnitBench::Options options;
        options.attach = false;
        options.meter = true;
        options.settings = support::StationToml().MeterPort("bench-meter");
        return options;
    }

    // Builds the unit and plugs it in over USB.
    void Attach(const sim::Scenario& scenario) {
        bench_.Attach(scenario);
        device = bench_.Attached() ? &bench_.Unit() : nullptr;
        ASSERT_NE(device, nullptr);
    }

    // The meter reads source(bench seconds) with a little noise of its own.
    void WireMeter(std::function<double()> source, double noiseVolts = 2e-6) {
        auto rng = std::make_shared<std::mt19937>(7);
        meter->SetSource([source, noiseVolts, rng](double) {
            std::normal_distribution<double> noise(0.0, noiseVolts);
            return source() + (noiseVolts > 0 ? noise(*rng) : 0.0);
        });
    }

    std::vector<uint8_t> FlashBytes(uint32_t address, uint32_t length) { return bench_.Flash(address, length); }

    support::UnitBench bench_;
    platform::VirtualClock& clock;
    platform::CapturedConsole& console;
    TestContext& context;
    std::shared_ptr<sim::BenchMeter> meter;
    sim::Device* device = nullptr;
};

}  // namespace caltest
