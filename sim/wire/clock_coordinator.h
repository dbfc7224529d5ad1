// The bench clock of an emulated bench on virtual time. The emulator keeps it; the station
// processes read it from a shared page and sleep on it over a Unix socket (platform/bench_clock.h).
// Time moves to the earliest deadline only when every party is in a wait the clock knows of and
// nothing is on its way between them; docs/virtual_time.md tells the rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bench_clock.h"
#include "platform/clock.h"

namespace sim {

class ClockCoordinator : public platform::Clock {
public:
    // Something of the emulator with timed work of its own: the unit's device, the meter.
    class Source {
    public:
        // Bytes of a serial line between the station and this source, by the source's count.
        struct Flow {
            uint64_t received = 0;    // from the station, taken in
            uint64_t sent = 0;        // to the station, handed to the line
            uint64_t readable = 0;    // sent and waiting at the station's end
            bool unsentEmpty = true;  // nothing held back for want of room
        };
        virtual ~Source() = default;
        // Bench time of its next timed action; infinity when none (or when it cannot tell now,
        // because a request it serves holds it).
        virtual double NextDue() = 0;
        // False for a source with no serial line.
        virtual bool LineFlow(Flow* flow) = 0;
    };

    // origin: the bench time to start at when the page is new.
    explicit ClockCoordinator(double origin);
    ~ClockCoordinator() override;
    ClockCoordinator(const ClockCoordinator&) = delete;
    ClockCoordinator& operator=(const ClockCoordinator&) = delete;

    // Opens (or goes on with) the time page and listens for station processes at socketPath.
    int32_t Listen(const std::string& socketPath, std::string* error);
    void Stop();

    double Now() override;
    // 0 once the clock reads `time`, else infinity: only the coordinator moves it.
    double RealSecondsUntil(double time) override;
    // An emulator thread waits for a bench time.
    void SleepMs(uint32_t milliseconds) override;
    int Watch(std::function<void()> moved) override;
    void Unwatch(int id) override;

    // A watching thread is about to wait for its descriptors or for the bench time `due`
    // (infinity: none); the clock wakes it when it reaches due.
    void Idle(int watchId, double due);
    // Wakes a watching thread as the clock does: it counts as busy until it is idle again.
    void Wake(int watchId);

    // A request of the station is being served: the station waits for its answer, the emulator
    // works on it (a sleep inside counts as a wait).
    void BeginRequest();
    void EndRequest();

    void AddSource(Source* source);
    void RemoveSource(Source* source);
    // Something changed that may let time move.
    void Changed();

    // For tests: the parties asleep on the clock as it last looked.
    size_t SleepingParties();

private:
    struct Sleeper {
        int64_t untilUs;
        bool woken = false;
        bool countsBusy;
    };
    struct Watcher {
        std::function<void()> moved;
        bool busy = true;
        int64_t dueUs = 0;
    };
    struct Party {
        int fd = -1;
        bool slept = false;  // it takes part from its first sleep on
        bool sleeping = false;
        int64_t untilUs = 0;
        // A poll's sleep (kPollSleep): its period, the time its looks stop being quiet, and
        // the bench's activity count when it began; periodUs 0 for a plain sleep.
        int64_t periodUs = 0;
        int64_t quietUntilUs = 0;
        uint64_t sleptAtActivity = 0;
        uint64_t written = 0;
        uint64_t read = 0;
        std::vector<uint8_t> input;
    };

    void Loop();
    void Accept();
    // false when the party is gone.
    bool ReadParty(Party& party);
    void Depart(std::list<Party>::iterator party);
    // Moves time or wakes parties if it may; true when the loop should look again soon
    // (bytes on their way that no descriptor will tell of).
    bool Evaluate();
    enum { kWait, kLookSoon, kAdvancedQuietly };
    // One look with the lock held (it may let it go and take it again).
    int EvaluateLocked(std::unique_lock<std::mutex>& lock);
    // Notes what holds the clock; returns step.
    int Held(const char* why, int step = kWait);
    void ReportHold();
    void SetNowLocked(int64_t nowUs);
    // Marks the idle watchers due by then busy; their callbacks, to call without the lock.
    std::vector<std::function<void()>> WakeWatchersLocked(int64_t dueBy);
    // A look of a poll asleep since the bench last did anything, before its quiet end, with no
    // byte of the meter's unread (linesEmpty), would see what its last one saw: it sleeps on
    // for another period instead of waking.
    bool PollLooksQuietLocked(const Party& party, int64_t now, bool linesEmpty) const;
    int64_t NowUsLocked() const;
    void Notify();

    std::mutex mutex_;
    std::condition_variable sleepersMoved_;
    std::atomic<int64_t> localNowUs_;
    platform::bench_wire::Page* page_ = nullptr;
    // Counts everything the bench does but a poll's quiet look: messages of the parties,
    // requests served, the emulator's threads woken or going to wait, the meter's bytes.
    std::atomic<uint64_t> activity_{0};
    int busy_ = 0;
    int pending_ = 0;
    std::vector<Sleeper*> sleepers_;
    std::map<int, Watcher> watchers_;
    int nextWatch_ = 1;
    std::vector<Source*> sources_;
    std::list<Party> parties_;
    const char* held_ = "nothing yet";
    uint64_t advancesSeen_ = 0;
    uint64_t reported_ = ~uint64_t{0};
    uint64_t departedWritten_ = 0;
    uint64_t departedRead_ = 0;

    std::string socketPath_;
    int listenFd_ = -1;
    int notify_[2] = {-1, -1};
    std::thread thread_;
    bool stopping_ = false;
};

// The coordinator a clock is, or null.
inline ClockCoordinator* CoordinatorOf(platform::Clock& clock) { return dynamic_cast<ClockCoordinator*>(&clock); }

// Counts a request being served while it lives.
class ServedRequest {
public:
    explicit ServedRequest(platform::Clock& clock) : ServedRequest(CoordinatorOf(clock)) {}
    // A transport that looked its clock's coordinator up once (null: the clock is none).
    explicit ServedRequest(ClockCoordinator* coordinator) : coordinator_(coordinator) {
        if (coordinator_) coordinator_->BeginRequest();
    }
    ~ServedRequest() {
        if (coordinator_) coordinator_->EndRequest();
    }
    ServedRequest(const ServedRequest&) = delete;
    ServedRequest& operator=(const ServedRequest&) = delete;

private:
    ClockCoordinator* coordinator_;
};

// The bench time a virtual bench starts at, fixed by the scenario's seed.
double VirtualOrigin(uint64_t seed);

}  // namespace sim
