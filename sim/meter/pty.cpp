#include "sim/meter/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "sim/wire/due_wait.h"

namespace sim {

namespace {

// Bytes written at one end of a pseudo-terminal reach the other end through a kernel work
// queue, a little later. Settle waits this long for the station's bytes still on their way.
constexpr int kInFlightMs = 10;
// Settle gives up after this long; a bench that never goes quiet is broken, not busy.
constexpr auto kSettleLimit = std::chrono::seconds(3);

size_t Readable(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

}  // namespace

Pty::~Pty() { Close(); }

int32_t Pty::Open(std::string* error) {
    Close();
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    char name[256] = {};
    if (::openpty(&master_, &terminal_, name, &raw, nullptr) != 0) {
        int32_t code = errno;
        master_ = terminal_ = -1;
        *error = std::string("openpty: ") + std::strerror(code);
        return code;
    }
    terminalPath_ = name;
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    return 0;
}

void Pty::Close() {
    if (master_ >= 0) ::close(master_);
    if (terminal_ >= 0) ::close(terminal_);
    master_ = terminal_ = -1;
}

MeterOnPty::MeterOnPty(std::shared_ptr<BenchMeter> meter) : meter_(std::move(meter)) {}

MeterOnPty::~MeterOnPty() {
    Stop();
    RemoveLink();
}

int32_t MeterOnPty::Start(const std::string& linkPath, bool serveInBackground, std::string* error) {
    Stop();
    int32_t code = pty_.Open(error);
    if (code != 0) return code;
    if (!linkPath.empty()) {
        struct stat st {};
        if (::lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                *error = linkPath + " exists and is not a symlink; left alone";
                pty_.Close();
                return EEXIST;
            }
            ::unlink(linkPath.c_str());
        }
        if (::symlink(pty_.TerminalPath().c_str(), linkPath.c_str()) != 0) {
            code = errno;
            *error = "symlink " + linkPath + ": " + std::strerror(code);
            pty_.Close();
            return code;
        }
        linkPath_ = linkPath;
    }
    if (serveInBackground) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            code = errno;
            *error = std::string("pipe: ") + std::strerror(code);
            return code;
        }
        stop_ = false;
        coordinator_ = CoordinatorOf(meter_->Clock());
        if (coordinator_) coordinator_->AddSource(this);
        thread_ = std::thread([this] { Serve(); });
    }
    return 0;
}

bool MeterOnPty::Pump(size_t* written) {
    if (written) *written = 0;
    if (!pty_.IsOpen()) return false;
    bool moved = false;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(pty_.Master(), buffer, sizeof buffer);
        if (n <= 0) break;
        meter_->Receive(std::string_view(buffer, static_cast<size_t>(n)));
        received_ += static_cast<uint64_t>(n);
        moved = true;
    }
    unsent_ += meter_->TakeOutput();
    while (!unsent_.empty()) {
        ssize_t n = ::write(pty_.Master(), unsent_.data(), unsent_.size());
        if (n <= 0) break;  // the terminal's buffer is full: the rest goes on the next round
        unsent_.erase(0, static_cast<size_t>(n));
        sent_ += static_cast<uint64_t>(n);
        if (written) *written += static_cast<size_t>(n);
        moved = true;
    }
    return moved;
}

void MeterOnPty::Settle() {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    if (!pty_.IsOpen()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
    // The station reads nothing while we settle, so the terminal's count only grows, by what
    // we hand over.
    const size_t before = Readable(pty_.Terminal());
    size_t sent = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        size_t wrote = 0;
        bool moved = Pump(&wrote);
        sent += wrote;
        pollfd p{pty_.Master(), POLLIN, 0};
        if (Readable(pty_.Terminal()) < before + sent || !unsent_.empty()) {
            ::poll(&p, 1, 1);
            continue;
        }
        if (moved) continue;
        if (::poll(&p, 1, kInFlightMs) > 0) continue;
        return;
    }
}

void MeterOnPty::Serve() {
    // A virtual bench clock moves only when someone sleeps on it; the thread hears of it.
    ClockWatch watch(meter_->Clock(), [this] { Wake(); });
    while (!stop_) {
        pollfd fds[2] = {{pty_.Master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(pumpMutex_);
            if (!unsent_.empty()) fds[0].events |= POLLOUT;
        }
        // Asleep until the station sends, or the meter's next reply or command is due on the
        // bench clock.
        watch.Poll(fds, 2, meter_->NextDue());
        if (stop_) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
        {
            std::lock_guard<std::mutex> lock(pumpMutex_);
            Pump(nullptr);
        }
        if (coordinator_) coordinator_->Changed();
    }
}

bool MeterOnPty::LineFlow(Flow* flow) {
    flow->received = received_.load();
    flow->sent = sent_.load();
    flow->readable = Readable(pty_.Terminal());
    std::unique_lock<std::mutex> lock(pumpMutex_, std::try_to_lock);
    // A pump under way tells the clock when it is done.
    flow->unsentEmpty = lock.owns_lock() && unsent_.empty();
    return true;
}

void MeterOnPty::Wake() {
    char byte = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void MeterOnPty::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        Wake();
        thread_.join();
    }
    if (coordinator_) coordinator_->RemoveSource(this);
    coordinator_ = nullptr;
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void MeterOnPty::Drop() {
    Stop();
    std::lock_guard<std::mutex> lock(pumpMutex_);
    pty_.Close();
    unsent_.clear();
    RemoveLink();
}

void MeterOnPty::RemoveLink() {
    if (linkPath_.empty()) return;
    char target[512] = {};
    ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
    // Only our own link: another emulator may have taken the name since.
    if (n > 0 && pty_.TerminalPath() == std::string(target, static_cast<size_t>(n))) ::unlink(linkPath_.c_str());
    linkPath_.clear();
}

}  // namespace sim
