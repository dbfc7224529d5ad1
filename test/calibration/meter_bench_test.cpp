// The meter link against the bench meter in the same process, through the serial opener.
#include <gtest/gtest.h>

#include "sim/meter/bench_meter.h"
#include "src/calibration/meter.h"
#include "test/calibration/meter_fixture.h"

namespace {

class MeterInProcess : public metertest::MeterEnvironment {
protected:
    void SetUp() override {
        MeterEnvironment::SetUp();
        bench = std::make_shared<sim::BenchMeter>(sim::MeterOptions{}, sim::FixedVoltage(0.0), &clock);
        // The opener knows a single port name and answers ENOENT to others, as the system would
        // for a missing device file. It captures the fixture, which is why TearDown of the base
        // class has to remove it.
        platform::InstallSerialOpener([this](const std::string& name, std::unique_ptr<platform::SerialPort>* port) {
            if (name != PortPath()) return ENOENT;
            *port = bench->OpenPort();
            return 0;
        });
    }
    static void Measure(Meter* meter, double* readings) { metertest::Measure(meter, readings, 10); }
    std::shared_ptr<sim::BenchMeter> bench;
};

TEST_F(MeterInProcess, TheSourceFollowsTheBenchClockAcrossRanges) {
    // Taken before the source is set, so that the step at t0 + 20 s can be placed relative to the
    // bench clock whatever its starting value.
    const double t0 = clock.Now();
    // The jig's output steps while the station works through its ranges.
    bench->SetSource([t0](double t) { return t < t0 + 20.0 ? 0.0123456 : 0.0876543; });
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    meter.Config(2);  // ±0.1 V, 0.1 µV resolution
    meter.SetNumSamples(2);
    double readings[2] = {};
    Measure(&meter, readings);
    EXPECT_DOUBLE_EQ(readings[0], 0.0123456);
    EXPECT_DOUBLE_EQ(readings[1], 0.0123456);
    // Moves past the step at 20 s, so the next measurement has to see the new voltage.
    clock.Set(t0 + 25.0);
    Measure(&meter, readings);
    EXPECT_DOUBLE_EQ(readings[0], 0.0876543);
    // On the 1 V range the value is shown to 1 µV.
    meter.Config(1);
    meter.SetNumSamples(1);
    Measure(&meter, readings);
    EXPECT_DOUBLE_EQ(readings[0], 0.087654);
    meter.Disconnect();
    EXPECT_FALSE(bench->Inspect([](const sim::MeterModel& m) { return m.Remote(); }));
}

TEST_F(MeterInProcess, AnInputOutsideTheRangeReadsAsOverload) {
    bench->SetSource(sim::FixedVoltage(-5.0));
    Meter meter;
    metertest::Ready(&meter, 1, 1);
    // An ASSERT inside Ready returns from Ready only, so the test has to stop itself.
    if (HasFatalFailure()) return;
    double readings[1] = {};
    Measure(&meter, readings);
    // -5 V does not fit the 1 V range; the overload value keeps the sign of the input.
    EXPECT_EQ(readings[0], -9.9e37);
}

TEST_F(MeterInProcess, UnpluggedMidMeasurementEndsInTheTimeLimit) {
    bench->SetSource(sim::FixedVoltage(1.0));
    Meter meter;
    metertest::Ready(&meter, 0, 8);
    if (HasFatalFailure()) return;
    const double start = clock.Now();
    meter.Trigger();
    // Pulled after the trigger, so the measurement is already under way and only the time limit
    // can end it. The readings keep their initial zeros.
    bench->Unplug();
    double readings[8] = {};
    metertest::PollUntilDone(&meter, readings, 10);
    EXPECT_GT(clock.Now() - start, 20.0);
    for (double r : readings) EXPECT_EQ(r, 0.0);
}

}  // namespace
