#include "testserver/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <vector>

namespace testserver {

struct Server::Connection {
    int fd = -1;
    Session session;
    std::string input;          // bytes of the line being received
    bool discarding = false;    // inside a line that was too long, until its end
    std::string output;         // reply bytes not yet sent
    bool done = false;          // to be closed at the end of the round
    std::chrono::steady_clock::time_point lastActive;
    uint64_t answeredRound = 0;   // the last round that answered it
};

namespace {

std::string PeerName(const sockaddr_in& peer) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

Server::~Server() {
    for (Connection& c : connections_) close(c.fd);
    if (listener_ >= 0) close(listener_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

std::unique_ptr<Server> Server::Open(const ServerOptions& options, ProtocolContext context, std::string* error) {
    std::unique_ptr<Server> server(new Server());
    server->options_ = options;
    server->context_ = std::move(context);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.address.c_str(), &at.sin_addr) != 1) {
        *error = "not an IPv4 address: " + options.address;
        return nullptr;
    }
    server->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (server->listener_ < 0 || setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(server->listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(server->listener_, 512) != 0) {
        *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    socklen_t size = sizeof at;
    getsockname(server->listener_, reinterpret_cast<sockaddr*>(&at), &size);
    server->port_ = ntohs(at.sin_port);
    if (pipe2(server->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
        return nullptr;
    }
    return server;
}

void Server::Stop() {
    stopping_.store(true);
    char byte = 1;
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
}

void Server::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) context_.log("out of file descriptors; a connection waits");
            return;   // EAGAIN: none left waiting
        }
        if (connections_.size() >= options_.maxConnections) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Stations that vanish (power off, cable pulled) are found out and their slot freed.
        int idle = 600, interval = 60, count = 5;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        c.session.peer = PeerName(peer);
        c.lastActive = std::chrono::steady_clock::now();
    }
}

// Hands every complete line of the input to the protocol.
void Server::Take(Connection* c) {
    size_t start = 0;
    while (!c->session.close) {
        size_t end = c->input.find('\n', start);
        if (end == std::string::npos) break;
        size_t length = end - start;
        if (c->discarding) {
            c->discarding = false;   // the end of the over-long line: answered already
        } else if (length + 1 > kMaxLineBytes) {
            c->output += std::string(kReplyTooLong) + "\r\n";
        } else {
            std::string_view line(c->input.data() + start, length);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            c->output += HandleLine(line, &c->session, context_);
            c->output += "\r\n";
        }
        start = end + 1;
    }
    c->input.erase(0, c->session.close ? c->input.size() : start);
    if (c->input.size() >= kMaxLineBytes) {
        // No line end within the limit: refuse the line once and drop the rest of it.
        if (!c->discarding) c->output += std::string(kReplyTooLong) + "\r\n";
        c->discarding = true;
        c->input.clear();
    }
}

// One receive per round, so a busy station cannot starve the others. False when the
// connection is done.
bool Server::Receive(Connection* c) {
    char buffer[16384];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        c->lastActive = std::chrono::steady_clock::now();
        c->input.append(buffer, static_cast<size_t>(n));
        Take(c);
        return true;
    }
    if (n == 0) return false;
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool Server::Flush(Connection* c) {
    while (!c->output.empty()) {
        ssize_t n = send(c->fd, c->output.data(), c->output.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c->output.erase(0, static_cast<size_t>(n));
    }
    return !c->session.close;
}

int Server::Run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> order;
    while (!stopping_.load()) {
        fds.clear();
        order.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        for (Connection& c : connections_) {
            short events = c.output.empty() ? POLLIN : POLLOUT;
            fds.push_back({c.fd, events, 0});
            order.push_back(&c);
        }
        int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) {
            context_.log(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        if (stopping_.load()) break;
        if (fds[1].revents & POLLIN) Accept();
        auto now = std::chrono::steady_clock::now();
        // The lines of one round share one commit; no reply of the round leaves before it.
        bool batch = false;
        std::vector<std::pair<Connection*, size_t>> answered;
        auto take = [&](size_t i) {
            Connection* c = order[i];
            if (!batch) batch = context_.store->BeginBatch();
            size_t before = c->output.size();
            if (!Receive(c)) c->done = true;
            if (c->output.size() > before) {
                answered.emplace_back(c, before);
                c->answeredRound = round_;
            }
            fds[i + 2].fd = -1;   // one receive per connection and round
        };
        ++round_;
        for (size_t i = 0; i < order.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) take(i);
        }
        // A commit costs a disk sync whether it carries one line or many. The stations answered
        // in the last two rounds are busy with their reply and send their next line within
        // microseconds; the round waits a little for them (never more than a fraction of what a
        // commit takes), so that their lines share this commit instead of paying one alone.
        // A lone station never waits.
        size_t expected = 0;
        for (Connection* c : order) expected += c->answeredRound + 2 >= round_ && c->answeredRound != 0;
        if (batch && answered.size() < expected) {
            auto limit = now + std::min<std::chrono::steady_clock::duration>(kLingerLimit, lastCommit_ / 4);
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].events != POLLIN) fds[i].fd = -1;   // replies still going out
            }
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - std::chrono::steady_clock::now());
                if (left.count() <= 0 || answered.size() >= expected) break;
                timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
                for (size_t i = 2; i < fds.size(); ++i) fds[i].revents = 0;
                int more = ppoll(fds.data() + 2, fds.size() - 2, &wait, nullptr);
                if (more <= 0) break;
                for (size_t i = 0; i < order.size(); ++i) {
                    if (fds[i + 2].fd >= 0 && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) take(i);
                }
            }
        }
        auto commitStart = std::chrono::steady_clock::now();
        if (batch && !context_.store->CommitBatch()) {
            context_.log("a round's records were not stored: " + context_.store->LastError());
            for (auto& [c, before] : answered) {
                size_t lines = 0;
                for (size_t at = c->output.find('\n', before); at != std::string::npos; at = c->output.find('\n', at + 1))
                    ++lines;
                c->output.resize(before);
                for (size_t k = 0; k < lines; ++k) c->output += "500\r\n";
            }
        }
        if (batch) lastCommit_ = std::chrono::steady_clock::now() - commitStart;
        for (Connection* c : order) {
            bool keep = !c->done;
            if (keep && !c->output.empty()) keep = Flush(c);
            if (keep && c->session.close && c->output.empty()) keep = false;
            // A station keeps its connection for a whole run, calibration included, and never
            // closes it: identified stations get hours, others a minute to identify.
            int limit = c->session.station ? options_.idleSeconds : options_.identifySeconds;
            if (keep && limit > 0 && now - c->lastActive > std::chrono::seconds(limit)) keep = false;
            c->done = !keep;
        }
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                close(it->fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return 0;
}

}  // namespace testserver
