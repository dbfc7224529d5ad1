// The web layer's connections: one thread accepts them and waits on every idle one (between
// requests, and until a whole request head has come) with epoll, so an idle or trickling
// connection holds no request thread; a fixed pool of workers serves the requests whose heads
// are in. Connections are capped in all and per address: when a cap is reached the one that has
// waited longest is closed to make room, and a new one is refused only when none waits.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/connection.h"

namespace web {

struct ConnectionLimits {
    size_t workers = 16;
    // Open connections in all (also bounded by the descriptors the process may open) and from
    // one address.
    size_t maxConnections = 4096;
    size_t maxPerAddress = 64;
    // A connection may wait this long for the first byte of a request (after it was accepted
    // or its last answer went out), then the rest of that request's head must come within
    // headLimit of its first byte.
    std::chrono::milliseconds idleLimit{30000};
    std::chrono::milliseconds headLimit{5000};
    // The rest of a request (its body) must come within ioLimit of its head; each write of the
    // answer may take ioLimit.
    std::chrono::milliseconds ioLimit{10000};
    size_t requestsPerConnection = 100;
};

// Serves one request whose head is buffered: false when the connection is to close.
// closeConnection: this is the connection's last request (the answer says so).
using ServeRequest = std::function<bool(ConnectionStream& stream, bool closeConnection)>;

class ConnectionLoop {
public:
    ConnectionLoop(ConnectionLimits limits, ServeRequest serve);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Listens on host:port (0: any free port) with the given TLS context (null: plain HTTP).
    // The port bound, or -1 with a message.
    int Listen(const std::string& host, int port, std::string* error);
    // Starts the loop and the workers on the listening socket.
    void Start(SSL_CTX* tls);
    // Stops accepting, closes the waiting connections, lets the workers finish the requests
    // they serve, and waits for every thread.
    void Stop();

    // Open connections (waiting or served); for tests and logs.
    size_t OpenConnections() const;

private:
    struct AddressEntry {
        size_t open = 0;
        std::list<Connection*> waiting;  // oldest first
    };

    void Loop();
    void Work();
    void Listening(bool on);
    void AcceptAll();
    // Makes room for one more connection of entry's address (already counted in entry.open):
    // false when every connection of the address, or every connection at all, is being served.
    bool MakeRoom(AddressEntry& entry);
    // Into the loop: waits for its next request.
    void Wait(Connection* c);
    void StopWaiting(Connection* c);
    // Handshake and head as far as they have come; a whole head goes to the workers.
    void Advance(Connection* c);
    void Close(Connection* c);
    void TakeBack();
    void Expire(SteadyTime now);
    int NextTimeoutMs(SteadyTime now) const;
    void Watch(Connection* c, bool writable);
    // maxConnections, or fewer when the process may not open that many descriptors.
    size_t Capacity() const;

    ConnectionLimits limits_;
    ServeRequest serve_;
    SSL_CTX* tls_ = nullptr;
    size_t capacity_ = 0;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: workers hand connections back, Stop ends the loop
    bool listening_ = false;
    bool draining_ = false;  // the loop is ending: nothing is accepted again
    std::thread loop_;
    std::vector<std::thread> workers_;

    // The loop thread's own: every connection, those waiting in the loop, and per address.
    std::unordered_map<Connection*, std::unique_ptr<Connection>> open_;
    std::list<Connection*> waiting_;  // oldest first
    std::map<std::string, AddressEntry> addresses_;
    SteadyTime listenerPausedUntil_{};
    SteadyTime nextDeadline_ = SteadyTime::max();  // no waiting connection expires before it
    std::atomic<size_t> openCount_{0};

    // Shared with the workers.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Connection*> toServe_;
    std::vector<std::pair<Connection*, bool>> handedBack_;  // and whether it stays open
    bool stopping_ = false;
};

}  // namespace web
