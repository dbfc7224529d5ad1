#include "sim/wire/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/net.h"
#include "sim/wire/due_wait.h"
#include "sim/wire/frame.h"

namespace sim {

namespace {

constexpr time_t kReplyStallSeconds = 10;

bool WriteAll(int fd, const uint8_t* buffer, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            return false;  // EAGAIN: the send time-out passed with the station reading nothing
        }
    }
    return true;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool ParseTcpEndpoint(const std::string& text, std::string* address, uint16_t* port) {
    std::string host;
    uint16_t value = 0;
    in_addr parsed{};
    if (!platform::ParseHostPort(text, "127.0.0.1", &host, &value)) return false;
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    *address = host;
    *port = value;
    return true;
}

Server::Server(Device& device) : device_(device) {
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

Server::~Server() {
    Stop();
    for (int fd : wakePipe_) {
        if (fd >= 0) close(fd);
    }
}

int32_t Server::ListenTcp(const std::string& address, uint16_t port, std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = Errno("tcp socket");
        return errno;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        close(fd);
        if (error) *error = "not a dotted IPv4 address: " + address;
        return EINVAL;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        if (error) *error = Errno("tcp " + address + ":" + std::to_string(port));
        close(fd);
        return e;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    tcpFd_ = fd;
    tcpAddress_ = address;
    tcpPort_ = ntohs(sa.sin_port);
    return 0;
}

int32_t Server::JoinUsbBus(const std::string& directory, std::string* error) {
    usbPath_ = directory + "/" + device_.BusName();
    int fd = BindUsb(error);
    if (fd < 0) {
        int e = -fd;
        usbPath_.clear();
        return e;
    }
    usbFd_ = fd;
    return 0;
}

// Returns the listening socket, or -errno.
int Server::BindUsb(std::string* error) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (usbPath_.size() >= sizeof sa.sun_path) {
        if (error) *error = "usb socket path too long: " + usbPath_;
        return -ENAMETOOLONG;
    }
    std::memcpy(sa.sun_path, usbPath_.c_str(), usbPath_.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = Errno("usb socket");
        return -errno;
    }
    struct stat st {};
    if (lstat(usbPath_.c_str(), &st) == 0) {
        // A socket left by a unit that is gone may be replaced; a live one may not.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = S_ISSOCK(st.st_mode) && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(probe);
        if (live || !S_ISSOCK(st.st_mode)) {
            close(fd);
            if (error) *error = "usb bus already has " + usbPath_;
            return -EADDRINUSE;
        }
        unlink(usbPath_.c_str());
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        if (error) *error = Errno("usb " + usbPath_);
        close(fd);
        return -e;
    }
    return fd;
}

void Server::Start() {
    if (started_) return;
    started_ = true;
    // A virtual bench clock moves only when someone sleeps on it; the loop hears of it.
    watch_ = std::make_unique<ClockWatch>(device_.Clock(), [this] {
        if (wakePipe_[1] >= 0) {
            uint8_t b = 1;
            [[maybe_unused]] ssize_t n = write(wakePipe_[1], &b, 1);
        }
    });
    coordinator_ = CoordinatorOf(device_.Clock());
    if (coordinator_) coordinator_->AddSource(this);
    device_.Attach(this);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void Server::Wake() {
    if (watch_) watch_->Wake();
}

void Server::AcceptLoop() {
    bool listed = true;  // whether the usb socket file is there
    double due = device_.Poll();
    while (!stopping_) {
        bool present = present_;
        if (!present && listed && usbFd_ >= 0) {
            close(usbFd_);
            usbFd_ = -1;
            unlink(usbPath_.c_str());
            listed = false;
        } else if (present && !listed) {
            std::string error;
            int fd = BindUsb(&error);
            if (fd >= 0) {
                usbFd_ = fd;
                listed = true;
            }
        }
        pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {tcpFd_, POLLIN, 0}, {usbFd_, POLLIN, 0}};
        // Asleep until a connection comes, the device says something changed, or its next
        // timed action is due on the bench clock.
        int n = watch_->Poll(fds, 3, due);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint8_t drain[64];
            while (read(wakePipe_[0], drain, sizeof drain) > 0) {}
        }
        if (n > 0 && tcpFd_ >= 0 && (fds[1].revents & POLLIN)) Accept(tcpFd_);
        if (n > 0 && usbFd_ >= 0 && (fds[2].revents & POLLIN)) Accept(usbFd_);
        due = device_.Poll();
        ReapFinished();
    }
}

void Server::Accept(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!present_) {
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on the usb socket
    // A station that stops reading its replies is dropped instead of holding the connection's
    // thread for good.
    timeval sendLimit{kReplyStallSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    c->thread = std::thread([this, c] { Serve(c); });
}

// Reads whatever has arrived into one buffer and serves the whole frames in it: one receive per
// request in the usual case, and requests sent back to back are served in order.
void Server::Serve(Connection* connection) {
    Session session;
    std::vector<uint8_t> input(2 * (kHeaderBytes + kMaxLengthField));
    size_t have = 0;
    std::vector<uint8_t> reply;
    reply.reserve(kMaxReplyBytes);
    bool open = true;
    while (open && !stopping_) {
        ssize_t n = recv(connection->fd, input.data() + have, input.size() - have, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (n < 0) continue;
        have += size_t(n);
        size_t used = 0;
        while (open && have - used >= kHeaderBytes) {
            const uint8_t* frame = input.data() + used;
            int32_t body = FrameBodyLength(frame);
            if (body < 0) {
                open = false;  // not a frame of ours: the next one cannot be found
                break;
            }
            size_t length = kHeaderBytes + size_t(body);
            if (have - used < length) break;
            // The station waits for this answer; on a shared bench clock that is a known wait.
            ServedRequest served(coordinator_);
            FrameOutcome outcome = ServeFrame(device_, session, frame, uint32_t(length), &reply);
            used += length;
            if (outcome.action == FrameOutcome::Drop) {
                open = false;
                break;
            }
            if (outcome.delayMs) device_.Clock().SleepMs(outcome.delayMs);
            if (!WriteAll(connection->fd, reply.data(), reply.size()) || connection->closeAfterReply) open = false;
            // What fell due while this request held the device runs now; the accept loop is
            // told of what remains.
            if (!std::isinf(device_.Poll())) Wake();
        }
        std::memmove(input.data(), input.data() + used, have - used);
        have -= used;
    }
    CloseConnection(connection);
    connection->finished = true;
}

void Server::CloseConnection(Connection* connection) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (connection->fd >= 0) {
        close(connection->fd);
        connection->fd = -1;
    }
}

void Server::ReapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) c->thread.join();
}

size_t Server::ConnectionCount() {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    size_t open = 0;
    for (auto& c : connections_) open += c->fd >= 0 ? 1 : 0;
    return open;
}

// A drop asked for by a request of one of this server's connections (on that connection's own
// thread) lets its reply out first.
void Server::DropConnections() {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& c : connections_) {
        if (c->thread.get_id() == std::this_thread::get_id()) {
            c->closeAfterReply = true;
        } else if (c->fd >= 0) {
            shutdown(c->fd, SHUT_RDWR);
        }
    }
}

void Server::DueChanged() { Wake(); }

void Server::PresenceChanged(bool present) {
    present_ = present;
    if (!present) DropConnections();
    Wake();
}

void Server::Stop() {
    if (!started_) {
        if (tcpFd_ >= 0) close(tcpFd_);
        if (usbFd_ >= 0) close(usbFd_);
        if (!usbPath_.empty()) unlink(usbPath_.c_str());
        tcpFd_ = usbFd_ = -1;
        usbPath_.clear();
        return;
    }
    if (stopping_.exchange(true)) return;
    device_.Detach(this);
    Wake();
    acceptor_.join();
    if (coordinator_) coordinator_->RemoveSource(this);
    if (tcpFd_ >= 0) close(tcpFd_);
    if (usbFd_ >= 0) {
        close(usbFd_);
        unlink(usbPath_.c_str());
    }
    tcpFd_ = usbFd_ = -1;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto& c : connections_) {
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
        }
    }
    for (auto& c : connections_) c->thread.join();
    connections_.clear();
    watch_.reset();
}

}  // namespace sim
