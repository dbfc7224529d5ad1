// Loopback sockets for the link's tests: connected pairs and a scripted server that answers
// each request line with chosen bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

inline int Listen(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0) std::abort();
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    *port = ntohs(at.sin_port);
    return fd;
}

inline int ConnectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Two ends of one loopback TCP connection.
struct Pair {
    int client = -1;
    int server = -1;
    Pair() {
        uint16_t port = 0;
        int listener = Listen(&port);
        client = ConnectTo(port);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Pair() {
        if (server >= 0) ::close(server);
    }
    void Send(const std::string& bytes) const { ::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Waits (without sleeping) until the client end has taken every byte sent so far.
    void WaitDrained() const {
        for (;;) {
            int waiting = 0;
            if (::ioctl(client, FIONREAD, &waiting) != 0 || waiting == 0) return;
            std::this_thread::yield();
        }
    }
};

// Reads one line up to and including LF; false when the peer closed first.
inline bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        line->push_back(c);
        if (c == '\n') return true;
    }
}

// Accepts one connection; answers the n-th line it reads with replies[n] (sent as is), and
// closes after the last reply. Keeps the lines it read.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listener_ = Listen(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }
    // The lines read so far; call after the client is done.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void Serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = fd;
        }
        std::string line;
        for (const std::string& reply : replies_) {
            if (!ReadLine(fd, &line)) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
            }
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = -1;
        ::close(fd);
    }

    std::vector<std::string> replies_;
    int connection_ = -1;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace loopback
