/*
 * Tests the station's end of the line protocol it speaks with the server, from parsing a reply to
 * whole requests. Parse hands text straight to the parser, LinkedPair lets a test write raw bytes
 * to a link, and a scripted server answers complete requests in order. A reply holds a status and,
 * from slot 1 on, its values; results are 0 for success, the server's own status, or a link or
 * system error. When a connection is lost in the middle of a reply the link's socket becomes -1,
 * and later reads report that there is no connection.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/net.h"
#include "src/server/server_link.h"
#include "src/server/server_reports.h"
#include "test/server/loopback.h"

namespace {

// The slots are filled with 0xEE first, so a slot that reads as zero afterwards was cleared by
// ParseReply itself.
ServerReply Parse(const std::string& text) {
    ServerReply reply;
    std::memset(reply.slots, 0xEE, sizeof reply.slots);
    ParseReply(text.data(), text.size(), &reply);
    return reply;
}

struct ParseCase {
    const char* text;
    int32_t code;
    // The values expected in slots 1 and 2, zero where the reply has none.
    uint64_t first;
    uint64_t second;
};

TEST(ParseReply, StatusAndValues) {
    // In "0x12G4" the G counts as a zero digit: 0x12 becomes 0x120, and the 4 then makes it
    // 0x1204.
    const ParseCase cases[] = {
        {"200 0x1C03C893\r\n", 200, 0x1C03C893, 0},
        {"404\r\n", 404, 0, 0},
        {"OK\r\n", 0, 0, 0},                               // not a number: no status
        {"200 0x902E87002005\n", 200, 0x902E87002005, 0},  // a bare LF ends the value
        {"200 0x1c03c893 0XAB\r\n", 200, 0x1C03C893, 0xAB},
        {"200 0x12G4\r\n", 200, 0x1204, 0},  // a stray character still shifts
        {"", 0, 0, 0},
        {"\r\n200 0x1\r\n", 0, 0, 0},           // the line ends before anything
        {"503 0x5\r\n200 0x7\r\n", 503, 5, 0},  // one line only
    };
    for (const ParseCase& c : cases) {
        ServerReply reply = Parse(c.text);
        EXPECT_EQ(reply.Code(), c.code) << c.text;
        EXPECT_EQ(reply.slots[1], c.first) << c.text;
        EXPECT_EQ(reply.slots[2], c.second) << c.text;
        for (int k = 3; k < 10; ++k) EXPECT_EQ(reply.slots[k], 0u) << c.text;
    }
}

TEST(ParseReply, KeepsAtMostNineValues) {
    // Eleven values are sent; slot k must hold k up to 9, and 0xA and 0xB are dropped without
    // harming the earlier ones.
    ServerReply reply = Parse("200 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xA 0xB\r\n");
    EXPECT_EQ(reply.Code(), 200);
    for (uint64_t k = 1; k < 10; ++k) EXPECT_EQ(reply.slots[k], k);
}

// A 200 becomes 0, a reply without a number becomes kLinkNoStatus, and other statuses pass through
// unchanged, whether or not values follow them.
TEST(ReplyResult, MapsTheStatus) {
    EXPECT_EQ(ReplyResult(Parse("200\r\n")), 0);
    EXPECT_EQ(ReplyResult(Parse("OK\r\n")), kLinkNoStatus);
    EXPECT_EQ(ReplyResult(Parse("404\r\n")), 404);
    EXPECT_EQ(ReplyResult(Parse("500 0x1\r\n")), 500);
}

// A link whose far end the test writes to.
struct LinkedPair {
    loopback::Pair pair;
    TestServerLink link;
    // The link takes over the client end. Pair closes its server end alone, so the destructor
    // below closes this one through the link.
    LinkedPair() { link.socket = pair.client; }
    ~LinkedPair() { platform::CloseSocket(link.socket); }
};

TEST(ReadReply, WaitsForTheRestOfASplitReply) {
    LinkedPair p;
    // The first segment alone would read as a MAC short of its last two digits.
    p.pair.Send("200 0x902E870020");
    // The second part goes out only after the first has been taken from the socket, so ReadReply
    // has to meet the reply in two pieces.
    std::thread rest([&] {
        p.pair.WaitDrained();
        p.pair.Send("05\r\n");
    });
    ServerReply reply;
    EXPECT_EQ(ReadReply(&p.link, &reply), 0);
    rest.join();
    EXPECT_EQ(reply.Code(), 200);
    EXPECT_EQ(reply.slots[1], 0x902E87002005u);
}

TEST(ReadReply, AnLfArrivingAfterTheCrBelongsToTheEarlierReply) {
    LinkedPair p;
    // The CR alone completes this reply. Its LF comes in front of the next one and has to be
    // skipped there, or it would pass for an empty line without a status.
    p.pair.Send("200 0x1\r");
    ServerReply reply;
    ASSERT_EQ(ReadReply(&p.link, &reply), 0);
    EXPECT_EQ(reply.slots[1], 1u);
    p.pair.Send("\n200 0x2\r\n");
    ASSERT_EQ(ReadReply(&p.link, &reply), 0);
    EXPECT_EQ(reply.Code(), 200);
    EXPECT_EQ(reply.slots[1], 2u);
}

TEST(ReadReply, AHalfLineThenCloseIsNotParsedAndUnlinks) {
    LinkedPair p;
    p.pair.Send("200 0x902E87");
    ::shutdown(p.pair.server, SHUT_WR);
    ServerReply reply;
    // A close in mid-line still returns 0. The loss shows in the zero code and the socket of -1,
    // and the half MAC is not passed on as a value.
    EXPECT_EQ(ReadReply(&p.link, &reply), 0);
    EXPECT_EQ(reply.Code(), 0);
    EXPECT_EQ(reply.slots[1], 0u);
    EXPECT_EQ(p.link.socket, -1);
    EXPECT_EQ(ReadReply(&p.link, &reply), kLinkNoConnection);
    // On the dead link ReadReply says kLinkNoConnection, but RequestMac turns that into
    // kLinkNoStatus and leaves the caller's value as it was.
    uint64_t mac = 77;
    EXPECT_EQ(RequestMac(&p.link, &mac), kLinkNoStatus);
    EXPECT_EQ(mac, 77u);
}

// A reply line of "200 0x1 " padded with blanks to `bytes` bytes, line end included.
std::string PaddedReply(size_t bytes, const char* end = "\r\n") {
    std::string line = "200 0x1 ";
    // For 600 bytes this gives 8 characters of text, 590 blanks and the CR LF. The size must be at
    // least that of the text and line end together, as the subtraction is unsigned.
    return line + std::string(bytes - line.size() - std::strlen(end), ' ') + end;
}

// What counts is where the first line end character falls. With CR LF and one byte over the bound,
// the CR is still the last byte within it, so the reply is kept; a bare LF in the same total
// length falls outside.
TEST(ReadReply, ALineOverItsBoundIsDroppedWholeAndTheNextReplyIsRead) {
    struct Case {
        std::string reply;
        int32_t code;  // the status the long reply reads as
    } cases[] = {
        {PaddedReply(kReplyBound), 200},          // the line end fits
        {PaddedReply(kReplyBound + 1), 200},      // the CR fits, its LF comes after the bound
        {PaddedReply(kReplyBound + 1, "\n"), 0},  // a bare LF one past the bound
        {PaddedReply(kReplyBound + 2), 0},        // the CR is past the bound
        {PaddedReply(600), 0},
        {PaddedReply(100000), 0},  // many receives of blanks
    };
    for (const Case& c : cases) {
        LinkedPair p;
        // From a thread: the longest line is more than the socket holds before it is read.
        std::thread send([&] { p.pair.Send(c.reply); });
        ServerReply reply;
        // A dropped line also returns 0 here; it is ReplyResult that turns the missing status into
        // kLinkNoStatus.
        EXPECT_EQ(ReadReply(&p.link, &reply), 0) << c.reply.size();
        // The sender must be finished before the next reply is sent on the same socket, or their
        // bytes could mix.
        send.join();
        EXPECT_EQ(reply.Code(), c.code) << c.reply.size();
        EXPECT_EQ(reply.slots[1], c.code ? 1u : 0u) << c.reply.size();
        EXPECT_EQ(ReplyResult(reply), c.code ? 0 : kLinkNoStatus) << c.reply.size();
        // An overlong line that does end leaves the link usable, unlike one that is cut off or
        // never ends.
        ASSERT_NE(p.link.socket, -1) << c.reply.size();
        // Nothing of the long line is left for the next request.
        p.pair.Send("200 0x2\r\n");
        ASSERT_EQ(ReadReply(&p.link, &reply), 0) << c.reply.size();
        EXPECT_EQ(reply.Code(), 200) << c.reply.size();
        EXPECT_EQ(reply.slots[1], 2u) << c.reply.size();
    }
}

TEST(ReadReply, ALongLineWhoseCrEndsASegmentKeepsItsLfOutOfTheNextReply) {
    LinkedPair p;
    p.pair.Send(PaddedReply(700).substr(0, 699));  // up to and including the CR
    ServerReply reply;
    ASSERT_EQ(ReadReply(&p.link, &reply), 0);
    EXPECT_EQ(reply.Code(), 0);
    // The LF held back above arrives now. Read as a line of its own it would give a code of 0 and
    // leave the 404 for a later request.
    p.pair.Send("\n404\r\n");
    ASSERT_EQ(ReadReply(&p.link, &reply), 0);
    EXPECT_EQ(reply.Code(), 404);
}

TEST(ReadReply, ALongLineThatNeverEndsTimesOutAndUnlinks) {
    LinkedPair p;
    // A short limit, so that the wait for a line end that never comes is over quickly.
    p.link.timeoutMs = 100;
    p.pair.Send(std::string(2000, '2'));
    ServerReply reply;
    // The timeout comes back as the system's error number, not as one of the link's own codes.
    EXPECT_EQ(ReadReply(&p.link, &reply), ETIMEDOUT);
    EXPECT_EQ(reply.Code(), 0);
    EXPECT_EQ(p.link.socket, -1);
}

// A link that was never opened and a null link give the same result.
TEST(ReadReply, NoConnection) {
    TestServerLink link;
    ServerReply reply;
    EXPECT_EQ(ReadReply(&link, &reply), kLinkNoConnection);
    EXPECT_EQ(ReadReply(nullptr, &reply), kLinkNoConnection);
}

ServerAddress Loopback(uint16_t port) { return ServerAddress{"127.0.0.1", port}; }

TEST(OpenServerLink, SendsTheIdentificationLineAndMapsTheReply) {
    struct Case {
        const char* reply;
        int32_t result;
    } cases[] = {{"200\r\n", 0}, {"401\r\n", 401}, {"OK\r\n", kLinkNoStatus}};
    for (const Case& c : cases) {
        loopback::ScriptedServer server({c.reply});
        TestServerLink link;
        EXPECT_EQ(OpenServerLink(&link, Loopback(server.Port()), "ZORedoD4", 0.65, 0x1702, 0xA1B2C3D4), c.result);
        // The scripted server stores a line before it answers it, so the line is there once the
        // reply has been received.
        ASSERT_EQ(server.Lines().size(), 1u);
        // The third number goes out as eight hex digits with leading zeros, 0x1702 as 00001702,
        // and the password likewise in hex without a 0x.
        EXPECT_EQ(server.Lines()[0], "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n");
        platform::CloseSocket(link.socket);
    }
}

TEST(OpenServerLink, ServerClosingBeforeAReplyGivesNoStatus) {
    loopback::ScriptedServer server({""});  // reads the line, answers nothing, closes
    TestServerLink link;
    EXPECT_EQ(OpenServerLink(&link, Loopback(server.Port()), "ZORedoD4", 0.65, 0x1702, 1), kLinkNoStatus);
    EXPECT_EQ(link.socket, -1);
}

TEST(OpenServerLink, RefusedConnectionAndUnknownHost) {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    ::close(listener);  // nobody listens there now
    TestServerLink link;
    EXPECT_EQ(OpenServerLink(&link, Loopback(port), "ZORedoD4", 0.65, 0x1702, 1), kLinkNoConnection);
    platform::CloseSocket(link.socket);

    // The failed name lookup writes its message to the console, which is captured to be compared
    // below.
    platform::CapturedConsole console;
    platform::ScopedConsole scoped(&console);
    TestServerLink unknown;
    EXPECT_EQ(OpenServerLink(&unknown, ServerAddress{"", 5001}, "ZORedoD4", 0.65, 0x1702, 1), kLinkDnsFailed);
    EXPECT_EQ(console.Output(), "DNS issue.");
    EXPECT_EQ(unknown.socket, -1);
}

TEST(Requests, A404AnswerReachesEveryOperation) {
    // One answer for each request below, the identification included. Each request is a single
    // line, so six lines are expected in all.
    loopback::ScriptedServer server(std::vector<std::string>(6, "404\r\n"));
    TestServerLink link;
    platform::CapturedConsole console;
    platform::ScopedConsole scoped(&console);
    // A refused identification does not close the link here, so the requests after it still reach
    // the server.
    EXPECT_EQ(OpenServerLink(&link, Loopback(server.Port()), "ZORedoD4", 0.65, 0x1702, 1), 404);
    uint64_t value = 5;
    EXPECT_EQ(RequestMac(&link, &value), 404);
    EXPECT_EQ(RequestSerial(&link, &value), 404);
    // Neither failed request has written to the caller's value.
    EXPECT_EQ(value, 5u);
    const char* items[] = {"a"};
    EXPECT_EQ(SendTestReport(&link, items, 1, 1), 404);
    EXPECT_EQ(SendShortTestReport(&link, items, 1, 1), 404);
    CalibrationItem cal[kCalibrationItemCount] = {};
    EXPECT_EQ(SendCalibration(&link, cal, 1), 404);
    auto lines = server.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "mac\r\n");
    EXPECT_EQ(lines[2], "serial\r\n");
    platform::CloseSocket(link.socket);
}

// The replies are given out in order, so the serial has to be asked for before the MAC.
TEST(Requests, SuccessCarriesTheFirstValue) {
    loopback::ScriptedServer server({"200\r\n", "200 0x1C03C893\r\n", "200 0x902E87002005\r\n"});
    TestServerLink link;
    ASSERT_EQ(OpenServerLink(&link, Loopback(server.Port()), "ZORedoD4", 0.65, 0x1702, 1), 0);
    uint64_t serial = 0, mac = 0;
    EXPECT_EQ(RequestSerial(&link, &serial), 0);
    EXPECT_EQ(serial, 0x1C03C893u);
    EXPECT_EQ(RequestMac(&link, &mac), 0);
    EXPECT_EQ(mac, 0x902E87002005u);
    platform::CloseSocket(link.socket);
}

}  // namespace
