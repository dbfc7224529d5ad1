#include "testserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <list>
#include <vector>

namespace testserver {

struct Server::Connection {
    int fd = -1;
    Session session;
    std::string address;         // the peer's address without its port
    std::string input;           // bytes of the line being received
    bool discarding = false;     // inside a line that was too long, until its end
    std::vector<Reply> replies;  // of this round's lines, written out once the round is stored
    std::string output;          // reply bytes not yet sent
    bool done = false;           // to be closed at the end of the round
    bool counted = true;         // counts against the caps (until marked for closing)
    std::chrono::steady_clock::time_point connectedAt;
    std::chrono::steady_clock::time_point lastActive;
    std::chrono::steady_clock::time_point heldUntil;  // its identification waits until then
    uint64_t answeredRound = 0;                       // the last round that answered it
};

namespace {

std::string AddressText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// An IPv4 address in numbers, or a host name looked up for its first IPv4 address.
bool Resolve(const std::string& host, in_addr* out, std::string* error) {
    if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "cannot find an IPv4 address for " + host + ": " + gai_strerror(rc);
        return false;
    }
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

long long Milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

constexpr size_t kRefusalAddresses = 65536;  // addresses remembered at most

}  // namespace

Server::Server() : floodLog_([this](const std::string& line) { context_.log(line); }) {}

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
    if (!Resolve(options.address, &at.sin_addr, error)) return nullptr;
    server->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (server->listener_ < 0 || setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(server->listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(server->listener_, 512) != 0) {
        *error =
            "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    socklen_t size = sizeof at;
    getsockname(server->listener_, reinterpret_cast<sockaddr*>(&at), &size);
    server->port_ = ntohs(at.sin_port);
    server->address_ = AddressText(at.sin_addr);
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
            return;  // EAGAIN: none left waiting
        }
        const std::string address = AddressText(peer.sin_addr);
        const std::string from = address + ":" + std::to_string(ntohs(peer.sin_port));
        const auto now = Clock::now();
        if (!MakeRoom(address, from, now)) {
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
        c.address = address;
        c.session.peer = from;
        c.connectedAt = c.lastActive = now;
        ++counted_;
        ++perAddress_[address];
    }
}

void Server::Discount(Connection* c) {
    c->done = true;
    if (!c->counted) return;
    c->counted = false;
    --counted_;
    auto it = perAddress_.find(c->address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool Server::MakeRoom(const std::string& address, const std::string& peer, Clock::time_point now) {
    auto here = perAddress_.find(address);
    const size_t fromHere = here == perAddress_.end() ? 0 : here->second;
    const bool addressFull = fromHere >= options_.maxPerAddress;
    if (!addressFull && counted_ < options_.maxConnections) return true;
    // The oldest connection that has not identified (a station that has is never pushed out).
    for (Connection& c : connections_) {
        if (!c.counted || c.session.station || (addressFull && c.address != address)) continue;
        floodLog_.Note(FloodLog::kMadeRoom, now, [&] {
            return "closing " + c.session.peer + ": not identified, to make room for " + peer +
                   (addressFull ? " (--max-connections-per-address)" : " (--max-connections)");
        });
        Discount(&c);
        return MakeRoom(address, peer, now);
    }
    floodLog_.Note(FloodLog::kRefused, now, [&] {
        return "connection from " + peer + " refused: " +
               (addressFull ? std::to_string(fromHere) + " connections open from " + address +
                                  " (--max-connections-per-address)"
                            : std::to_string(counted_) + " connections open (--max-connections)");
    });
    return false;
}

// True when an identification from this connection's address has to wait: after wrong
// ones, each next attempt from the address waits longer, so passwords cannot be tried fast.
bool Server::HeldBack(Connection* c, Clock::time_point now) {
    auto it = refusals_.find(c->address);
    if (it != refusals_.end() && now < it->second.notBefore) {
        c->heldUntil = it->second.notBefore;
        return true;
    }
    // Guesses from many addresses share one budget.
    while (!wrongTimes_.empty() && now - wrongTimes_.front() >= options_.wrongWindow) wrongTimes_.pop_front();
    if (options_.wrongBudget == 0 || wrongTimes_.size() < options_.wrongBudget) return false;
    c->heldUntil = wrongTimes_.front() + options_.wrongWindow;
    return true;
}

void Server::NoteIdentification(Connection* c, Clock::time_point now) {
    if (c->session.station) {
        refusals_.erase(c->address);
        return;
    }
    if (options_.wrongBudget > 0) wrongTimes_.push_back(now);
    if (refusals_.size() >= kRefusalAddresses) {
        for (auto it = refusals_.begin(); it != refusals_.end();)
            it = now - it->second.notBefore > kRefusalMemory ? refusals_.erase(it) : std::next(it);
        if (refusals_.size() >= kRefusalAddresses) refusals_.erase(refusals_.begin());
    }
    Refusals& r = refusals_[c->address];
    if (r.count > 0 && now - r.notBefore > kRefusalMemory) r.count = 0;
    ++r.count;
    auto delay = options_.refusalDelay * (int64_t{1} << std::min(r.count - 1, 30));
    if (delay > options_.refusalDelayCap || delay.count() < 0) delay = options_.refusalDelayCap;
    r.notBefore = now + delay;
    context_.log("identifications from " + c->address + " wait " + std::to_string(delay.count()) + " ms after " +
                 std::to_string(r.count) + " refused");
}

// A connection whose identification was held back and may now be taken.
bool Server::Waited(const Connection* c, Clock::time_point now) {
    return c->heldUntil != Clock::time_point{} && now >= c->heldUntil && c->output.empty();
}

// Hands every complete line of the input to the protocol.
void Server::Take(Connection* c, Clock::time_point now) {
    size_t start = 0;
    bool held = false;
    while (!c->session.close) {
        size_t end = c->input.find('\n', start);
        if (end == std::string::npos) break;
        size_t length = end - start;
        if (c->discarding) {
            c->discarding = false;  // the end of the over-long line: answered already
        } else if (length + 1 > kMaxLineBytes) {
            c->replies.push_back(kReplyTooLong);
        } else {
            std::string_view line(c->input.data() + start, length);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            bool identification = line.substr(0, 3) == "ID ";
            if (identification && HeldBack(c, now)) {
                held = true;  // taken again once the wait is over
                break;
            }
            c->replies.push_back(HandleLine(line, &c->session, context_));
            if (identification) NoteIdentification(c, now);
        }
        start = end + 1;
    }
    c->input.erase(0, c->session.close ? c->input.size() : start);
    if (!held && c->input.size() >= kMaxLineBytes) {
        // No line end within the limit: refuse the line once and drop the rest of it.
        if (!c->discarding) c->replies.push_back(kReplyTooLong);
        c->discarding = true;
        c->input.clear();
    }
}

// One receive per round, so a busy station cannot starve the others. False when the
// connection is done.
bool Server::Receive(Connection* c, Clock::time_point now) {
    char buffer[16384];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        c->lastActive = now;
        c->input.append(buffer, static_cast<size_t>(n));
        Take(c, now);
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

// Closes a connection silent beyond its limit, saying why.
bool Server::Expired(Connection* c, Clock::time_point now) {
    // A station keeps its connection for a whole run, calibration included, and never closes
    // it: identified stations get hours, others a minute to identify.
    // The identify limit counts from the connect: bytes that never make an identification do
    // not stretch it.
    std::chrono::milliseconds limit = c->session.station ? options_.idleLimit : options_.identifyLimit;
    Clock::time_point since = c->session.station ? c->lastActive : c->connectedAt;
    if (limit.count() <= 0 || now - since <= limit || now < c->heldUntil) return false;
    if (c->session.station)
        context_.log("closing " + c->session.peer + " (" + c->session.station->label + "): silent for " +
                     Seconds(limit) + " (--idle-seconds)");
    else
        floodLog_.Note(FloodLog::kNotIdentified, now, [&] {
            return "closing " + c->session.peer + ": not identified within " + Seconds(limit) + " (--identify-seconds)";
        });
    return true;
}

// Long enough to idle, short enough to notice the next limit that runs out.
int Server::PollTimeout(Clock::time_point now) const {
    long long timeout = 1000;
    for (auto limit : {options_.identifyLimit, options_.idleLimit})
        if (limit.count() > 0) timeout = std::min<long long>(timeout, limit.count());
    for (const Connection& c : connections_)
        if (c.heldUntil > now) timeout = std::min(timeout, Milliseconds(c.heldUntil - now) + 1);
    return static_cast<int>(std::max(timeout, 1LL));
}

// One round of the loop: what was polled, the connections in the order they were polled (the
// descriptor of order[i] is fds[i + 2]), and those the round answered.
struct Server::Round {
    std::vector<pollfd> fds;
    std::vector<Connection*> order;
    std::vector<Connection*> answered;
    Clock::time_point now;
    bool batch = false;  // a batch of the store is open for the round's lines
};

// The wake pipe, the listener, then every connection: a held connection is not read from, but
// a client that leaves is seen at once.
void Server::Poll(Round* round, Clock::time_point start) {
    round->fds.clear();
    round->order.clear();
    round->answered.clear();
    round->batch = false;
    round->fds.push_back({wake_[0], POLLIN, 0});
    round->fds.push_back({listener_, POLLIN, 0});
    for (Connection& c : connections_) {
        bool held = c.heldUntil > start;
        short events = !c.output.empty() ? POLLOUT : held ? POLLRDHUP : POLLIN;
        round->fds.push_back({c.fd, events, 0});
        round->order.push_back(&c);
    }
}

// Takes what connection i of the round has: its held line once its wait is over, else one
// receive. The round's lines share one batch of the store.
void Server::TakeFrom(Round* round, size_t i) {
    Connection* c = round->order[i];
    if (!round->batch) round->batch = context_.store->BeginBatch();
    size_t before = c->replies.size();
    if (Waited(c, round->now)) {
        c->heldUntil = {};
        c->lastActive = round->now;
        Take(c, round->now);
    } else if (!Receive(c, round->now)) {
        c->done = true;
    }
    if (c->replies.size() > before) {
        round->answered.push_back(c);
        c->answeredRound = round_;
    }
    round->fds[i + 2].fd = -1;  // one receive per connection and round
}

// A commit costs a disk sync whether it carries one line or many. The stations answered in the
// last two rounds are busy with their reply and send their next line within microseconds; the
// round waits a little for them (never more than a fraction of what a commit takes), so that
// their lines share this commit instead of paying one alone. A lone station never waits.
void Server::Linger(Round* round) {
    size_t expected = 0;
    for (Connection* c : round->order) expected += c->answeredRound + 2 >= round_ && c->answeredRound != 0;
    if (!round->batch || round->answered.size() >= expected) return;
    std::vector<pollfd>& fds = round->fds;
    auto limit = round->now + std::min<std::chrono::steady_clock::duration>(kLingerLimit, lastCommit_ / 4);
    for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].events != POLLIN) fds[i].fd = -1;  // replies still going out
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0 || round->answered.size() >= expected) break;
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        for (size_t i = 2; i < fds.size(); ++i) fds[i].revents = 0;
        int more = ppoll(fds.data() + 2, fds.size() - 2, &wait, nullptr);
        if (more <= 0) break;
        for (size_t i = 0; i < round->order.size(); ++i) {
            if (fds[i + 2].fd >= 0 && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) TakeFrom(round, i);
        }
    }
}

// The round's commit, then its replies, now that what they say is on disk (or is not).
void Server::CommitAndReply(Round* round) {
    auto commitStart = std::chrono::steady_clock::now();
    bool stored = !round->batch || context_.store->CommitBatch();
    if (!stored) context_.log("a round's records were not stored: " + context_.store->LastError());
    for (Connection* c : round->answered) {
        for (const Reply& reply : c->replies) c->output += ReplyText(stored ? reply : Unstored(reply)) + "\r\n";
        c->replies.clear();
    }
    if (round->batch) lastCommit_ = std::chrono::steady_clock::now() - commitStart;
}

// Sends what waits to go out, and closes the connections that are done, silent too long or
// asked to close once their replies are out.
void Server::FlushAndClose(const Round& round) {
    for (Connection* c : round.order) {
        bool keep = !c->done;
        if (keep && !c->output.empty()) keep = Flush(c);
        if (keep && c->session.close && c->output.empty()) keep = false;
        if (keep && Expired(c, round.now)) keep = false;
        c->done = !keep;
    }
    floodLog_.Flush(round.now);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            Discount(&*it);
            close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

int Server::Run() {
    Round round;
    while (!stopping_.load()) {
        auto start = Clock::now();
        Poll(&round, start);
        int ready = poll(round.fds.data(), round.fds.size(), PollTimeout(start));
        if (ready < 0 && errno != EINTR) {
            context_.log(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        if (stopping_.load()) break;
        if (round.fds[1].revents & POLLIN) Accept();
        round.now = Clock::now();
        // The lines of one round share one commit; no reply of the round leaves before it.
        ++round_;
        for (size_t i = 0; i < round.order.size(); ++i) {
            if (round.order[i]->done) continue;  // pushed out to make room
            if (Waited(round.order[i], round.now) ||
                (round.fds[i + 2].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)))
                TakeFrom(&round, i);
        }
        Linger(&round);
        CommitAndReply(&round);
        FlushAndClose(round);
    }
    return 0;
}

}  // namespace testserver
