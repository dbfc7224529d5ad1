// The web layer's connections under floods on loopback: idle and trickling connections hold no
// request thread, request heads have their deadline, the caps close the longest waiting first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "test/support/connection_flood.h"
#include "web/server.h"

namespace {

using std::chrono::milliseconds;
using support::ConnectionFlood;

constexpr size_t kFlood = 2000;
constexpr milliseconds kAnswerLimit{1000};

class Connections : public ::testing::Test {
protected:
    void Serve(web::ServerOptions options) {
        server_ = std::make_unique<web::WebServer>(options);
        server_->Get("/api/hello",
                     [](const web::Request& q, web::Response& r) { r.set_content(q.remote_addr, "text/plain"); });
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    uint16_t Port() const { return static_cast<uint16_t>(server_->Port()); }

    // A request on a fresh connection: its status (0: no answer) and how long it took.
    int TimedGet(milliseconds* took) {
        httplib::Client c("127.0.0.1", server_->Port());
        c.set_read_timeout(20);
        auto start = std::chrono::steady_clock::now();
        auto r = c.Get("/api/hello");
        *took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        return r ? r->status : 0;
    }

    std::unique_ptr<web::WebServer> server_;
};

// One request from a chosen loopback source address, on its own connection: the first line
// of the answer, empty when none came.
std::string RawGetFrom(const std::string& source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[512];
        ssize_t n = 0;
        while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(Connections, IdleAndTricklingFloodsLeaveARequestAnsweredAtOnce) {
    ASSERT_TRUE(support::RaiseDescriptorLimit(2 * (kFlood + 400) + 256));
    web::ServerOptions o;
    o.threads = 4;
    // Limits far beyond the test's time: nothing is closed for its age here.
    o.connections.idleLimit = o.connections.headLimit = milliseconds(120000);
    Serve(o);
    ConnectionFlood idle(Port(), kFlood, 16);
    // Heads that never end, from addresses of their own.
    ConnectionFlood trickling(Port(), 200, 10, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_EQ(idle.Opened(), kFlood);
    ASSERT_EQ(trickling.Opened(), 200u);
    trickling.SendAll("X-More: 1\r\n");
    milliseconds took{};
    EXPECT_EQ(TimedGet(&took), 200);
    EXPECT_LT(took, kAnswerLimit);
    // Every one of them is still held (the new connection was accepted after them all).
    EXPECT_GE(server_->OpenConnections(), kFlood + 200);
    EXPECT_EQ(idle.CountClosed(), 0u);
    // A second request, on a connection of its own again, just as fast.
    EXPECT_EQ(TimedGet(&took), 200);
    EXPECT_LT(took, kAnswerLimit);
}

TEST_F(Connections, AHeadHasItsDeadlineFromItsFirstByteAndIdleOnesTheirOwn) {
    web::ServerOptions o;
    o.connections.headLimit = milliseconds(150);
    o.connections.idleLimit = milliseconds(60000);
    Serve(o);
    ConnectionFlood silent(Port(), 20, 20);
    ConnectionFlood trickling(Port(), 20, 20, "GET /api/hello HTTP/1.1\r\n");
    trickling.SendAll("Host: 127.0.0.1\r\n");  // more of the head, never its end
    EXPECT_TRUE(trickling.WaitClosed(20, milliseconds(10000)));
    EXPECT_EQ(silent.CountClosed(), 0u);
    milliseconds took{};
    EXPECT_EQ(TimedGet(&took), 200);
}

TEST_F(Connections, AnIdleConnectionIsClosedAfterItsLimit) {
    web::ServerOptions o;
    o.connections.idleLimit = milliseconds(150);
    Serve(o);
    ConnectionFlood silent(Port(), 10, 10);
    EXPECT_TRUE(silent.WaitClosed(10, milliseconds(10000)));
    // A kept-alive connection is idle after its answer: closed after the limit as well.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(Port());
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "closed by the server, not by the receive's own limit";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << "kept alive, then closed when idle";
    ::close(fd);
}

TEST_F(Connections, APerAddressCapClosesThatAddresssLongestWaitingFirst) {
    web::ServerOptions o;
    o.connections.maxPerAddress = 8;
    Serve(o);
    ConnectionFlood flood(Port(), 12, 12);
    ASSERT_EQ(flood.Opened(), 12u);
    ASSERT_TRUE(flood.WaitClosed(4, milliseconds(10000)));
    // A real request from the same address makes room too, and is answered.
    EXPECT_EQ(RawGetFrom(support::FloodAddress(0), Port()), "HTTP/1.1 200 OK");
    ASSERT_TRUE(flood.WaitClosed(5, milliseconds(10000)));
    std::vector<bool> closed = flood.ClosedByServer();
    for (size_t k = 0; k < closed.size(); ++k) EXPECT_EQ(closed[k], k < 5) << k;
    // Other addresses are not counted against it.
    milliseconds took{};
    EXPECT_EQ(TimedGet(&took), 200);
}

TEST_F(Connections, TheGlobalCapClosesTheLongestWaitingFirst) {
    web::ServerOptions o;
    o.connections.maxConnections = 20;
    Serve(o);
    ConnectionFlood flood(Port(), 24, 1);
    ASSERT_EQ(flood.Opened(), 24u);
    ASSERT_TRUE(flood.WaitClosed(4, milliseconds(10000)));
    milliseconds took{};
    EXPECT_EQ(TimedGet(&took), 200);
    ASSERT_TRUE(flood.WaitClosed(5, milliseconds(10000)));
    std::vector<bool> closed = flood.ClosedByServer();
    for (size_t k = 0; k < closed.size(); ++k) EXPECT_EQ(closed[k], k < 5) << k;
    EXPECT_LE(server_->OpenConnections(), 20u);
}

TEST_F(Connections, KeepAliveServesSeveralRequestsOnOneConnectionAndKnowsThePeer) {
    Serve({});
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_keep_alive(true);
    for (int k = 0; k < 3; ++k) {
        auto r = c.Get("/api/hello");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "127.0.0.1");
    }
    EXPECT_EQ(server_->OpenConnections(), 1u);
    EXPECT_EQ(RawGetFrom("127.3.4.5", Port()), "HTTP/1.1 200 OK");
}

TEST_F(Connections, AHeadBeyondItsBoundIsClosed) {
    Serve({});
    ConnectionFlood flood(Port(), 1, 1, "GET / HTTP/1.1\r\nX-Long: " + std::string(web::kHeadBound, 'a'));
    EXPECT_TRUE(flood.WaitClosed(1, milliseconds(10000)));
}

}  // namespace
