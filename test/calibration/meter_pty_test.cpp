// The meter link against the bench meter emulator on a real pseudo-terminal, in virtual time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "sim/meter/pty.h"
#include "src/calibration/meter.h"
#include "test/calibration/meter_fixture.h"

namespace {

// The station's clock in these tests: virtual time, and after every sleep the emulator catches
// up, as a meter on a real line would have in that time.
class SettlingClock : public platform::Clock {
public:
    SettlingClock(platform::VirtualClock* time, std::function<void()> settle)
        : time_(time), settle_(std::move(settle)) {}
    double Now() override { return time_->Now(); }
    void SleepMs(uint32_t milliseconds) override {
        time_->SleepMs(milliseconds);
        settle_();
    }

private:
    platform::VirtualClock* time_;
    std::function<void()> settle_;
};

class MeterOnATerminal : public metertest::MeterEnvironment {
protected:
    void SetUp() override {
        MeterEnvironment::SetUp();
        bench = std::make_shared<sim::BenchMeter>(sim::MeterOptions{}, sim::FixedVoltage(0.0), &clock);
        emulator = std::make_unique<sim::MeterOnPty>(bench);
        std::string error;
        ASSERT_EQ(emulator->Start(PortPath(), false, &error), 0) << error;
        settling = std::make_unique<SettlingClock>(&clock, [this] { emulator->Settle(); });
        platform::InstallClock(settling.get());
    }
    void TearDown() override {
        platform::InstallClock(nullptr);
        emulator.reset();
        MeterEnvironment::TearDown();
    }
    static double Measure(Meter* meter, double* readings) { return metertest::Measure(meter, readings, 250); }

    std::shared_ptr<sim::BenchMeter> bench;
    std::unique_ptr<sim::MeterOnPty> emulator;
    std::unique_ptr<SettlingClock> settling;
};

TEST_F(MeterOnATerminal, AWholeCycleReadsWhatTheBenchApplies) {
    bench->SetSource(sim::ScriptedVoltage({{0.0, 7.25}, {clock.Now() + 30.0, -0.4321}}));
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0) << console.Output();
    EXPECT_EQ(std::string(meter.identity), "HP-INSTRUMENTS,34401A,0,11-5-2\r\n");
    EXPECT_EQ(std::string(meter.calString).front(), '"');
    EXPECT_TRUE(bench->Inspect([](const sim::MeterModel& m) { return m.Remote(); }));

    meter.Config(0);
    meter.SetNumSamples(4);
    double readings[4] = {};
    const double took = Measure(&meter, readings);
    for (double r : readings) EXPECT_DOUBLE_EQ(r, 7.25);
    // Four readings of 100 power-line cycles at 60 Hz.
    EXPECT_GE(took, 4 * 100.0 / 60.0);
    EXPECT_LT(took, 4 * 100.0 / 60.0 + 0.5);
    bench->Inspect([](const sim::MeterModel& m) {
        EXPECT_DOUBLE_EQ(m.Nplc(), 100.0);
        EXPECT_FALSE(m.AutoZero());
        EXPECT_EQ(m.DetectorBandwidth(), 3);
        EXPECT_EQ(m.TriggerCount(), 4);
        EXPECT_DOUBLE_EQ(m.Range(), 10.0);
        return 0;
    });

    // The bench moves on; the next range and measurement follow it.
    clock.Advance(30.0);
    meter.Config(1);
    meter.SetNumSamples(2);
    double second[2] = {};
    Measure(&meter, second);
    EXPECT_DOUBLE_EQ(second[0], -0.4321);
    EXPECT_DOUBLE_EQ(second[1], -0.4321);

    meter.Disconnect();
    emulator->Settle();
    EXPECT_FALSE(bench->Inspect([](const sim::MeterModel& m) { return m.Remote(); }));
}

TEST_F(MeterOnATerminal, ASilentMeterIsNotIdentified) {
    sim::MeterFaults faults;
    faults.silent = true;
    bench->SetFaults(faults);
    Meter meter;
    EXPECT_EQ(meter.Connect(), MeterNotIdentified);
    EXPECT_STREQ(meter.identity, "");
}

TEST_F(MeterOnATerminal, AShortIdentityTwiceThenTheFullOne) {
    sim::MeterFaults faults;
    faults.shortIdentityReplies = 2;
    bench->SetFaults(faults);
    Meter meter;
    EXPECT_EQ(meter.Connect(), 0);
    EXPECT_EQ(bench->Inspect([](const sim::MeterModel& m) {
        int n = 0;
        for (const auto& c : m.Commands()) n += c == "*IDN?";
        return n;
    }),
              3);
}

TEST_F(MeterOnATerminal, ASlowMeterRunsIntoTheTimeLimit) {
    bench->SetSource(sim::FixedVoltage(1.0));
    Meter meter;
    metertest::Ready(&meter, 0, 2);
    if (HasFatalFailure()) return;
    double readings[2] = {3.0, 3.0};
    Measure(&meter, readings);
    EXPECT_DOUBLE_EQ(readings[0], 1.0);
    sim::MeterFaults faults;
    faults.slowFactor = 10.0;  // 2 x 16.7 s
    bench->SetFaults(faults);
    readings[0] = readings[1] = 3.0;
    const double took = Measure(&meter, readings);
    EXPECT_GT(took, 20.0);
    EXPECT_LT(took, 22.0);
    EXPECT_EQ(readings[0], 3.0);
    EXPECT_EQ(readings[1], 3.0);
}

TEST_F(MeterOnATerminal, AGarbledFieldKeepsItsOldReading) {
    bench->SetSource(sim::FixedVoltage(2.5));
    sim::MeterFaults faults;
    faults.garbageField = 1;
    bench->SetFaults(faults);
    Meter meter;
    metertest::Ready(&meter, 0, 3);
    if (HasFatalFailure()) return;
    double readings[3] = {-1, -1, -1};
    Measure(&meter, readings);
    EXPECT_DOUBLE_EQ(readings[0], 2.5);
    EXPECT_EQ(readings[1], -1);
    EXPECT_DOUBLE_EQ(readings[2], 2.5);
}

TEST_F(MeterOnATerminal, APortThatGoesAwayMidMeasurementEndsInTheTimeLimit) {
    bench->SetSource(sim::FixedVoltage(1.0));
    Meter meter;
    metertest::Ready(&meter, 0, 4);
    if (HasFatalFailure()) return;
    const double start = clock.Now();
    meter.Trigger();
    double readings[4] = {8, 8, 8, 8};
    int32_t done = 0;
    platform::SleepMs(1000);
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 0);
    emulator->Drop();
    metertest::PollUntilDone(&meter, readings, 250);
    EXPECT_GT(clock.Now() - start, 20.0);
    for (double r : readings) EXPECT_EQ(r, 8);
    meter.Disconnect();  // onto a dead line: no crash, no hang
    EXPECT_FALSE(meter.serial);
}

TEST_F(MeterOnATerminal, APortHeldByAnotherMeterIsBusy) {
    Meter first;
    ASSERT_EQ(first.Connect(), 0);
    console.Clear();
    Meter second;
    EXPECT_EQ(second.Connect(), PortNotOpened);
    EXPECT_NE(console.Output().find("(char *), " + std::to_string(EBUSY) + "\r\n"), std::string::npos)
        << console.Output();
    first.Disconnect();
    // Released: it opens again.
    EXPECT_EQ(second.Connect(), 0);
}

// The station's user is not root: a mark that outlives a killed station would lock it out of the
// port, so a pseudo-terminal is never marked exclusive (the lock keeps other stations off).
TEST_F(MeterOnATerminal, APseudoTerminalIsNotMarkedExclusive) {
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    int other = ::open(PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0) << std::strerror(errno);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
    EXPECT_EQ(exclusive, 0);
    ::close(other);
}

// The emulator serving from its own thread, as corvane-sim runs it, spoken to directly.
TEST(MeterPtyBackground, AnswersOnItsOwnThread) {
    auto bench = std::make_shared<sim::BenchMeter>();
    sim::MeterOnPty emulator(bench);
    std::string error;
    ASSERT_EQ(emulator.Start("", true, &error), 0) << error;
    std::unique_ptr<platform::SerialPort> port;
    ASSERT_EQ(platform::OpenTermiosPort(emulator.PortPath(), &port), 0);
    ASSERT_EQ(port->SetNonBlockingReads(), 0);
    ASSERT_EQ(port->SetMeterLine(), 0);
    size_t written = 0;
    ASSERT_EQ(port->Write("*IDN?\n", 6, &written), 0);
    std::string reply;
    // Settle waits on the line, not on a clock: the answer comes as soon as the thread has run.
    for (int i = 0; i < 200 && reply.find('\n') == std::string::npos; ++i) {
        char buffer[128];
        size_t n = 0;
        ASSERT_EQ(port->Read(buffer, sizeof buffer, &n), 0);
        reply.append(buffer, n);
        if (n == 0) emulator.Settle();
    }
    EXPECT_EQ(reply, "HP-INSTRUMENTS,34401A,0,11-5-2\r\n");
}

}  // namespace
