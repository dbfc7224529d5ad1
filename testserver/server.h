// The server's network side: one thread, poll over the listening socket and every station's
// connection, lines handed to the protocol one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <cstdint>
#include <memory>
#include <string>

#include "testserver/protocol.h"

namespace testserver {

struct ServerOptions {
    std::string address = "127.0.0.1";   // loopback unless told otherwise
    uint16_t port = 5001;                 // 0: any free port
    size_t maxConnections = 1024;         // more are accepted and closed at once
    int identifySeconds = 60;             // a connection not identified by then is closed
    int idleSeconds = 14400;              // an identified station silent this long is closed; 0: never
};

class Server {
public:
    ~Server();
    // Binds and listens. nullptr with a message on failure.
    static std::unique_ptr<Server> Open(const ServerOptions& options, ProtocolContext context, std::string* error);
    uint16_t Port() const { return port_; }
    // Serves until Stop(); returns 0.
    int Run();
    // Safe from any thread and from a signal handler.
    void Stop();

private:
    struct Connection;
    Server() = default;
    void Accept();
    bool Receive(Connection* connection);
    bool Flush(Connection* connection);
    void Take(Connection* connection);

    ServerOptions options_;
    ProtocolContext context_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::list<Connection> connections_;
    // Rounds so far, and how long the last commit took: a round may wait a quarter of that (at
    // most kLingerLimit) for the stations of the last two rounds.
    static constexpr std::chrono::microseconds kLingerLimit{500};
    uint64_t round_ = 0;
    std::chrono::steady_clock::duration lastCommit_{};
};

}  // namespace testserver
