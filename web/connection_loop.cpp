/*
 * Runs the server: one loop thread watches waiting connections with epoll, and a pool of workers
 * serves their requests. The calls go Listen, Start, Stop. An accepted connection stays in the
 * loop until Advance has its handshake and a whole request head, goes through toServe_ to a
 * worker, and returns through handedBack_ to wait again or be closed. mutex_ guards both queues
 * and stopping_; open_, waiting_ and addresses_ are touched by the loop thread alone until Stop
 * has joined it. A connection is in the hands of the loop or of one worker, not both.
 */
#include "web/connection_loop.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace web {

namespace {

// Descriptors kept free of connections for the rest of the program (files, children, logs).
constexpr size_t kDescriptorReserve = 64;
// How long accepting pauses when the process is out of descriptors and no connection waits.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string PeerText(const sockaddr_storage& at) {
    char text[INET6_ADDRSTRLEN] = "";
    if (at.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&at)->sin_addr, text, sizeof text);
    else if (at.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr, text, sizeof text);
    return text;
}

SteadyTime Now() { return std::chrono::steady_clock::now(); }

// A TLS session writes with write(2), which raises SIGPIPE when the peer has gone: the
// threads that write to connections keep it blocked (the write fails with EPIPE instead), and
// a SIGPIPE left pending is taken before the mask is restored.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~SigpipeBlocked() {
        timespec none{0, 0};
        // The zero timeout only polls, so this ends once no SIGPIPE is pending. One left over
        // would be delivered as the old mask returns, and by default that ends the process.
        while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {}
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t before_;
};

void Signal(int eventFd) {
    uint64_t one = 1;
    ssize_t written = ::write(eventFd, &one, sizeof one);
    (void)written;  // a full counter still wakes the loop
}

}  // namespace

ConnectionLoop::ConnectionLoop(ConnectionLimits limits, ServeRequest serve)
    : limits_(limits), serve_(std::move(serve)) {}

ConnectionLoop::~ConnectionLoop() { Stop(); }

int ConnectionLoop::Listen(const std::string& host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With this flag a null host means the wildcard address, so an empty host listens on every
    // interface.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
        *error = "cannot find the address " + host;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) {
            // Switched off so that an IPv6 wildcard socket takes IPv4 peers too; their address
            // text then begins with "::ffff:".
            int no = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(port);
        return -1;
    }
    // For port 0 the kernel picks the port, so the one in use is read back.
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    int bound = at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    listener_ = fd;
    return bound;
}

size_t ConnectionLoop::Capacity() const {
    rlimit limit{};
    size_t descriptors = limits_.maxConnections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        size_t soft = static_cast<size_t>(limit.rlim_cur);
        // A soft limit of 1024 leaves 960 for connections. At 128 or below half is used instead,
        // so 100 gives 50.
        descriptors = soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : soft / 2;
    }
    return std::max<size_t>(1, std::min(limits_.maxConnections, descriptors));
}

void ConnectionLoop::Start(SSL_CTX* tls) {
    tls_ = tls;
    capacity_ = Capacity();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN;
    // Events are told apart by pointer: the addresses of listener_ and wake_ cannot equal that of
    // a Connection.
    listen.data.ptr = &listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
    listening_ = true;
    loop_ = std::thread([this] { Loop(); });
    for (size_t k = 0; k < std::max<size_t>(1, limits_.workers); ++k) workers_.emplace_back([this] { Work(); });
}

// Must not be called from a worker or from within serve_, since it joins those threads. A repeated
// call, such as the destructor's after an explicit Stop, returns at the first check.
void ConnectionLoop::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !loop_.joinable()) return;
        // Set under the mutex, so a worker that has just tested its condition cannot miss the
        // notification below.
        stopping_ = true;
    }
    ready_.notify_all();
    if (wake_ >= 0) Signal(wake_);
    if (loop_.joinable()) loop_.join();
    // A worker in the middle of a request finishes it first, so Stop can take as long as serve_
    // does. It still signals wake_ afterwards, which is why the descriptors are closed only after
    // the joins.
    for (std::thread& w : workers_) w.join();
    workers_.clear();
    SigpipeBlocked quiet;  // closing TLS sessions says goodbye to peers that may have gone
    // What the workers handed back or never took is closed with the rest.
    waiting_.clear();
    addresses_.clear();
    toServe_.clear();
    handedBack_.clear();
    // open_ owns the connections; the containers cleared above held only pointers to them.
    open_.clear();
    openCount_ = 0;
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    if (listener_ >= 0) ::close(listener_);
    epoll_ = wake_ = listener_ = -1;
}

size_t ConnectionLoop::OpenConnections() const { return openCount_.load(); }

void ConnectionLoop::Loop() {
    SigpipeBlocked quiet;
    std::vector<epoll_event> events(256);
    for (;;) {
        int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), NextTimeoutMs(Now()));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        for (int k = 0; k < n; ++k) {
            void* tag = events[static_cast<size_t>(k)].data.ptr;
            if (tag == &wake_) {
                uint64_t count = 0;
                // Resets the counter before TakeBack, so a worker that signals after this read
                // raises the event anew and its connection is not left behind. Left unread, the
                // counter would wake every round.
                ssize_t got = ::read(wake_, &count, sizeof count);
                (void)got;
                TakeBack();
            } else if (tag == &listener_) {
                AcceptAll();
            } else {
                Connection* c = static_cast<Connection*>(tag);
                // An earlier event of this round may have closed it to make room.
                if (open_.count(c) != 0 && c->inLoop) Advance(c);
            }
        }
        SteadyTime now = Now();
        Expire(now);
        if (!listening_ && now >= listenerPausedUntil_) Listening(true);
    }
    // Stopping: no new connection, and none waits any longer.
    draining_ = true;
    // draining_ is set first, or the Close calls below would switch the listener on again.
    Listening(false);
    while (!waiting_.empty()) Close(waiting_.front());
}

void ConnectionLoop::Work() {
    SigpipeBlocked quiet;
    for (;;) {
        Connection* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !toServe_.empty(); });
            // Stopping wins over queued work; connections still in toServe_ are closed by Stop.
            if (stopping_) return;
            c = toServe_.front();
            toServe_.pop_front();
        }
        // With a limit of 100, the request that finds served at 99 is the last, and serve_ learns
        // this before it answers.
        const bool last = c->served + 1 >= limits_.requestsPerConnection;
        ConnectionStream stream(c, Now() + limits_.ioLimit, limits_.ioLimit);
        const bool keep = serve_(stream, last) && !last;
        ++c->served;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once the lock is released the loop may close c, even before the signal below, so the
            // worker must not touch it again.
            handedBack_.emplace_back(c, keep);
        }
        Signal(wake_);
    }
}

void ConnectionLoop::Listening(bool on) {
    if (listening_ == on) return;
    epoll_event listen{};
    // An empty mask keeps the listener registered but quiet; otherwise a pending peer would wake
    // the loop on every round of the pause.
    listen.events = on ? uint32_t{EPOLLIN} : 0u;
    listen.data.ptr = &listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &listen);
    listening_ = on;
}

void ConnectionLoop::AcceptAll() {
    for (;;) {
        sockaddr_storage at{};
        socklen_t size = sizeof at;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&at), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern an interrupted call or a single peer that went away, so the next one
            // is tried.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the longest waiting connection makes room, or accepting
                // pauses a moment (the pending ones stay queued in the kernel).
                if (!waiting_.empty()) {
                    Close(waiting_.front());
                    continue;
                }
                Listening(false);
                listenerPausedUntil_ = Now() + kAcceptPause;
            }
            return;
        }
        std::string address = PeerText(at);
        AddressEntry& entry = addresses_[address];
        ++entry.open;  // counted now, so making room cannot drop the entry
        if (!MakeRoom(entry)) {
            ::close(fd);
            if (--entry.open == 0) addresses_.erase(address);
            continue;
        }
        // An answer's head and body go out in separate writes: no wait between them.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_unique<Connection>(fd, address, tls_);
        Connection* c = connection.get();
        open_.emplace(c, std::move(connection));
        ++openCount_;
        c->since = Now();
        Wait(c);
    }
}

bool ConnectionLoop::MakeRoom(AddressEntry& entry) {
    // entry.open already counts the newcomer and openCount_ does not, hence the + 1 further down.
    // With 8 allowed per address, the ninth finds open at 9 and the longest waiting one of that
    // address is closed. If none is waiting, the newcomer is refused.
    if (entry.open > limits_.maxPerAddress) {
        if (entry.waiting.empty()) return false;
        Close(entry.waiting.front());
    }
    if (openCount_.load() + 1 > capacity_) {
        if (waiting_.empty()) return false;
        Close(waiting_.front());
    }
    return true;
}

void ConnectionLoop::Watch(Connection* c, bool writable) {
    epoll_event e{};
    // Only the wanted direction is watched: while TLS waits to write, unread input would otherwise
    // wake the loop round after round.
    e.events = (writable ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN}) | EPOLLRDHUP;
    e.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->Fd(), &e);
}

// The caller sets since beforehand, as the deadline counts from it. Newcomers join at the back, so
// the front of each list has waited longest and is the one closed to make room.
void ConnectionLoop::Wait(Connection* c) {
    c->inLoop = true;
    c->heading = false;
    c->waiting = waiting_.insert(waiting_.end(), c);
    AddressEntry& entry = addresses_[c->Address()];
    c->waitingHere = entry.waiting.insert(entry.waiting.end(), c);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->Fd(), &e);
    nextDeadline_ = std::min(nextDeadline_, c->since + limits_.idleLimit);
}

// Has to come before a worker gets c, or epoll would wake the loop for bytes the worker is
// reading, and before the socket closes. It does nothing for a connection outside the loop, so
// Close can call it for those handed back.
void ConnectionLoop::StopWaiting(Connection* c) {
    if (!c->inLoop) return;
    c->inLoop = false;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->Fd(), nullptr);
    waiting_.erase(c->waiting);
    addresses_[c->Address()].waiting.erase(c->waitingHere);
}

void ConnectionLoop::Advance(Connection* c) {
    Connection::Progress p = c->Handshake();
    if (p == Connection::Progress::Done) p = c->ReadHead();
    switch (p) {
        case Connection::Progress::Closed: Close(c); return;
        case Connection::Progress::Done: {
            StopWaiting(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // From here c belongs to a worker, and the loop leaves it alone until it is handed
                // back.
                toServe_.push_back(c);
            }
            ready_.notify_one();
            return;
        }
        case Connection::Progress::WantRead:
        case Connection::Progress::WantWrite:
            if (!c->heading && c->Begun()) {
                c->heading = true;
                // The clock restarts at the first byte only, so a peer that trickles its head gets
                // one headLimit in all.
                c->since = Now();
                nextDeadline_ = std::min(nextDeadline_, c->since + limits_.headLimit);
            }
            Watch(c, p == Connection::Progress::WantWrite);
            return;
    }
}

// Destroys c, so no pointer to it may be used afterwards, and no worker may hold it. The freed
// descriptor also lets paused accepting resume at once.
void ConnectionLoop::Close(Connection* c) {
    StopWaiting(c);
    auto entry = addresses_.find(c->Address());
    if (entry != addresses_.end() && --entry->second.open == 0) addresses_.erase(entry);
    --openCount_;  // before the socket closes, so a peer that sees it closed finds it uncounted
    open_.erase(c);
    if (!listening_ && !draining_) Listening(true);
}

void ConnectionLoop::TakeBack() {
    std::vector<std::pair<Connection*, bool>> back;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the lock is free again before Advance, which takes the same mutex
        // and would deadlock.
        back.swap(handedBack_);
    }
    for (auto& [c, keep] : back) {
        if (!keep) {
            Close(c);
            continue;
        }
        c->since = Now();
        Wait(c);
        Advance(c);  // the next request may be buffered already
    }
}

void ConnectionLoop::Expire(SteadyTime now) {
    // nextDeadline_ may be too early, because a connection that leaves does not raise it; that
    // costs one spare scan. It must not be too late.
    if (now < nextDeadline_) return;
    nextDeadline_ = SteadyTime::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // The iterator moves on first, because Close erases the list node of c.
        Connection* c = *it++;
        // The two limits differ, so the list is not in order of deadline and has to be scanned
        // whole.
        SteadyTime deadline = c->since + (c->heading ? limits_.headLimit : limits_.idleLimit);
        if (deadline <= now) Close(c);
        else nextDeadline_ = std::min(nextDeadline_, deadline);
    }
}

int ConnectionLoop::NextTimeoutMs(SteadyTime now) const {
    SteadyTime next = nextDeadline_;
    if (!listening_) next = std::min(next, listenerPausedUntil_);
    if (next == SteadyTime::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // One is added for the rounding down: 250.6 ms left gives 251, so the loop does not wake just
    // short of the deadline. A deadline well past gives 0.
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000));
}

}  // namespace web
