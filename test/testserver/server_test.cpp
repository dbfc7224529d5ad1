// The server's network side in this process: limits, refusals and what it logs about them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "test/support/connection_flood.h"
#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/server.h"

namespace {

using namespace std::chrono_literals;
using testserver_process::Station;
using Clock = std::chrono::steady_clock;

// A server run on a thread of the test, on a store of its own, with its log kept.
class ServerThread {
public:
    explicit ServerThread(testserver::ServerOptions options) {
        std::string error;
        EXPECT_TRUE(testserver::Stations::Parse("ZORedoD4 A1B2C3D4 line-1\n", "stations", &stations_, &error));
        store_ = testserver::OpenStore(dir_.Db(), "", &error);
        EXPECT_NE(store_, nullptr) << error;
        options.port = 0;
        testserver::ProtocolContext context{store_.get(),
                                            &stations_,
                                            {},
                                            [this](const std::string& s) {
                                                std::lock_guard<std::mutex> lock(mutex_);
                                                log_ += s + "\n";
                                                logged_.notify_all();
                                            },
                                            [] { return int64_t{1798761600}; }};
        server_ = testserver::Server::Open(options, context, &error);
        EXPECT_NE(server_, nullptr) << error;
        if (server_) thread_ = std::thread([this] { server_->Run(); });
    }
    ~ServerThread() {
        if (!server_) return;
        server_->Stop();
        thread_.join();
    }
    uint16_t Port() const { return server_ ? server_->Port() : 0; }
    std::string Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // Waits until the log holds text, at most limit.
    bool WaitLog(const std::string& text, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
    }

private:
    testserver_process::Workdir dir_;
    testserver::Stations stations_;
    std::unique_ptr<testserver::Store> store_;
    std::unique_ptr<testserver::Server> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable logged_;
    std::string log_;
};

// A connection from a chosen loopback address.
int ConnectFrom(const char* source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a line and reads what comes back until the server closes or a line ends.
std::string AskOn(int fd, const std::string& line) {
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (reply.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1) reply.push_back(c);
    return reply;
}

// True when the server closed the connection within the time given.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

TEST(Server, ListensOnAHostName) {
    std::string error;
    testserver::ServerOptions options;
    options.address = "localhost";
    options.port = 0;
    testserver::ProtocolContext context{nullptr, nullptr, {}, [](const std::string&) {}, [] { return int64_t{0}; }};
    auto server = testserver::Server::Open(options, context, &error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(server->Address(), "127.0.0.1");
    options.address = "no-such-host.invalid";
    EXPECT_EQ(testserver::Server::Open(options, context, &error), nullptr);
    EXPECT_NE(error.find("cannot find an IPv4 address for no-such-host.invalid"), std::string::npos) << error;
}

TEST(Server, RefusedAndIdleConnectionsAreLoggedWithTheReason) {
    testserver::ServerOptions options;
    options.maxConnections = 1;
    options.identifyLimit = 150ms;
    options.idleLimit = 300ms;
    ServerThread server(options);
    {
        Station first(server.Port());
        ASSERT_TRUE(first.Identify());
        Station second(server.Port());  // one too many
        EXPECT_EQ(second.Reply(), "");
        EXPECT_EQ(first.Reply(), "");  // silent past the idle limit
    }
    int quiet = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(quiet, 0);
    EXPECT_TRUE(ClosedWithin(quiet, 5000ms));
    close(quiet);
    std::string log = server.Log();
    EXPECT_NE(log.find(" refused: 1 connections open (--max-connections)"), std::string::npos) << log;
    EXPECT_NE(log.find("(line-1): silent for 0.3 s (--idle-seconds)"), std::string::npos) << log;
    EXPECT_NE(log.find(": not identified within 0.15 s (--identify-seconds)"), std::string::npos) << log;
}

TEST(Server, WrongPasswordsFromOneAddressWaitLongerEachTime) {
    testserver::ServerOptions options;
    options.refusalDelay = 40ms;
    options.refusalDelayCap = 160ms;
    ServerThread server(options);
    const std::string wrong = "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D5\r\n";
    // Each wait counts from the refusal before, which came after its request was sent.
    std::chrono::milliseconds expected[] = {0ms, 40ms, 80ms, 160ms, 160ms};
    auto sent = Clock::now();
    for (std::chrono::milliseconds wait : expected) {
        int fd = ConnectFrom("127.0.0.3", server.Port());
        ASSERT_GE(fd, 0);
        auto before = Clock::now();
        EXPECT_EQ(AskOn(fd, wrong), "401\r\n");
        EXPECT_GE(Clock::now() - sent, wait);
        sent = before;
        close(fd);
    }
    // The right password still gets in after its wait, and clears the address.
    int fd = ConnectFrom("127.0.0.3", server.Port());
    EXPECT_EQ(AskOn(fd, testserver_process::kIdLine), "200\r\n");
    EXPECT_GE(Clock::now() - sent, 160ms);
    close(fd);
    fd = ConnectFrom("127.0.0.3", server.Port());
    EXPECT_EQ(AskOn(fd, wrong), "401\r\n");
    close(fd);
    std::string log = server.Log();
    EXPECT_NE(log.find("identifications from 127.0.0.3 wait 40 ms after 1 refused\n"), std::string::npos) << log;
    EXPECT_NE(log.find("wait 160 ms after 3 refused\n"), std::string::npos) << log;
    EXPECT_NE(log.find("wait 160 ms after 5 refused\n"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("wait 40 ms after 1 refused\n"),
              log.size() - std::string("wait 40 ms after 1 refused\n").size());
}

TEST(Server, AHeldBackAddressDelaysNoOtherStation) {
    testserver::ServerOptions options;
    options.refusalDelay = 2000ms;
    ServerThread server(options);
    int guesser = ConnectFrom("127.0.0.4", server.Port());
    ASSERT_EQ(AskOn(guesser, "ID ZORedoD4 0.65 CVTJ:00001702 PW:00000000\r\n"), "401\r\n");
    close(guesser);
    guesser = ConnectFrom("127.0.0.4", server.Port());
    send(guesser, testserver_process::kIdLine, std::strlen(testserver_process::kIdLine), MSG_NOSIGNAL);
    int other = ConnectFrom("127.0.0.5", server.Port());
    EXPECT_EQ(AskOn(other, testserver_process::kIdLine), "200\r\n");
    EXPECT_EQ(AskOn(other, "serial\r\n"), "200 0x1C03C892\r\n");
    pollfd p{guesser, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // still waiting its turn
    close(guesser);
    close(other);
}

size_t Lines(const std::string& log) { return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')); }

// A station that connects after the flood is in: identified and given a serial within a second.
void ExpectServedAtOnce(uint16_t port) {
    auto start = Clock::now();
    Station station(port);
    ASSERT_TRUE(station.Identify());
    EXPECT_EQ(Station::Value(station.Ask("serial")) != 0, true);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Server, TwoThousandIdleConnectionsLeaveAStationServedAndTheLogShort) {
    ASSERT_TRUE(support::RaiseDescriptorLimit(2 * 2000 + 512));
    ServerThread server({});
    support::ConnectionFlood idle(server.Port(), 2000, 16);
    ASSERT_EQ(idle.Opened(), 2000u);
    ExpectServedAtOnce(server.Port());
    // The oldest unidentified ones made room: the first said as it is, the rest in a summary.
    ASSERT_TRUE(server.WaitLog("more unidentified connections closed to make room", 5s)) << server.Log();
    EXPECT_LT(Lines(server.Log()), 10u) << server.Log();
}

TEST(Server, ElevenHundredDrippingConnectionsLeaveAStationServedAndTheLogShort) {
    ASSERT_TRUE(support::RaiseDescriptorLimit(2 * 1100 + 512));
    ServerThread server({});
    support::ConnectionFlood dripping(server.Port(), 1100, 16, "I");
    ASSERT_EQ(dripping.Opened(), 1100u);
    dripping.SendAll("D");
    ExpectServedAtOnce(server.Port());
    dripping.SendAll(" ");
    ExpectServedAtOnce(server.Port());
    EXPECT_LT(Lines(server.Log()), 10u) << server.Log();
}

TEST(Server, TheIdentifyLimitCountsFromTheConnectNotFromTheLastByte) {
    testserver::ServerOptions options;
    options.identifyLimit = 300ms;
    ServerThread server(options);
    int fd = ConnectFrom("127.0.0.9", server.Port());
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    bool closed = false;
    // A byte every 50 ms, never a line: closed all the same.
    while (!closed && Clock::now() - start < 5s) {
        closed = ClosedWithin(fd, 50ms);
        if (!closed) send(fd, "x", 1, MSG_NOSIGNAL);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 3s);
    close(fd);
}

TEST(Server, CapsPushOutTheOldestUnidentifiedConnectionAndNeverAStation) {
    testserver::ServerOptions options;
    options.maxPerAddress = 3;
    options.maxConnections = 6;
    ServerThread server(options);
    // Five unidentified connections from one address: the two oldest make room for the rest.
    support::ConnectionFlood flood(server.Port(), 5, 5);
    ASSERT_TRUE(flood.WaitClosed(2, 5s));
    std::vector<bool> closed = flood.ClosedByServer();
    for (size_t k = 0; k < closed.size(); ++k) EXPECT_EQ(closed[k], k < 2) << k;
    // Three stations of one address: a fourth connection from there finds only stations.
    Station a(server.Port()), b(server.Port()), c(server.Port());
    ASSERT_TRUE(a.Identify());
    ASSERT_TRUE(b.Identify());
    ASSERT_TRUE(c.Identify());
    Station fourth(server.Port());
    EXPECT_EQ(fourth.Reply(), "");
    // Six open in all: each station from elsewhere pushes out one of the flood, oldest first.
    std::vector<int> others;
    for (const char* source : {"127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        others.push_back(ConnectFrom(source, server.Port()));
        EXPECT_EQ(AskOn(others.back(), testserver_process::kIdLine), "200\r\n") << source;
    }
    EXPECT_TRUE(flood.WaitClosed(5, 5s));
    // Six stations: a seventh connection is refused, and the stations go on.
    int seventh = ConnectFrom("127.0.0.15", server.Port());
    EXPECT_TRUE(ClosedWithin(seventh, 5000ms));
    close(seventh);
    EXPECT_NE(Station::Value(a.Ask("serial")), 0u);
    EXPECT_NE(Station::Value(AskOn(others.back(), "serial\r\n").substr(0, 16)), 0u);
    for (int fd : others) close(fd);
    std::string log = server.Log();
    EXPECT_NE(log.find(" refused: 3 connections open from 127.0.0.1 (--max-connections-per-address)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": not identified, to make room for 127.1.0.1:"), std::string::npos) << log;
    // The seventh came within a second of the first refusal: told in the second's summary.
    ASSERT_TRUE(server.WaitLog("1 more connections refused", 5s)) << server.Log();
}

TEST(Server, WrongIdentificationsFromManyAddressesShareOneBudget) {
    testserver::ServerOptions options;
    options.wrongBudget = 3;
    options.wrongWindow = 400ms;
    ServerThread server(options);
    const std::string wrong = "ID ZORedoD4 0.65 CVTJ:00001702 PW:00000001\r\n";
    std::vector<int> fds;
    for (int k = 0; k < 6; ++k) fds.push_back(ConnectFrom(("127.0.2." + std::to_string(k + 1)).c_str(), server.Port()));
    auto start = Clock::now();
    for (int fd : fds) send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
    std::vector<Clock::duration> answered;
    for (int fd : fds) {
        char c;
        std::string reply;
        while (reply.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1) reply.push_back(c);
        EXPECT_EQ(reply, "401\r\n");
        answered.push_back(Clock::now() - start);
        close(fd);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_LT(answered[2], 400ms);  // the budget's three at once
    EXPECT_GE(answered[3], 400ms);  // the rest when the window has room
    // A right identification from an address of its own waits its turn too, and gets in.
    int right = ConnectFrom("127.0.2.9", server.Port());
    EXPECT_EQ(AskOn(right, testserver_process::kIdLine), "200\r\n");
    close(right);
}

TEST(Server, AHeldIdentificationWhoseClientLeftIsDroppedAtOnce) {
    testserver::ServerOptions options;
    options.refusalDelay = 10000ms;
    ServerThread server(options);
    int first = ConnectFrom("127.0.0.11", server.Port());
    ASSERT_EQ(AskOn(first, "ID ZORedoD4 0.65 CVTJ:00001702 PW:00000002\r\n"), "401\r\n");
    close(first);
    int held = ConnectFrom("127.0.0.11", server.Port());
    const std::string wrong = "ID ZORedoD4 0.65 CVTJ:00001702 PW:00000003\r\n";
    send(held, wrong.data(), wrong.size(), MSG_NOSIGNAL);
    shutdown(held, SHUT_WR);  // the client is gone (it reads no more answers either way)
    EXPECT_TRUE(ClosedWithin(held, 3000ms));
    close(held);
    EXPECT_EQ(server.Log().find("after 2 refused"), std::string::npos) << server.Log();
}

}  // namespace
