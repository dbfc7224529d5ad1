// TCP and Unix-domain socket transports: the same stream socket, two kinds of address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvm/cvm.h"
#include "cvm/transport.h"

namespace cvmlib {
namespace {

int RemainingMs(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

class SocketTransport : public Transport {
public:
    SocketTransport(int family, const sockaddr_storage& address, socklen_t addressLength)
        : family_(family), address_(address), addressLength_(addressLength) {}
    ~SocketTransport() override { Close(); }

    int32_t Connect(int timeoutMs) override {
        Close();
        int rc = family_ == AF_UNIX ? ConnectUnix(timeoutMs) : ConnectTcp(timeoutMs);
        if (rc != 0) {
            Close();
            return CVM_ERR_DEVICE_NOT_FOUND;
        }
        if (family_ == AF_INET) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // Blocking from here on: sends say MSG_DONTWAIT, receives wait under a time-out.
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            Close();
            return CVM_ERR_DEVICE_NOT_FOUND;
        }
        return 0;
    }

    int32_t Write(const uint8_t* bytes, size_t length, Deadline deadline) override {
        if (fd_ < 0) return CVM_ERR_CONNECTION_LOST;
        size_t sent = 0;
        while (sent < length) {
            ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A peer that stops reading must not hold the caller for ever.
                int wait = RemainingMs(deadline);
                pollfd p{fd_, POLLOUT, 0};
                if (wait == 0 || (::poll(&p, 1, wait) < 0 && errno != EINTR)) return CVM_ERR_CONNECTION_LOST;
            } else {
                return CVM_ERR_CONNECTION_LOST;
            }
        }
        return 0;
    }

    // Reads go through a small buffer, so a whole reply usually comes in with one receive, and
    // bytes past the frame show up as left over.
    int32_t Read(uint8_t* bytes, size_t length, Deadline deadline, size_t* received) override {
        *received = 0;
        if (fd_ < 0) return CVM_ERR_CONNECTION_LOST;
        while (*received < length) {
            if (start_ < end_) {
                size_t n = end_ - start_ < length - *received ? end_ - start_ : length - *received;
                std::memcpy(bytes + *received, buffer_ + start_, n);
                start_ += n;
                *received += n;
                continue;
            }
            start_ = end_ = 0;
            if (int32_t code = Receive(deadline)) return code;
        }
        return 0;
    }

    // A blocking receive under the socket's receive time-out, rather than a poll and then a
    // receive: one system call a reply, as a plain client makes. The time-out is set again only
    // when the deadline is nearer than it; kept in steps of 10 ms, it mostly stays as it is.
    int32_t Receive(Deadline deadline) {
        using std::chrono::microseconds;
        for (;;) {
            auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return CVM_ERR_TIMEOUT;
            if (receiveTimeout_.count() == 0 || receiveTimeout_ > left) {
                constexpr microseconds kStep{10000};
                microseconds wait = left >= kStep ? left / kStep * kStep : left;
                timeval limit{static_cast<time_t>(wait.count() / 1000000),
                              static_cast<suseconds_t>(wait.count() % 1000000)};
                if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
                    return CVM_ERR_CONNECTION_LOST;
                receiveTimeout_ = wait;
            }
            ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            if (n > 0) {
                end_ = static_cast<size_t>(n);
                return 0;
            }
            if (n == 0) return CVM_ERR_CONNECTION_LOST;
            // EAGAIN: the time-out ran out; the deadline says whether to wait on.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return CVM_ERR_CONNECTION_LOST;
        }
    }

    // A Unix-domain connect does not go "in progress": it blocks while the listener's queue is
    // full, so it runs under a send time-out.
    int ConnectUnix(int timeoutMs) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return -1;
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int rc;
        do {
            rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), addressLength_);
        } while (rc != 0 && errno == EINTR);
        return rc != 0 ? -1 : 0;
    }

    int ConnectTcp(int timeoutMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return -1;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), addressLength_) == 0) return 0;
        if (errno != EINPROGRESS) return -1;
        pollfd p{fd_, POLLOUT, 0};
        Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int rc;
        do { rc = ::poll(&p, 1, RemainingMs(deadline)); } while (rc < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        if (rc <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
        return 0;
    }

    bool Pending() override { return start_ < end_; }

    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        start_ = end_ = 0;
        receiveTimeout_ = std::chrono::microseconds{0};
    }

private:
    int family_;
    sockaddr_storage address_;
    socklen_t addressLength_;
    int fd_ = -1;
    uint8_t buffer_[4096];
    size_t start_ = 0;
    size_t end_ = 0;
    std::chrono::microseconds receiveTimeout_{0};  // 0: not set yet
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(uint32_t ipv4HostOrder, uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(ipv4HostOrder);
    return std::make_unique<SocketTransport>(AF_INET, storage, static_cast<socklen_t>(sizeof(sockaddr_in)));
}

std::unique_ptr<Transport> MakeUnixTransport(const std::string& path) {
    sockaddr_storage storage{};
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    if (path.empty() || path.size() >= sizeof un->sun_path) return nullptr;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    return std::make_unique<SocketTransport>(AF_UNIX, storage, static_cast<socklen_t>(sizeof(sockaddr_un)));
}

}  // namespace cvmlib
