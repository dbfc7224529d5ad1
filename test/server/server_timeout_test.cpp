// A test server that never answers, or never takes the connection, ends the station's wait
// within server.timeout_seconds (set short here, so each case waits its limit in real time).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"
#include "src/server/server_link.h"
#include "src/server/server_tests.h"
#include "test/server/loopback.h"
#include "test/support/scoped_settings.h"
#include "test/support/station_toml.h"

namespace {

constexpr double kLimitSeconds = 0.2;

std::string Settings(uint16_t port) {
    return support::StationToml().Server("127.0.0.1", port).SetFloat("server.timeout_seconds", kLimitSeconds);
}

// A listener whose queue of finished handshakes is full and that never accepts: the kernel
// drops every further connection request, so a connect waits for ever unless it has a limit.
struct FullListener {
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> queued;
    FullListener() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 0) != 0) return;
        socklen_t size = sizeof at;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Fill the queue: connect until one connect no longer completes.
        for (int i = 0; i < 16; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            queued.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) continue;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) == 0) return;  // this one hangs: the queue is full
        }
    }
    ~FullListener() {
        for (int fd : queued) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
};

// Accepts every connection and keeps it open, reading nothing and answering nothing.
struct SilentServer {
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> connections;
    std::thread thread;
    SilentServer() {
        listener = loopback::Listen(&port);
        thread = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                connections.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        for (int fd : connections) ::close(fd);
        ::close(listener);
    }
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Connected {
    TestContext context{};
    double seconds = 0;
    explicit Connected(uint16_t port) {
        support::ScopedSettings settings(Settings(port));
        platform::CapturedConsole console;
        platform::ScopedConsole scoped(&console);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ConnectToDuzeduServer(&context), 0);
        seconds = SecondsSince(start);
    }
    ~Connected() {
        if (context.serverLink) { CloseServerLink(context.serverLink); }
    }
};

TEST(ServerTimeLimit, ASilentServerEndsTheConnectAsATimeOut) {
    SilentServer server;
    Connected run(server.port);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Connection Error (110)");
    EXPECT_GE(run.seconds, kLimitSeconds * 0.9);
    EXPECT_LT(run.seconds, kLimitSeconds + 2.0);
    EXPECT_EQ(run.context.serverLink->socket, -1);
}

TEST(ServerTimeLimit, AServerThatNeverAcceptsEndsTheConnectAsATimeOut) {
    FullListener server;
    ASSERT_GT(server.port, 0);
    Connected run(server.port);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Connection Error (110)");
    EXPECT_GE(run.seconds, kLimitSeconds * 0.9);
    EXPECT_LT(run.seconds, kLimitSeconds + 2.0);
}

// Identified, then silent: each later request ends in the no-reply code within the limit, and
// the link is given up so the next request does not wait again.
TEST(ServerTimeLimit, ASilentReplyToARequestIsNoStatus) {
    loopback::ScriptedServer server({"200\r\n", "", ""});
    Connected run(server.Port());
    ASSERT_EQ(run.context.status, Passed);
    TestServerLink* link = run.context.serverLink;
    EXPECT_EQ(link->timeoutMs, 200);
    uint64_t serial = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RequestSerial(link, &serial), kLinkNoStatus);
    EXPECT_GE(SecondsSince(start), kLimitSeconds * 0.9);
    EXPECT_LT(SecondsSince(start), kLimitSeconds + 2.0);
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(link->socket, -1);
    start = std::chrono::steady_clock::now();
    uint64_t mac = 0;
    EXPECT_EQ(RequestMac(link, &mac), kLinkNoStatus);
    EXPECT_LT(SecondsSince(start), kLimitSeconds * 0.5);
}

TEST(ServerTimeLimit, ReadReplyNamesTheTimeOut) {
    loopback::Pair pair;
    TestServerLink link;
    link.socket = pair.client;
    link.timeoutMs = 50;
    pair.Send("200 0x1");  // no line end, ever
    ServerReply reply;
    EXPECT_EQ(ReadReply(&link, &reply), ETIMEDOUT);
    EXPECT_EQ(link.socket, -1);
}

TEST(ServerTimeLimit, AWrongLimitIsASettingsFault) {
    for (const char* value : {"0", "-1", "\"10\"", "7200"}) {
        support::ScopedSettings settings(
            "[server]\nhost = \"127.0.0.1\"\npassword = 1\ntimeout_seconds = " + std::string(value) + "\n");
        TestContext context{};
        ConnectToDuzeduServer(&context);
        EXPECT_EQ(context.status, Failed) << value;
        EXPECT_NE(std::string(context.resultText).find("server.timeout_seconds"), std::string::npos) << value;
    }
}

}  // namespace
