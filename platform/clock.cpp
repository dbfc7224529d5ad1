/*
 * Supplies time and sleeps to the rest of the program through one installed pointer: the free
 * functions look up CurrentClock() at each call, so a newly installed clock takes effect from the
 * next call on. The real and scaled clocks run on their own and can tell how far off a given time
 * is. The virtual clock moves just by calls on it, and each move ends in Moved(), which tells the
 * watchers. The calendar functions convert the seconds they are given and read no clock.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

namespace platform {

void Clock::PollSleepMs(uint32_t periodMs, double) { SleepMs(periodMs); }

double Clock::RealSecondsUntil(double) { return std::numeric_limits<double>::infinity(); }

int Clock::Watch(std::function<void()>) { return 0; }

void Clock::Unwatch(int) {}

double RealClock::RealSecondsUntil(double time) {
    double left = time - Now();
    return left > 0.0 ? left : 0.0;
}

double RealClock::Now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void RealClock::SleepMs(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

VirtualClock::VirtualClock(double start) : now_(start) {}

double VirtualClock::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::SleepMs(uint32_t milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += milliseconds / 1000.0;
        // Counts sleeps alone: Advance and Set move the time but leave this total as it is.
        slept_ += milliseconds / 1000.0;
    }
    // Comes after mutex_ is let go, so that a watcher may call Now(); under the lock that would
    // deadlock.
    Moved();
}

void VirtualClock::Advance(double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += seconds;
    }
    Moved();
}

void VirtualClock::Set(double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = seconds;
    }
    Moved();
}

int VirtualClock::Watch(std::function<void()> moved) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    // Ids start at 1, which keeps 0 for the clocks that have nothing to watch.
    int id = nextWatch_++;
    watchers_.emplace(id, std::move(moved));
    return id;
}

void VirtualClock::Unwatch(int id) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchers_.erase(id);
}

void VirtualClock::Moved() {
    // Held through the calls, so once Unwatch returns its callback is not running and is not
    // called again. A callback must therefore not call Watch, Unwatch or anything that moves this
    // clock: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(watchMutex_);
    for (auto& [id, moved] : watchers_) moved();
}

double VirtualClock::Slept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}

namespace {
double RealSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

ScaledClock::ScaledClock(double scale) : ScaledClock(scale, RealSeconds()) {}

// A scale of zero, below zero or NaN becomes 1, since later sums divide by it.
ScaledClock::ScaledClock(double scale, double origin) : scale_(scale > 0.0 ? scale : 1.0), origin_(origin) {}

// With origin 1000 and scale 10, real time 1003 reads as 1000 + 3 × 10 = 1030.
double ScaledClock::Now() { return origin_ + (RealSeconds() - origin_) * scale_; }

double ScaledClock::RealSecondsUntil(double time) {
    // Bench seconds become real ones: at bench time 1030 and scale 10, 1050 is 2 real seconds
    // away.
    double left = (time - Now()) / scale_;
    return left > 0.0 ? left : 0.0;
}

std::unique_ptr<ScaledClock> MakeBenchClock(double scale) {
    const char* origin = std::getenv(kClockOriginVariable);
    if (origin && *origin) {
        char* end = nullptr;
        double value = std::strtod(origin, &end);
        // The whole text must be a number: "1000.5" is taken, "1000s" falls through to an origin
        // of now.
        if (end != origin && *end == '\0') return std::make_unique<ScaledClock>(scale, value);
    }
    return std::make_unique<ScaledClock>(scale);
}

void ScaledClock::SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds / scale_));
}

namespace {
RealClock& TheRealClock() {
    static RealClock clock;
    return clock;
}
std::atomic<Clock*> installed{nullptr};
}  // namespace

Clock& CurrentClock() {
    Clock* clock = installed.load();
    return clock ? *clock : TheRealClock();
}

void InstallClock(Clock* clock) { installed.store(clock); }

bool ClockInstalled() { return installed.load() != nullptr; }

int64_t WallSeconds() { return static_cast<int64_t>(CurrentClock().Now()); }

double NowSeconds() { return CurrentClock().Now(); }

void SleepMs(uint32_t milliseconds) { CurrentClock().SleepMs(milliseconds); }

void PollSleepMs(uint32_t periodMs, double quietUntil) { CurrentClock().PollSleepMs(periodMs, quietUntil); }

std::tm UtcTime(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

std::string AscTime(const std::tm& time) {
    char buffer[64];
    asctime_r(&time, buffer);
    return buffer;
}

namespace {
std::string TimeText(const std::tm& time, const char* format) {
    char text[64];
    // strftime returns 0 when the text and its terminator do not fit the buffer, so a text over 63
    // characters comes back empty.
    return std::string(text, std::strftime(text, sizeof text, format, &time));
}
}  // namespace

std::string UtcTimeText(std::time_t seconds, const char* format) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return TimeText(tm, format);
}

std::string LocalTimeText(std::time_t seconds, const char* format) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return TimeText(tm, format);
}

}  // namespace platform
