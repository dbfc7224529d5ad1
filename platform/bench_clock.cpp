#include "platform/bench_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace {

// A sleep the emulator leaves unanswered this long (real time) means the emulator is stuck: the
// station goes on in real time instead of hanging with it.
constexpr int kSleepAnswerLimitMs = 60000;

double RealNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::atomic<uint64_t> serialWritten{0};
std::atomic<uint64_t> serialRead{0};
std::atomic<SharedBenchClock*> trafficListener{nullptr};

// A count since joining; a count taken before the join (told late) is none of this emulator's.
uint64_t Since(uint64_t count, uint64_t joined) { return count > joined ? count - joined : 0; }

bool WriteWhole(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string BenchClockPath(const std::string& settingsPath) {
    auto slash = settingsPath.rfind('/');
    return (slash == std::string::npos ? std::string() : settingsPath.substr(0, slash + 1)) + "bench-clock";
}

void CountSerialTraffic(size_t written, size_t read) {
    if (written == 0 && read == 0) return;
    uint64_t w = serialWritten.fetch_add(written) + written;
    uint64_t r = serialRead.fetch_add(read) + read;
    if (SharedBenchClock* clock = trafficListener.load()) clock->Traffic(w, r);
}

SharedBenchClock::SharedBenchClock(std::string socketPath) : socketPath_(std::move(socketPath)) {
    detached_ = RealNow();
    std::lock_guard<std::mutex> lock(mutex_);
    AttachLocked();
    trafficListener.store(this);
}

SharedBenchClock::~SharedBenchClock() {
    SharedBenchClock* self = this;
    trafficListener.compare_exchange_strong(self, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    DetachLocked();
}

bool SharedBenchClock::AttachLocked() {
    if (fd_ >= 0) return true;
    double real = RealNow();
    if (lastTry_ >= 0.0 && real - lastTry_ < 0.01) return false;
    lastTry_ = real;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    int page = ::open(BenchClockPagePath(socketPath_).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (page >= 0 && ::fstat(page, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(bench_wire::Page)))
        mapped = ::mmap(nullptr, sizeof(bench_wire::Page), PROT_READ, MAP_SHARED, page, 0);
    if (page >= 0) ::close(page);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    // The counts so far are of bytes an earlier emulator's meter saw, or none saw; this one's
    // meter counts from its own start.
    joinedWritten_ = serialWritten.load();
    joinedRead_ = serialRead.load();
    fd_ = fd;
    // A page once mapped stays mapped: Now() reads it without the lock, from any thread. Only a
    // new emulator maps a new one, so at most one page is left over per emulator.
    page_.store(static_cast<const bench_wire::Page*>(mapped));
    return true;
}

void SharedBenchClock::DetachLocked() {
    if (const bench_wire::Page* page = page_.exchange(nullptr))
        detached_ = static_cast<double>(__atomic_load_n(&page->nowUs, __ATOMIC_ACQUIRE)) / 1e6;
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

double SharedBenchClock::Now() {
    // The page is read without the lock: another thread may be asleep on the socket.
    if (const bench_wire::Page* page = page_.load())
        return static_cast<double>(__atomic_load_n(&page->nowUs, __ATOMIC_ACQUIRE)) / 1e6;
    std::lock_guard<std::mutex> lock(mutex_);
    if (AttachLocked()) return static_cast<double>(__atomic_load_n(&page_.load()->nowUs, __ATOMIC_ACQUIRE)) / 1e6;
    return detached_;
}

void SharedBenchClock::SleepMs(uint32_t milliseconds) {
    bench_wire::Request request{};
    request.kind = bench_wire::kSleep;
    Sleep(request, milliseconds);
}

void SharedBenchClock::PollSleepMs(uint32_t periodMs, double quietUntil) {
    bench_wire::Request request{};
    request.kind = bench_wire::kPollSleep;
    request.periodMs = periodMs;
    request.quietUntilUs = bench_wire::ToUs(quietUntil);
    Sleep(request, periodMs);
}

void SharedBenchClock::Sleep(bench_wire::Request request, uint32_t milliseconds) {
    if (milliseconds == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (AttachLocked()) {
        request.untilUs = __atomic_load_n(&page_.load()->nowUs, __ATOMIC_ACQUIRE) + int64_t(milliseconds) * 1000;
        request.written = Since(serialWritten.load(), joinedWritten_.load());
        request.read = Since(serialRead.load(), joinedRead_.load());
        bench_wire::Reply reply{};
        bool answered;
        {
            std::lock_guard<std::mutex> sending(sendMutex_);
            answered = WriteWhole(fd_, &request, sizeof request);
        }
        size_t got = 0;
        while (answered && got < sizeof reply) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, kSleepAnswerLimitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                std::fprintf(stderr,
                             "station: the bench clock at %s has not answered a sleep for %d s; going on in "
                             "real time\n",
                             socketPath_.c_str(), kSleepAnswerLimitMs / 1000);
                answered = false;
                break;
            }
            ssize_t n = ::recv(fd_, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                answered = false;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (answered) return;
        // The emulator went away in the middle: the rest of the sleep is real.
        DetachLocked();
    }
    detached_ += milliseconds / 1000.0;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SharedBenchClock::Rejoin() {
    std::lock_guard<std::mutex> lock(mutex_);
    DetachLocked();
    lastTry_ = -1.0;
    AttachLocked();
}

void SharedBenchClock::Traffic(uint64_t written, uint64_t read) {
    // Told even while another thread sleeps on the socket: the emulator must know of bytes this
    // process took before it blocks in the device library.
    std::lock_guard<std::mutex> sending(sendMutex_);
    int fd = fd_.load();
    if (fd < 0) return;
    bench_wire::Request request{};
    request.kind = bench_wire::kTraffic;
    request.written = Since(written, joinedWritten_.load());
    request.read = Since(read, joinedRead_.load());
    WriteWhole(fd, &request, sizeof request);  // a socket gone is found by the next sleep
}

}  // namespace platform
