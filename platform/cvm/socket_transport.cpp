// TCP and Unix-domain socket transports: the same stream socket, two kinds of address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cvm/cvm.h"
#include "platform/cvm/transport.h"

namespace cvmlib {
namespace {

// Milliseconds left for poll, rounded down: under one millisecond counts as 0, the deadline
// reached. The cap keeps a far deadline within int.
int RemainingMs(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// A stream socket that is non-blocking throughout: reads and writes try the socket first and poll
// when it has no data or no room. fd_ is -1 while closed, and Write, Read and Pending check for
// that, so they may be called before Connect. An error in Write or Read leaves fd_ open until
// Close or the next Connect.
class SocketTransport : public Transport {
public:
    SocketTransport(int family, const sockaddr_storage& address, socklen_t addressLength)
        : family_(family), address_(address), addressLength_(addressLength) {}
    ~SocketTransport() override { Close(); }

    int32_t Connect(int timeoutMs) override {
        // Connecting again drops the old socket first, which would otherwise leak.
        Close();
        fd_ = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return CVM_ERR_DEVICE_NOT_FOUND;
        int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), addressLength_);
        if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
            pollfd p{fd_, POLLOUT, 0};
            Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            do {
                // The time left is worked out anew after each signal, so interruptions do not
                // stretch the timeout.
                rc = ::poll(&p, 1, RemainingMs(deadline));
            } while (rc < 0 && errno == EINTR);
            int error = 0;
            socklen_t size = sizeof error;
            // A refused connection makes the socket writable as well; SO_ERROR tells it from one
            // that succeeded.
            if (rc <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) rc = -1;
            else rc = 0;
        }
        if (rc != 0) {
            Close();
            return CVM_ERR_DEVICE_NOT_FOUND;
        }
        // Unix sockets have no TCP options. On TCP this sends small writes at once instead of
        // holding them back to be joined.
        if (family_ == AF_INET) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return 0;
    }

    int32_t Write(const uint8_t* bytes, size_t length) override {
        if (fd_ < 0) return CVM_ERR_CONNECTION_LOST;
        size_t sent = 0;
        while (sent < length) {
            // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error here, where SIGPIPE
            // would end the process.
            ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return CVM_ERR_CONNECTION_LOST;
            } else {
                return CVM_ERR_CONNECTION_LOST;
            }
        }
        return 0;
    }

    // Reads exactly length bytes or fails. After a timeout or a lost connection, *received tells
    // how many bytes are already in the buffer, and these are gone from the socket.
    int32_t Read(uint8_t* bytes, size_t length, Deadline deadline, size_t* received) override {
        *received = 0;
        if (fd_ < 0) return CVM_ERR_CONNECTION_LOST;
        while (*received < length) {
            ssize_t n = ::recv(fd_, bytes + *received, length - *received, 0);
            if (n > 0) {
                *received += static_cast<size_t>(n);
                continue;
            }
            // The peer has closed its side, so the missing bytes will not come.
            if (n == 0) return CVM_ERR_CONNECTION_LOST;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return CVM_ERR_CONNECTION_LOST;
            // The deadline is looked at just when nothing is waiting, so bytes that have already
            // arrived are still taken after it has passed.
            int wait = RemainingMs(deadline);
            if (wait == 0) return CVM_ERR_TIMEOUT;
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, wait);
            if (rc < 0 && errno != EINTR) return CVM_ERR_CONNECTION_LOST;
            if (rc == 0) return CVM_ERR_TIMEOUT;
        }
        return 0;
    }

    bool Pending() override {
        if (fd_ < 0) return false;
        int waiting = 0;
        // Counts unread bytes without taking them. A closed peer with nothing left to read gives
        // false, so the loss shows at the next Read.
        return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
    }

    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int family_;
    sockaddr_storage address_;
    socklen_t addressLength_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(uint32_t ipv4HostOrder, uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    // Port and address come in host order and go out in network order: port 0x1234 is stored as
    // the bytes 12 34.
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(ipv4HostOrder);
    return std::make_unique<SocketTransport>(AF_INET, storage, static_cast<socklen_t>(sizeof(sockaddr_in)));
}

std::unique_ptr<Transport> MakeUnixTransport(const std::string& path) {
    sockaddr_storage storage{};
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    // A path that fills sun_path would leave no room for its terminating zero, which the zeroed
    // storage supplies. Callers must be ready for null.
    if (path.empty() || path.size() >= sizeof un->sun_path) return nullptr;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    return std::make_unique<SocketTransport>(AF_UNIX, storage, static_cast<socklen_t>(sizeof(sockaddr_un)));
}

}  // namespace cvmlib
