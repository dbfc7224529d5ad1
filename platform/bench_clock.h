// The shared bench clock of an emulated bench on virtual time. The bench emulator keeps the
// time and moves it; every station process on the bench reads it from a shared page and sleeps
// on it through a Unix socket, so bench time advances only when every party waits (see
// docs/virtual_time.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace platform {

// The bench clock's socket sits beside the settings file the station and the emulator share, as
// "bench-clock"; its time page is the same path with ".time" added.
std::string BenchClockPath(const std::string& settingsPath);
inline std::string BenchClockPagePath(const std::string& socketPath) { return socketPath + ".time"; }

// What goes over the clock socket, in fixed frames of host byte order.
namespace bench_wire {
// kPollSleep: a sleep between two looks of a poll (Clock::PollSleepMs); the emulator may let
// looks that would see nothing new pass without waking the process.
enum : uint32_t { kSleep = 1, kTraffic = 2, kPollSleep = 3 };
struct Request {
    uint32_t kind;
    uint32_t periodMs;     // kPollSleep: the poll's period
    int64_t untilUs;       // kSleep, kPollSleep: the bench time to wake at, in microseconds since the epoch
    uint64_t written;      // bytes this process has written to serial ports so far
    uint64_t read;         // and read from them
    int64_t quietUntilUs;  // kPollSleep: a look at this bench time or later wakes the process
};
struct Reply {
    int64_t nowUs;
};
// The shared page: the bench time in microseconds since the epoch.
struct Page {
    int64_t nowUs;
};
inline int64_t ToUs(double seconds) { return static_cast<int64_t>(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5)); }
}  // namespace bench_wire

// Serial traffic of this process, which the bench clock must know of: a pseudo-terminal hands
// bytes over a little later, so the emulator learns from these counts what is still on its way.
void CountSerialTraffic(size_t written, size_t read);

// A station process's view of the bench clock. Now() reads the page; SleepMs asks the emulator
// to wake it at the bench time. While no emulator answers (none started yet, or it died), the
// clock runs on in real time from where it stood and sleeps are real, so nothing waits for ever.
class SharedBenchClock : public Clock {
public:
    explicit SharedBenchClock(std::string socketPath);
    ~SharedBenchClock() override;
    double Now() override;
    void SleepMs(uint32_t milliseconds) override;
    void PollSleepMs(uint32_t periodMs, double quietUntil) override;
    // Tells the emulator of serial traffic (CountSerialTraffic calls it).
    void Traffic(uint64_t written, uint64_t read);
    // Takes part afresh with the bench's emulator as it is now (a run starts): whatever this
    // process said to an earlier connection, or to an emulator since replaced, is left behind.
    void Rejoin();
    const std::string& SocketPath() const { return socketPath_; }

private:
    // Sleeps on the emulator for `milliseconds` (request's kind, period and quietUntilUs set).
    void Sleep(bench_wire::Request request, uint32_t milliseconds);
    bool AttachLocked();
    void DetachLocked();

    std::string socketPath_;
    std::mutex mutex_;      // one sleep at a time; attaching and detaching
    std::mutex sendMutex_;  // one message at a time onto the socket
    std::atomic<int> fd_{-1};
    std::atomic<const bench_wire::Page*> page_{nullptr};
    // While no emulator answers, the time stands where it was and moves by the sleeps, each
    // slept in real time.
    double detached_ = 0.0;
    double lastTry_ = -1.0;  // real time of the last attempt to reach the emulator
    // The process's serial counts when it joined the emulator it is connected to: it tells only
    // what came after, which is what that emulator's meter has seen of it.
    std::atomic<uint64_t> joinedWritten_{0};
    std::atomic<uint64_t> joinedRead_{0};
};

}  // namespace platform
