#include "sim/wire/clock_coordinator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace sim {

namespace {

using platform::bench_wire::Page;
using platform::bench_wire::Reply;
using platform::bench_wire::Request;

// How soon the loop looks again at bytes that are on their way through a pseudo-terminal,
// which tells no descriptor when they land (the kernel hands them over within microseconds).
constexpr long kLandingRecheckNs = 100000;
// A clock that stands this long (real) with a station asleep on it gets a line in the log.
constexpr time_t kHeldReportSeconds = 10;

thread_local int requestsServed = 0;  // requests this thread is serving (ServedRequest)

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

double VirtualOrigin(uint64_t seed) {
    // Monday 2027-01-04 08:00:00 UTC, then a day further for each seed step within a year, so
    // lots of other seeds get other dates but a seed always the same.
    constexpr double kMonday = 1799049600.0;
    return kMonday + static_cast<double>(seed % 364) * 86400.0;
}

ClockCoordinator::ClockCoordinator(double origin) : localNowUs_(platform::bench_wire::ToUs(origin)) {
    if (pipe2(notify_, O_CLOEXEC | O_NONBLOCK) != 0) notify_[0] = notify_[1] = -1;
}

ClockCoordinator::~ClockCoordinator() {
    Stop();
    for (int fd : notify_) {
        if (fd >= 0) close(fd);
    }
    if (page_) munmap(page_, sizeof(Page));
}

int32_t ClockCoordinator::Listen(const std::string& socketPath, std::string* error) {
    // The page outlives the emulator, so a unit started next on the same bench goes on from the
    // time this one reached.
    std::string pagePath = platform::BenchClockPagePath(socketPath);
    int page = open(pagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (page < 0 || fstat(page, &st) != 0) {
        if (error) *error = Errno(pagePath);
        if (page >= 0) close(page);
        return EIO;
    }
    bool fresh = st.st_size < static_cast<off_t>(sizeof(Page));
    if (fresh && ftruncate(page, sizeof(Page)) != 0) {
        if (error) *error = Errno(pagePath);
        close(page);
        return EIO;
    }
    void* mapped = mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
    close(page);
    if (mapped == MAP_FAILED) {
        if (error) *error = Errno("mmap " + pagePath);
        return EIO;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        page_ = static_cast<Page*>(mapped);
        if (fresh || __atomic_load_n(&page_->nowUs, __ATOMIC_ACQUIRE) <= 0)
            __atomic_store_n(&page_->nowUs, localNowUs_.load(), __ATOMIC_RELEASE);
        else localNowUs_.store(__atomic_load_n(&page_->nowUs, __ATOMIC_ACQUIRE));
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        if (error) *error = "bench clock socket path too long: " + socketPath;
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = Errno("bench clock socket");
        return EIO;
    }
    unlink(socketPath.c_str());  // one emulator a bench: a socket left here is a dead one's
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        if (error) *error = Errno("bench clock " + socketPath);
        close(fd);
        return EIO;
    }
    listenFd_ = fd;
    socketPath_ = socketPath;
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

void ClockCoordinator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (Sleeper* s : sleepers_) s->woken = true;
    }
    sleepersMoved_.notify_all();
    Notify();
    if (thread_.joinable()) thread_.join();
    for (Party& p : parties_) close(p.fd);
    parties_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(socketPath_.c_str());
    }
    listenFd_ = -1;
}

int64_t ClockCoordinator::NowUsLocked() const { return localNowUs_.load(); }

void ClockCoordinator::SetNowLocked(int64_t nowUs) {
    ++advancesSeen_;
    localNowUs_.store(nowUs);
    if (page_) __atomic_store_n(&page_->nowUs, nowUs, __ATOMIC_RELEASE);
}

double ClockCoordinator::Now() { return static_cast<double>(localNowUs_.load()) / 1e6; }

double ClockCoordinator::RealSecondsUntil(double time) {
    return time <= Now() ? 0.0 : std::numeric_limits<double>::infinity();
}

void ClockCoordinator::SleepMs(uint32_t milliseconds) {
    if (milliseconds == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    Sleeper sleeper{NowUsLocked() + int64_t(milliseconds) * 1000, false, requestsServed > 0};
    sleepers_.push_back(&sleeper);
    ++activity_;
    if (sleeper.countsBusy) --busy_;
    lock.unlock();
    Notify();
    lock.lock();
    sleepersMoved_.wait(lock, [&] { return sleeper.woken; });
    std::erase(sleepers_, &sleeper);
    // The waker counted this thread busy again.
}

int ClockCoordinator::Watch(std::function<void()> moved) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextWatch_++;
    ++activity_;
    ++busy_;  // a watching thread is busy until it says it waits
    watchers_.emplace(id, Watcher{std::move(moved), true});
    return id;
}

void ClockCoordinator::Unwatch(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watchers_.find(id);
        if (it == watchers_.end()) return;
        ++activity_;
        if (it->second.busy) --busy_;
        watchers_.erase(it);
    }
    Notify();
}

void ClockCoordinator::Idle(int watchId, double due) {
    int64_t dueUs = std::isinf(due) || std::isnan(due) || due > 9.0e12 ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(std::ceil(due * 1e6));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watchers_.find(watchId);
        if (it == watchers_.end()) return;
        ++activity_;
        it->second.dueUs = dueUs;
        if (it->second.busy) {
            it->second.busy = false;
            --busy_;
        }
    }
    // The clock looks again even when the thread counted as waiting already: one woken by its
    // descriptors works unbeknown to the clock, and a look the clock took meanwhile (at the
    // meter's line, under a lock the thread held) may have held it back.
    Notify();
}

void ClockCoordinator::Wake(int watchId) {
    std::function<void()> moved;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watchers_.find(watchId);
        if (it == watchers_.end()) return;
        ++activity_;
        if (!it->second.busy) {
            it->second.busy = true;
            ++busy_;
        }
        moved = it->second.moved;
    }
    moved();
}

void ClockCoordinator::BeginRequest() {
    ++requestsServed;
    std::lock_guard<std::mutex> lock(mutex_);
    ++activity_;
    ++busy_;
    ++pending_;
}

void ClockCoordinator::EndRequest() {
    --requestsServed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++activity_;
        --busy_;
        --pending_;
    }
    Notify();
}

void ClockCoordinator::AddSource(Source* source) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++activity_;
        sources_.push_back(source);
    }
    Notify();
}

void ClockCoordinator::RemoveSource(Source* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++activity_;
    std::erase(sources_, source);
}

void ClockCoordinator::Changed() {
    ++activity_;
    Notify();
}

size_t ClockCoordinator::SleepingParties() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t asleep = 0;
    for (const Party& p : parties_) asleep += p.sleeping ? 1 : 0;
    return asleep;
}

void ClockCoordinator::Notify() {
    if (notify_[1] >= 0) {
        char b = 1;
        (void)!write(notify_[1], &b, 1);
    }
}

void ClockCoordinator::Loop() {
    bool recheck = false;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({notify_[0], POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            for (Party& p : parties_) fds.push_back({p.fd, POLLIN, 0});
        }
        timespec landing{0, kLandingRecheckNs};
        timespec report{kHeldReportSeconds, 0};
        int n = ppoll(fds.data(), fds.size(), recheck ? &landing : &report, nullptr);
        if (n < 0 && errno != EINTR) return;
        if (n == 0 && !recheck) ReportHold();
        if (fds[0].revents & POLLIN) {
            char drain[256];
            while (read(notify_[0], drain, sizeof drain) > 0) {}
        }
        if (fds[1].revents & POLLIN) Accept();
        recheck = Evaluate();
    }
}

// A bench whose clock stands while a station sleeps on it is stuck, not busy: say why, once.
void ClockCoordinator::ReportHold() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool sleeping = false;
    for (const Party& p : parties_) sleeping |= p.sleeping;
    if (!sleeping || reported_ == advancesSeen_) return;
    reported_ = advancesSeen_;
    std::fprintf(stderr, "corvane-sim: the bench clock has stood for %ld s with a station asleep on it, held by %s\n",
                 static_cast<long>(kHeldReportSeconds), held_);
}

void ClockCoordinator::Accept() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++activity_;
        Party party;
        party.fd = fd;
        parties_.push_back(std::move(party));
    }
}

bool ClockCoordinator::ReadParty(Party& party) {
    for (;;) {
        uint8_t buffer[512];
        ssize_t n = recv(party.fd, buffer, sizeof buffer, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        party.input.insert(party.input.end(), buffer, buffer + n);
        size_t used = 0;
        while (party.input.size() - used >= sizeof(Request)) {
            Request request;
            std::memcpy(&request, party.input.data() + used, sizeof request);
            used += sizeof request;
            ++activity_;
            party.written = request.written;
            party.read = request.read;
            if (request.kind == platform::bench_wire::kSleep || request.kind == platform::bench_wire::kPollSleep) {
                party.slept = true;
                party.sleeping = true;
                party.untilUs = request.untilUs;
                bool poll = request.kind == platform::bench_wire::kPollSleep && request.periodMs > 0;
                party.periodUs = poll ? int64_t(request.periodMs) * 1000 : 0;
                party.quietUntilUs = request.quietUntilUs;
                party.sleptAtActivity = activity_;
            } else if (request.kind != platform::bench_wire::kTraffic) {
                return false;  // not one of ours
            }
        }
        party.input.erase(party.input.begin(), party.input.begin() + static_cast<long>(used));
    }
}

// A party gone (its run ended, or it was killed). The counts err on the side that lets time
// move: what it wrote counts as what it told, and whatever of the meter's bytes is no longer
// waiting at the terminal counts as read (a killed station may have taken bytes it never told
// of).
void ClockCoordinator::Depart(std::list<Party>::iterator gone) {
    ++activity_;
    close(gone->fd);
    departedWritten_ += gone->written;
    departedRead_ += gone->read;
    parties_.erase(gone);
    uint64_t otherRead = 0;
    for (const Party& p : parties_) otherRead += p.read;
    for (Source* s : sources_) {
        Source::Flow flow;
        if (!s->LineFlow(&flow)) continue;
        uint64_t taken = flow.sent > flow.readable ? flow.sent - flow.readable : 0;
        if (taken > otherRead && taken - otherRead > departedRead_) departedRead_ = taken - otherRead;
    }
}

std::vector<std::function<void()>> ClockCoordinator::WakeWatchersLocked(int64_t dueBy) {
    std::vector<std::function<void()>> moved;
    for (auto& [id, w] : watchers_) {
        if (w.busy || w.dueUs > dueBy) continue;
        w.busy = true;
        ++busy_;
        ++activity_;
        moved.push_back(w.moved);
    }
    return moved;
}

bool ClockCoordinator::PollLooksQuietLocked(const Party& party, int64_t now, bool linesEmpty) const {
    // Nothing happened since the poll went to sleep but the time moving on to its looks: the
    // meter has sent no byte, no request was served, no other party said a word. And nothing of
    // the meter's waits unread at a station: bytes that landed after the poll's last look
    // (a pseudo-terminal hands them over a little later) would be news to its next one.
    return party.periodUs > 0 && party.sleptAtActivity == activity_ && now < party.quietUntilUs && linesEmpty;
}

bool ClockCoordinator::Evaluate() {
    std::unique_lock<std::mutex> lock(mutex_);
    // What the parties said before the state below came about is in their sockets already.
    // Every party is read before any is let go: a departure is counted against the others' news.
    std::vector<std::list<Party>::iterator> gone;
    for (auto it = parties_.begin(); it != parties_.end(); ++it) {
        if (!ReadParty(*it)) gone.push_back(it);
    }
    for (auto it : gone) Depart(it);
    for (;;) {
        int step = EvaluateLocked(lock);
        if (step != kAdvancedQuietly) return step == kLookSoon;
    }
}

int ClockCoordinator::Held(const char* why, int step) {
    held_ = why;
    return step;
}

int ClockCoordinator::EvaluateLocked(std::unique_lock<std::mutex>& lock) {
    if (busy_ > 0) return Held("an emulator thread at work");
    bool anyParty = false;
    for (const Party& p : parties_) {
        if (!p.slept) continue;
        anyParty = true;
        if (!p.sleeping && pending_ == 0) return Held("a station process at work");  // working
    }
    // Nobody waits on the bench: time stands still.
    if (!anyParty && pending_ == 0) return Held("no station waiting");

    int64_t now = NowUsLocked();
    uint64_t written = departedWritten_, read = departedRead_;
    for (const Party& p : parties_) {
        written += p.written;
        read += p.read;
    }
    int64_t next = std::numeric_limits<int64_t>::max();
    bool linesEmpty = true;  // every byte the meter sent was read by a station
    for (Source* s : sources_) {
        Source::Flow flow;
        if (s->LineFlow(&flow)) {
            linesEmpty &= flow.sent <= read;
            if (flow.received < written || !flow.unsentEmpty)
                return Held("the meter taking in the station's bytes");  // the source has more to take in
            if (flow.sent > read + flow.readable)
                return Held("the meter's bytes on their way", kLookSoon);  // on its way to the station
        }
        double due = s->NextDue();
        if (std::isinf(due) || std::isnan(due)) continue;
        int64_t dueUs = static_cast<int64_t>(std::ceil(due * 1e6));
        if (dueUs <= now) {
            // Its thread has yet to run it. A thread that looked while the source was held (by a
            // request, or by this very look) waits without that due: wake them all to look again.
            std::vector<std::function<void()>> moved = WakeWatchersLocked(std::numeric_limits<int64_t>::max());
            lock.unlock();
            for (auto& m : moved) m();
            lock.lock();
            return Held("a timed action of the unit or meter not yet run");
        }
        next = std::min(next, dueUs);
    }
    for (const auto& [id, w] : watchers_) {
        if (w.dueUs <= now) return Held("a watching thread not yet run");  // its thread has yet to run it
        next = std::min(next, w.dueUs);
    }
    for (const Sleeper* s : sleepers_) {
        if (s->woken) continue;
        if (s->untilUs <= now) return Held("an emulator sleeper not yet run");
        next = std::min(next, s->untilUs);
    }
    // The emulator is done with this instant: the parties due now go on.
    bool woke = false;
    for (auto it = parties_.begin(); it != parties_.end();) {
        auto here = it++;
        if (!here->sleeping) continue;
        if (here->untilUs <= now && PollLooksQuietLocked(*here, now, linesEmpty)) {
            here->untilUs += here->periodUs;
            next = std::min(next, here->untilUs);
        } else if (here->untilUs <= now) {
            here->sleeping = false;
            Reply reply{now};
            if (send(here->fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof reply) Depart(here);
            woke = true;
        } else {
            next = std::min(next, here->untilUs);
        }
    }
    if (woke) return Held("a station just woken");
    if (next == std::numeric_limits<int64_t>::max()) return Held("nothing to wait for");

    SetNowLocked(next);
    for (Sleeper* s : sleepers_) {
        if (!s->woken && s->untilUs <= next) {
            s->woken = true;
            ++activity_;
            if (s->countsBusy) ++busy_;
        }
    }
    bool wokeInside = false;
    for (Sleeper* s : sleepers_) wokeInside |= s->woken && s->untilUs == next;
    std::vector<std::function<void()>> moved = WakeWatchersLocked(next);
    if (!wokeInside && moved.empty()) return kAdvancedQuietly;  // look again at once
    lock.unlock();
    sleepersMoved_.notify_all();
    for (auto& m : moved) m();
    lock.lock();
    // The woken threads notify when they wait again.
    return kWait;
}

}  // namespace sim
