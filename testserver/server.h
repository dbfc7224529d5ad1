// The server's network side: one thread, poll over the listening socket and every station's
// connection, lines handed to the protocol one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "testserver/flood_log.h"
#include "testserver/protocol.h"

namespace testserver {

struct ServerOptions {
    std::string address = "127.0.0.1";  // IPv4 address or host name; loopback unless told otherwise
    uint16_t port = 5001;               // 0: any free port
    // Connections in all and from one address. A new one beyond a cap closes the oldest
    // unidentified connection (of that address, or of all) to make room; it is refused (accepted
    // and closed at once) only when there is none.
    size_t maxConnections = 1024;
    size_t maxPerAddress = 16;
    std::chrono::milliseconds identifyLimit{
        60000};  // a connection not identified this long after connect is closed; 0: never
    std::chrono::milliseconds idleLimit{14400000};  // an identified station silent this long is closed; 0: never
    // After the n-th wrong identification from one address, its next one waits
    // refusalDelay * 2^(n-1), at most refusalDelayCap.
    std::chrono::milliseconds refusalDelay{250};
    std::chrono::milliseconds refusalDelayCap{30000};
    // Wrong identifications in all, from any address: beyond wrongBudget of them within
    // wrongWindow, the next identification waits until the window has room again; 0: no budget.
    size_t wrongBudget = 20;
    std::chrono::milliseconds wrongWindow{1000};
};

// An address that stayed clear of wrong identifications this long starts over.
constexpr std::chrono::minutes kRefusalMemory{15};

class Server {
public:
    ~Server();
    // Binds and listens. nullptr with a message on failure.
    static std::unique_ptr<Server> Open(const ServerOptions& options, ProtocolContext context, std::string* error);
    uint16_t Port() const { return port_; }
    // The address bound, in numbers.
    const std::string& Address() const { return address_; }
    // Serves until Stop(); returns 0.
    int Run();
    // Safe from any thread and from a signal handler.
    void Stop();

private:
    struct Connection;
    // Wrong identifications from one address, to slow down guessing.
    struct Refusals {
        int count = 0;
        std::chrono::steady_clock::time_point notBefore;  // its next identification waits until then
    };
    using Clock = std::chrono::steady_clock;
    Server();
    void Accept();
    // Room for one more connection from address: false when every connection that counts
    // against the cap at fault is identified.
    bool MakeRoom(const std::string& address, const std::string& peer, Clock::time_point now);
    // Marks a connection for closing at the end of the round and stops counting it now.
    void Discount(Connection* connection);
    bool Receive(Connection* connection, Clock::time_point now);
    bool Flush(Connection* connection);
    void Take(Connection* connection, Clock::time_point now);
    bool HeldBack(Connection* connection, Clock::time_point now);
    static bool Waited(const Connection* connection, Clock::time_point now);
    void NoteIdentification(Connection* connection, Clock::time_point now);
    bool Expired(Connection* connection, Clock::time_point now);
    int PollTimeout(Clock::time_point now) const;
    // The loop's round, in its steps.
    struct Round;
    void Poll(Round* round, Clock::time_point start);
    void TakeFrom(Round* round, size_t i);
    void Linger(Round* round);
    void CommitAndReply(Round* round);
    void FlushAndClose(const Round& round);

    ServerOptions options_;
    ProtocolContext context_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string address_;
    std::unordered_map<std::string, Refusals> refusals_;  // by peer address
    std::atomic<bool> stopping_{false};
    std::list<Connection> connections_;  // in the order they came
    size_t counted_ = 0;                 // of them, those not yet marked for closing
    std::unordered_map<std::string, size_t> perAddress_;
    std::deque<Clock::time_point> wrongTimes_;  // the wrong identifications within the window
    FloodLog floodLog_;
    // Rounds so far, and how long the last commit took: a round may wait a quarter of that (at
    // most kLingerLimit) for the stations of the last two rounds.
    static constexpr std::chrono::microseconds kLingerLimit{500};
    uint64_t round_ = 0;
    std::chrono::steady_clock::duration lastCommit_{};
};

}  // namespace testserver
