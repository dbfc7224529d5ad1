// The server's network side in this process: limits, refusals and what it logs about them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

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

private:
    testserver_process::Workdir dir_;
    testserver::Stations stations_;
    std::unique_ptr<testserver::Store> store_;
    std::unique_ptr<testserver::Server> server_;
    std::thread thread_;
    std::mutex mutex_;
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

}  // namespace
