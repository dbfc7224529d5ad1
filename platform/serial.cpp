#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/bench_clock.h"

namespace platform {

namespace {

// A write waits for the port to take its bytes; at 9600 baud our commands drain in well under
// a second, so a port that takes nothing for this long is stuck, not slow.
constexpr int kWriteStallMs = 5000;

class TermiosPort : public SerialPort {
public:
    TermiosPort(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive) {}
    ~TermiosPort() override {
        // The exclusive mark outlives our descriptor while another one holds the device open
        // (a pseudo-terminal's own end), and would refuse our next open.
        if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }

    int32_t SetNonBlockingReads() override {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) return errno;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return errno;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
        return 0;
    }

    int32_t SetMeterLine() override {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) return errno;
        ::cfmakeraw(&tio);
        tio.c_iflag &=
            ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP | IGNBRK | BRKINT);
        tio.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
        tio.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0) return errno;
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return errno;
        // tcsetattr succeeds when any one change took; check that the ones we rely on did.
        termios now{};
        if (::tcgetattr(fd_, &now) != 0) return errno;
        if ((now.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != (CS8 | CSTOPB) ||
            (now.c_iflag & (IXON | IXOFF)) != 0 || ::cfgetospeed(&now) != B9600) {
            return EINVAL;
        }
        // DTR and RTS up for the meter's handshake lines; a pseudo-terminal has no modem lines
        // and refuses the request, which is no reason to give up on the port.
        int lines = TIOCM_DTR | TIOCM_RTS;
        (void)::ioctl(fd_, TIOCMBIS, &lines);
        return 0;
    }

    int32_t Write(const void* data, size_t size, size_t* written) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        size_t done = 0;
        int32_t result = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result = errno;
                break;
            }
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, kWriteStallMs);
            if (ready == 0) {
                result = ETIMEDOUT;
                break;
            }
            if (ready < 0 && errno != EINTR) {
                result = errno;
                break;
            }
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
                result = EIO;
                break;
            }
        }
        CountSerialTraffic(done, 0);
        if (written) *written = done;
        return result;
    }

    int32_t Read(void* data, size_t size, size_t* received) override {
        *received = 0;
        if (size == 0) return 0;
        for (;;) {
            ssize_t n = ::read(fd_, data, size);
            if (n >= 0) {
                *received = static_cast<size_t>(n);
                CountSerialTraffic(0, *received);
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
    }

    int32_t Waiting(size_t* count) override {
        *count = 0;
        int n = 0;
        if (::ioctl(fd_, FIONREAD, &n) != 0) return errno;
        *count = n > 0 ? static_cast<size_t>(n) : 0;
        return 0;
    }

private:
    int fd_;
    bool exclusive_;
};

// Unix98 pseudo-terminals' own ends (/dev/pts/N) have these major numbers.
bool IsPseudoTerminal(int fd) {
    struct stat device {};
    if (::fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    unsigned int kind = major(device.st_rdev);
    return kind >= 136 && kind <= 143;
}

std::mutex openerMutex;
SerialOpener installedOpener;

}  // namespace

int32_t OpenTermiosPort(const std::string& name, std::unique_ptr<SerialPort>* port) {
    port->reset();
    // An existing device only (no O_CREAT); no controlling terminal, so a hang-up cannot
    // signal the station.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    // Not shared: a second station on the same port must fail to open it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int32_t error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return error;
    }
    // TIOCEXCL refuses every later open but root's. A pseudo-terminal's other end (the bench
    // emulator) keeps the mark when this process dies, and the station's own user could not
    // open the port again; the lock above keeps other stations off it already.
    bool exclusive = ::isatty(fd) && !IsPseudoTerminal(fd) && ::ioctl(fd, TIOCEXCL) == 0;
    *port = std::make_unique<TermiosPort>(fd, exclusive);
    return 0;
}

int32_t OpenSerialPort(const std::string& name, std::unique_ptr<SerialPort>* port) {
    SerialOpener opener;
    {
        std::lock_guard<std::mutex> lock(openerMutex);
        opener = installedOpener;
    }
    if (opener) return opener(name, port);
    return OpenTermiosPort(name, port);
}

void InstallSerialOpener(SerialOpener opener) {
    std::lock_guard<std::mutex> lock(openerMutex);
    installedOpener = std::move(opener);
}

}  // namespace platform
