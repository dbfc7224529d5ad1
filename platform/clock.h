// The one clock of the system: every wait, timestamp and calendar text goes through it,
// so tests run in virtual time and emulated benches in scaled time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since the epoch, with fractions.
    virtual double Now() = 0;
    virtual void SleepMs(uint32_t milliseconds) = 0;
    // A sleep of periodMs between two looks of a poll whose look has no effect and sees the
    // same as the last one as long as nothing on the bench changes and the time is before
    // quietUntil (epoch seconds). A clock that knows when the bench changes may let such looks
    // pass and return at the end of a later period: the first one after a change, or at or
    // past quietUntil. Any other clock sleeps one period.
    virtual void PollSleepMs(uint32_t periodMs, double quietUntil);
    // Real seconds until this clock reads `time`, 0 once it does. Infinity for a clock that
    // moves only when its users sleep or set it: Watch such a clock to learn when it moves.
    virtual double RealSecondsUntil(double time);
    // Calls `moved` (on the thread that moved it) whenever a clock of the kind above moves;
    // the id for Unwatch, or 0 for clocks that run on their own. `moved` must not block.
    virtual int Watch(std::function<void()> moved);
    virtual void Unwatch(int id);
};

// Real time.
class RealClock : public Clock {
public:
    double Now() override;
    void SleepMs(uint32_t milliseconds) override;
    double RealSecondsUntil(double time) override;
};

// Virtual time for tests: a sleep advances the time at once. Safe to share between threads.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(double start = 1798761600.0);  // 2027-01-01 00:00:00 UTC
    double Now() override;
    void SleepMs(uint32_t milliseconds) override;
    void Advance(double seconds);
    void Set(double seconds);
    // Total of all sleeps so far, in seconds.
    double Slept();
    int Watch(std::function<void()> moved) override;
    void Unwatch(int id) override;

private:
    void Moved();

    std::mutex mutex_;
    double now_;
    double slept_ = 0.0;
    std::mutex watchMutex_;
    std::map<int, std::function<void()>> watchers_;
    int nextWatch_ = 1;
};

// Bench time that runs `scale` times faster than real time (scale > 0): bench = origin +
// (real - origin) × scale. Processes that share scale and origin (real epoch seconds) agree on
// the bench time to the instant; without an origin the clock starts at the real time.
class ScaledClock : public Clock {
public:
    explicit ScaledClock(double scale);
    ScaledClock(double scale, double origin);
    double Now() override;
    void SleepMs(uint32_t milliseconds) override;
    double RealSecondsUntil(double time) override;
    double Scale() const { return scale_; }

private:
    double scale_;
    double origin_;
};

// Names the shared origin of the scaled clocks of one emulated bench (real epoch seconds).
constexpr const char* kClockOriginVariable = "STATION_CLOCK_ORIGIN";

// A scaled clock whose origin is $STATION_CLOCK_ORIGIN when set, else now.
std::unique_ptr<ScaledClock> MakeBenchClock(double scale);

// The clock in force; a RealClock until one is installed. The caller keeps ownership of an
// installed clock and must keep it alive while it is installed; nullptr restores the real one.
Clock& CurrentClock();
void InstallClock(Clock* clock);
bool ClockInstalled();

// Helpers on the current clock.
int64_t WallSeconds();
double NowSeconds();
void SleepMs(uint32_t milliseconds);
void PollSleepMs(uint32_t periodMs, double quietUntil);
std::tm UtcTime(int64_t seconds);
// The C library's asctime text of a broken-down time, e.g. "Fri Jan  1 00:00:00 2027\n".
std::string AscTime(const std::tm& time);
// Epoch seconds as strftime's format writes them, in UTC or in the local time zone:
// UtcTimeText(t, "%Y-%m-%dT%H:%M:%SZ"), LocalTimeText(t, "%Y-%m-%d").
std::string UtcTimeText(std::time_t seconds, const char* format);
std::string LocalTimeText(std::time_t seconds, const char* format);

}  // namespace platform
