// The bench clock on virtual time, with the emulator's coordinator and the station's clocks in
// one process: each SharedBenchClock is a party of its own, as a station process would be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "platform/bench_clock.h"
#include "sim/wire/clock_coordinator.h"
#include "test/support/temp_folder.h"

namespace {

constexpr double kOrigin = 1799049600.0;
// A guard against a bench that deadlocks; a passing test never comes near it.
constexpr auto kStuck = std::chrono::seconds(30);

class BenchClock : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_EQ(coordinator.Listen(socket, &error), 0) << error;
    }

    support::TempFolder folder{"bench-clock"};
    std::string socket = folder.Path() + "/bench-clock";
    sim::ClockCoordinator coordinator{kOrigin};
};

TEST_F(BenchClock, ASleepEndsAtItsBenchTimeAndTheStationReadsTheSameTime) {
    platform::SharedBenchClock station(socket);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin);
    for (int k = 1; k <= 4; ++k) {
        station.SleepMs(250);
        EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 0.25 * k);
        EXPECT_DOUBLE_EQ(coordinator.Now(), kOrigin + 0.25 * k);
    }
    // An hour of bench time in one sleep takes no hour.
    station.SleepMs(3600 * 1000);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 3601.0);
}

// A station blocked in the device library on a request the emulator holds (a stream read
// waiting for its scans) waits as surely as one asleep: without that the bench would deadlock.
TEST_F(BenchClock, ARequestTheEmulatorHoldsCountsAsTheStationsWait) {
    platform::SharedBenchClock station(socket);
    station.SleepMs(10);  // from here on the station takes part
    auto served = std::async(std::launch::async, [&] {
        sim::ServedRequest request(coordinator);
        coordinator.SleepMs(2000);  // the scans of the read fall due
        return coordinator.Now();
    });
    ASSERT_EQ(served.wait_for(kStuck), std::future_status::ready) << "the bench clock did not move";
    EXPECT_DOUBLE_EQ(served.get(), kOrigin + 2.01);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 2.01);
}

// Time moves only when every party waits: one that works holds it, however long it works.
TEST_F(BenchClock, APartyAtWorkHoldsTheClockForTheOthers) {
    platform::SharedBenchClock worker(socket);
    worker.SleepMs(10);
    std::atomic<double> wokeAt{0.0};
    std::thread other([&] {
        platform::SharedBenchClock sleeper(socket);
        sleeper.SleepMs(100);  // asks for 0.11
        wokeAt = sleeper.Now();
    });  // and leaves: a party that slept and then only works would hold the clock
    // The worker works on until the emulator has heard the sleeper and let it lie.
    while (coordinator.SleepingParties() == 0) std::this_thread::yield();
    EXPECT_DOUBLE_EQ(coordinator.Now(), kOrigin + 0.01) << "time moved while a party worked";
    EXPECT_EQ(wokeAt.load(), 0.0);
    worker.SleepMs(500);
    other.join();
    EXPECT_DOUBLE_EQ(wokeAt.load(), kOrigin + 0.11);
    EXPECT_DOUBLE_EQ(worker.Now(), kOrigin + 0.51);
}

// The emulator gone in the middle of a sleep: the station goes on in real time from the bench
// time it had, instead of waiting for ever.
TEST_F(BenchClock, AStationWhoseEmulatorDiesGoesOnInRealTime) {
    platform::SharedBenchClock holder(socket);  // takes part and then works: the clock stands
    platform::SharedBenchClock station(socket);
    holder.SleepMs(10);
    auto sleeping = std::async(std::launch::async, [&] { station.SleepMs(20); });
    coordinator.Stop();
    ASSERT_EQ(sleeping.wait_for(kStuck), std::future_status::ready) << "the sleep outlived the emulator";
    EXPECT_GE(station.Now(), kOrigin + 0.01 + 0.02 - 1e-9);
    station.SleepMs(5);  // real, and the time moves by it
    EXPECT_GE(station.Now(), kOrigin + 0.035 - 1e-9);
}

// The meter's thread, woken by the station's bytes rather than by the clock, counts as waiting
// while it pumps; a look of the clock that found its line busy then must come again when the
// thread waits once more, not only at the clock's next report (10 s on).
TEST_F(BenchClock, AThreadBackAtItsWaitLetsAHeldClockLookAgain) {
    struct Line : sim::ClockCoordinator::Source {
        std::atomic<bool> busy{true};
        double NextDue() override { return std::numeric_limits<double>::infinity(); }
        bool LineFlow(Flow* flow) override {
            flow->unsentEmpty = !busy;
            return true;
        }
    } line;
    coordinator.AddSource(&line);
    int watch = coordinator.Watch([] {});
    coordinator.Idle(watch, std::numeric_limits<double>::infinity());
    platform::SharedBenchClock station(socket);
    auto sleeping = std::async(std::launch::async, [&] { station.SleepMs(100); });
    while (coordinator.SleepingParties() == 0) std::this_thread::yield();  // looked, and held
    line.busy = false;
    coordinator.Idle(watch, std::numeric_limits<double>::infinity());
    EXPECT_EQ(sleeping.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the clock did not look again";
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 0.1);
    coordinator.Unwatch(watch);
    coordinator.RemoveSource(&line);
}

// A poll's looks that would see nothing new pass without waking the station: its sleep ends at
// the first look after the emulator did something, at the poll's quiet end, or at once when a
// byte of the meter's waits unread (it may have landed after the station's last look).
TEST_F(BenchClock, APollSleepsThroughTheLooksThatWouldSeeNothingNew) {
    struct Line : sim::ClockCoordinator::Source {
        std::atomic<uint64_t> waiting{0};
        double NextDue() override { return std::numeric_limits<double>::infinity(); }
        bool LineFlow(Flow* flow) override {
            flow->sent = flow->readable = waiting;
            return true;
        }
    } line;
    coordinator.AddSource(&line);
    std::promise<void> ran;
    int watch = coordinator.Watch([&] { ran.set_value(); });
    coordinator.Idle(watch, kOrigin + 1.0);  // the meter's reading falls due a second on
    platform::SharedBenchClock station(socket);
    auto polling = std::async(std::launch::async, [&] { station.PollSleepMs(10, kOrigin + 5.0); });
    ASSERT_EQ(ran.get_future().wait_for(kStuck), std::future_status::ready) << "the bench clock did not move";
    EXPECT_DOUBLE_EQ(coordinator.Now(), kOrigin + 1.0);
    // The station goes on only once the emulator has run what fell due, at that look.
    EXPECT_EQ(polling.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    coordinator.Idle(watch, std::numeric_limits<double>::infinity());
    ASSERT_EQ(polling.wait_for(kStuck), std::future_status::ready);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 1.0);
    // Nothing more falls due: one sleep to the poll's quiet end.
    station.PollSleepMs(10, kOrigin + 5.0);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 5.0);
    // Bytes of the meter's wait at the station's end: the next look is news.
    line.waiting = 5;
    station.PollSleepMs(10, kOrigin + 9.0);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 5.01);
    // A plain sleep is never stretched.
    line.waiting = 0;
    station.SleepMs(10);
    EXPECT_DOUBLE_EQ(station.Now(), kOrigin + 5.02);
    coordinator.Unwatch(watch);
    coordinator.RemoveSource(&line);
}

TEST(VirtualOrigin, TheSeedFixesTheStartAndOtherSeedsStartElsewhere) {
    EXPECT_DOUBLE_EQ(sim::VirtualOrigin(1), sim::VirtualOrigin(1));
    EXPECT_NE(sim::VirtualOrigin(1), sim::VirtualOrigin(2));
    // A weekday morning: the texts a run prints are the same from run to run, and plausible.
    EXPECT_EQ(static_cast<int64_t>(sim::VirtualOrigin(0)) % 86400, 8 * 3600);
}

}  // namespace
