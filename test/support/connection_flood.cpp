/*
 * Opens TCP connections to a loopback port and holds their descriptors until destruction, so a
 * test can see which ones the server gives up on. The constructor fills fds_ and sizes closed_ to
 * match; the two are indexed together. ClosedByServer does the polling, and SendAll, CountClosed
 * and WaitClosed build on its marks. Received bytes are not read, so an answer keeps its
 * connection marked.
 */
#include "test/support/connection_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace support {

bool RaiseDescriptorLimit(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string FloodAddress(size_t group) {
    return "127.1." + std::to_string(group / 250) + "." + std::to_string(group % 250 + 1);
}

// Stops at the first connection that fails, so Opened() can be less than count. With perAddress 4,
// connections 0 to 3 share group 0 and connection 4 starts group 1; a perAddress of 0 counts as 1.
ConnectionFlood::ConnectionFlood(uint16_t port, size_t count, size_t perAddress, const std::string& firstBytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (size_t k = 0; k < count; ++k) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, FloodAddress(k / (perAddress ? perAddress : 1)).c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            break;
        }
        if (!firstBytes.empty()) ::send(fd, firstBytes.data(), firstBytes.size(), MSG_NOSIGNAL);
        fds_.push_back(fd);
    }
    closed_.assign(fds_.size(), false);
}

ConnectionFlood::~ConnectionFlood() {
    for (int fd : fds_) ::close(fd);
}

// Refreshes the marks first, then skips closed connections. MSG_NOSIGNAL keeps a broken connection
// from raising SIGPIPE, and MSG_DONTWAIT keeps a full send buffer from blocking the test.
void ConnectionFlood::SendAll(const std::string& bytes) {
    ClosedByServer();
    for (size_t k = 0; k < fds_.size(); ++k)
        if (!closed_[k]) ::send(fds_[k], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The zero timeout makes this a snapshot, and a mark once set stays set.
std::vector<bool> ConnectionFlood::ClosedByServer() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    if (!polls.empty()) ::poll(polls.data(), polls.size(), 0);
    // An end of stream, a reset, or an answer (a refusal): the server is done with it.
    for (size_t k = 0; k < fds_.size(); ++k)
        if (polls[k].revents != 0) closed_[k] = true;
    return closed_;
}

size_t ConnectionFlood::CountClosed() {
    size_t n = 0;
    for (bool c : ClosedByServer()) n += c;
    return n;
}

bool ConnectionFlood::WaitClosed(size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (CountClosed() >= n) return true;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Wait for any open one to change, at most until the deadline.
        std::vector<pollfd> polls;
        // Marked connections are left out because they stay ready, which would make poll return at
        // once and the loop spin.
        for (size_t k = 0; k < fds_.size(); ++k)
            if (!closed_[k]) polls.push_back({fds_[k], POLLIN, 0});
        // Everything is already marked and n is still not reached, so waiting longer cannot help.
        if (polls.empty()) return false;
        ::poll(polls.data(), polls.size(), static_cast<int>(left));
    }
}

}  // namespace support
