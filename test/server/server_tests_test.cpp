/*
 * Connects to scripted loopback servers, asks for the serial and the MAC, sends the test and
 * calibration reports, and compares the bytes that arrived with the context's status and text.
 * ServerRun does the connect, so a test lists only the replies after the identification, sets
 * flags and results, calls a report and looks at the lines the server kept. Handles are closed
 * through a recording stub whose list is shared by the whole process, so it has to be emptied
 * before a scenario that looks at it.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"
#include "src/calibration/cal_table.h"
#include "src/server/server_link.h"
#include "src/server/server_reports.h"
#include "src/server/server_tests.h"
#include "test/server/loopback.h"
#include "test/support/scoped_settings.h"
#include "test/support/station_toml.h"

// The device library's close, recorded: the report must close the run's four handles.
namespace {
std::vector<int32_t> closedHandles;
}
extern "C" int32_t CVM_Close(int32_t handle) {
    closedHandles.push_back(handle);
    return 0;
}

namespace {

constexpr uint64_t kSerial = 470010002;  // 0x1C03C892
// Sixteen lower-case hex digits padded with zeros, a blank and the opening brace: 20 characters,
// which with "test " in front make the 25 compared in the overlong report.
constexpr const char* kSerialDigits = "0x000000001c03c892 {";

std::string Settings(uint16_t port) { return support::StationToml().Server("127.0.0.1", port); }

// A run's context already connected to a scripted server.
struct ServerRun {
    // Members are built in this order: the port has to exist before settings can name it, and
    // console before scoped takes its address. The destructor body runs before they go, so the
    // link is closed while the server still stands.
    loopback::ScriptedServer server;
    support::ScopedSettings settings;
    platform::CapturedConsole console;
    platform::ScopedConsole scoped{&console};
    TestContext context{};
    std::vector<std::string> lines;

    explicit ServerRun(std::vector<std::string> replies)
        : server(WithIdReply(std::move(replies))), settings(Settings(server.Port())) {
        context.serialNumber = kSerial;
        // Slots 0 and 1 share handle 11, so a full close records 11 twice; skipping the duplicate
        // would fail the comparison.
        context.devices[0] = 11;
        context.devices[1] = 11;
        context.devices[2] = 12;
        context.devices[3] = 13;
        closedHandles.clear();
        // A zero return does not prove a connection, since a refused connect returns 0 as well;
        // the status tells them apart.
        EXPECT_EQ(ConnectToDuzeduServer(&context), 0);
        EXPECT_EQ(context.status, Passed);
    }
    ~ServerRun() {
        if (context.serverLink) { CloseServerLink(context.serverLink); }
    }
    static std::vector<std::string> WithIdReply(std::vector<std::string> replies) {
        replies.insert(replies.begin(), "200\r\n");
        return replies;
    }
    // The n-th line after the identification.
    std::string Line(size_t n) {
        // Entry 0 is the ID line, so Line(0) is all[1]. With too few lines the result is empty,
        // and the comparison fails instead of reading past the end.
        auto all = server.Lines();
        return n + 1 < all.size() ? all[n + 1] : std::string();
    }
    void SetResults(int32_t testCount) {
        context.testCount = testCount;
        lines.clear();
        for (int32_t i = 0; i < testCount; ++i) lines.push_back("T" + std::to_string(i) + " Passed");
        // Pointers are taken only after the last push_back: growing the vector moves the strings,
        // and short ones may keep their characters inside the object, so earlier pointers would
        // dangle.
        for (int32_t i = 0; i < testCount; ++i) context.resultLines[i] = lines[i].c_str();
        context.resultLines[testCount] = nullptr;
    }
};

TEST(ConnectToServer, ConnectsWithTheStationsSettings) {
    ServerRun run({});
    EXPECT_STREQ(run.context.resultText, "Connected to Server");
    ASSERT_NE(run.context.serverLink, nullptr);
    EXPECT_GE(run.context.serverLink->socket, 0);
    EXPECT_EQ(run.server.Lines()[0], "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n");
    EXPECT_EQ(run.console.Output().find("A1B2C3D4"), std::string::npos);
}

// A server that identifies one station, then tells whether that station closed its connection
// (within a bound, so a link left open fails the test instead of hanging it).
struct WatchedServer {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    std::promise<bool> closed;
    std::future<bool> closedLater = closed.get_future();
    std::thread thread{[this] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::string line;
        bool identified = fd >= 0 && loopback::ReadLine(fd, &line);
        if (identified) ::send(fd, "200\r\n", 5, MSG_NOSIGNAL);
        pollfd watch{fd, POLLIN, 0};
        char byte;
        // True needs a close within 10 seconds: recv gives 0 on an orderly end, but 1 for stray
        // data and -1 for a reset. The promise is set after a failed identification too, so get()
        // still returns.
        closed.set_value(identified && ::poll(&watch, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 0);
        if (fd >= 0) ::close(fd);
    }};
    // Shutdown wakes a thread still blocked in accept, which join would otherwise wait on for
    // ever; the descriptor is closed only after the join, when nothing uses it.
    ~WatchedServer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
};

// Each run connects anew; the module frees the link of the run before, so a process that holds
// many runs (the demo, the panel's in-process runs) keeps one socket open at most.
TEST(ConnectToServer, TheNextConnectClosesTheLinkOfTheRunBefore) {
    WatchedServer first;
    loopback::ScriptedServer second({"200\r\n"});
    platform::CapturedConsole console;
    platform::ScopedConsole scoped(&console);
    TestContext before{};
    TestContext next{};
    {
        support::ScopedSettings settings(Settings(first.port));
        ASSERT_EQ(ConnectToDuzeduServer(&before), 0);
        ASSERT_EQ(before.status, Passed) << before.resultText;
    }
    {
        support::ScopedSettings settings(Settings(second.Port()));
        ASSERT_EQ(ConnectToDuzeduServer(&next), 0);
        EXPECT_EQ(next.status, Passed) << next.resultText;
    }
    // Blocks until the watching thread has decided. before.serverLink is stale by now and must not
    // be followed; only next's link is closed below.
    EXPECT_TRUE(first.closedLater.get()) << "the first run's connection stayed open";
    ASSERT_NE(next.serverLink, nullptr);
    EXPECT_GE(next.serverLink->socket, 0) << "the new run keeps its own link";
    CloseServerLink(next.serverLink);
}

struct Outcome {
    int32_t returned;
    TestContext context{};
    std::string console;
};

// The link is freed here but its pointer stays in the returned context, so callers may compare it
// with null and must not follow it.
Outcome ConnectWith(const std::string& settingsText) {
    support::ScopedSettings settings(settingsText);
    platform::CapturedConsole console;
    platform::ScopedConsole scoped(&console);
    Outcome outcome;
    outcome.returned = ConnectToDuzeduServer(&outcome.context);
    outcome.console = console.Output();
    if (outcome.context.serverLink) { CloseServerLink(outcome.context.serverLink); }
    return outcome;
}

// A connection that fails counts as a test result: the call returns 0 and the status is Failed.
// Unusable settings return 1 instead, as the next test shows.
TEST(ConnectToServer, FailuresNameTheHostOrTheCode) {
    uint16_t port = 0;
    ::close(loopback::Listen(&port));  // nobody listens there
    Outcome refused = ConnectWith(Settings(port));
    EXPECT_EQ(refused.returned, 0);
    EXPECT_EQ(refused.context.status, Failed);
    EXPECT_STREQ(refused.context.resultText, "Connection Error (3)");
    EXPECT_NE(refused.context.serverLink, nullptr);

    Outcome unknown = ConnectWith("[server]\nhost = \"\"\npassword = 1\n");
    EXPECT_EQ(unknown.returned, 0);
    EXPECT_EQ(unknown.context.status, Failed);
    EXPECT_STREQ(unknown.context.resultText, "Could not find IP for  ");
    EXPECT_EQ(unknown.console, "DNS issue.");
}

TEST(ConnectToServer, AMissingSettingStopsTheRunNamingTheKeyOnly) {
    struct Case {
        const char* text;
        const char* key;
    } cases[] = {
        {"[server]\nhost = \"127.0.0.1\"\n", "server.password"},
        {"[server]\npassword = 0xA1B2C3D4\n", "server.host"},
        {"[server]\nhost = \"127.0.0.1\"\nport = 70000\npassword = 0xA1B2C3D4\n", "server.port"},
    };
    for (const Case& c : cases) {
        Outcome outcome = ConnectWith(c.text);
        EXPECT_EQ(outcome.returned, 1) << c.key;
        EXPECT_EQ(outcome.context.status, Failed) << c.key;
        EXPECT_NE(std::strstr(outcome.context.resultText, c.key), nullptr) << outcome.context.resultText;
        EXPECT_EQ(std::strstr(outcome.context.resultText, "A1B2C3D4"), nullptr);
        // The same password in decimal: a message that printed the setting as a number would pass
        // the hex check alone.
        EXPECT_EQ(std::strstr(outcome.context.resultText, "2712847316"), nullptr);
        EXPECT_NE(outcome.context.serverLink, nullptr);
    }
}

TEST(ReportTestResults, ShortReportCountsLinesAndClosesTheHandles) {
    struct Case {
        int32_t testCount;
        uint32_t flags;
        // The last result is left out, and on a calibration run the last two: 26 gives 25, 31
        // gives 29. With 1 nothing is left, yet an empty pair of braces is still sent.
        int32_t sent;
    } cases[] = {{26, UseServer | FullSet, 25}, {31, UseServer | FullSet | CalibrationRun, 29}, {1, UseServer, 0}};
    for (const Case& c : cases) {
        ServerRun run({"200\r\n"});
        run.context.runFlags = c.flags;
        run.SetResults(c.testCount);
        EXPECT_EQ(ReportTestResults(&run.context), 0);
        EXPECT_EQ(run.context.status, Passed);
        EXPECT_EQ(std::string(run.context.resultText), "Sent " + std::to_string(c.sent) + " results. ");
        std::string expected = std::string("qtest ") + kSerialDigits;
        for (int32_t i = 0; i < c.sent; ++i) expected += (i ? ";" : "") + run.lines[i];
        expected += "}\r\n";
        EXPECT_EQ(run.Line(0), expected);
        EXPECT_EQ(closedHandles, (std::vector<int32_t>{11, 11, 12, 13}));
    }
}

TEST(ReportTestResults, StopsAtANullLine) {
    ServerRun run({"200\r\n"});
    run.context.runFlags = UseServer;
    run.SetResults(10);
    run.context.resultLines[4] = nullptr;
    EXPECT_EQ(ReportTestResults(&run.context), 0);
    EXPECT_STREQ(run.context.resultText, "Sent 4 results. ");
    EXPECT_EQ(run.Line(0), std::string("qtest ") + kSerialDigits + "T0 Passed;T1 Passed;T2 Passed;T3 Passed}\r\n");
}

TEST(ReportTestResults, WithTheJigSendsTheFullReportAndPrintsItsLength) {
    ServerRun run({"200\r\n"});
    run.context.runFlags = UseServer | JigAttached;
    run.SetResults(3);
    EXPECT_EQ(ReportTestResults(&run.context), 0);
    std::string expected = std::string("test ") + kSerialDigits + "T0 Passed;T1 Passed}\r\n";
    EXPECT_EQ(run.Line(0), expected);
    // The length counts the line end but no terminating null: 25 for the head, 19 for the two
    // items and 3 for the end make 47. Equality also shows that the connect printed nothing.
    EXPECT_EQ(run.console.Output(), "TX length: " + std::to_string(expected.size()) + "\r\n");
}

TEST(ReportTestResults, ARefusedReportStopsTheRunWithTheDevicesOpen) {
    ServerRun run({"500\r\n"});
    run.context.runFlags = UseServer;
    run.SetResults(5);
    EXPECT_EQ(ReportTestResults(&run.context), 1);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Comm Error: (500)");
    // Handles are closed only after the server has accepted the report.
    EXPECT_TRUE(closedHandles.empty());
}

TEST(ReportTestResults, WithoutAServerLinkTheReportFails) {
    TestContext context{};
    context.runFlags = UseServer;
    context.testCount = 2;
    closedHandles.clear();
    EXPECT_EQ(ReportTestResults(&context), 1);
    EXPECT_STREQ(context.resultText, "Comm Error: (10)");
    EXPECT_TRUE(closedHandles.empty());
}

TEST(ReportLines, ALineEndInsideAnItemCannotStartARequest) {
    // Sent as it stands, the embedded line end would make "mac" a request of its own. The item is
    // cut there, its rest is dropped, and the next item follows as usual.
    const char* items[] = {"Device Name Passed\r\nmac", "next"};
    char line[kShortReportBuffer];
    size_t length = BuildReportLine(line, sizeof line, "qtest ", kSerial, items, 2);
    EXPECT_EQ(std::string(line, length), std::string("qtest ") + kSerialDigits + "Device Name Passed;next}\r\n");
}

TEST(ReportLines, AnOverlongReportIsCutButKeepsItsLineEnd) {
    // Fifty items of 499 characters and 49 separators come to 24999; with 25 for the head and 3
    // for the end the full line would be 25027.
    std::vector<std::string> texts(50, std::string(499, 'r'));
    std::vector<const char*> items;
    for (const std::string& t : texts) items.push_back(t.c_str());
    char line[kTestReportBuffer];
    size_t length = BuildReportLine(line, sizeof line, "test ", kSerial, items.data(), 50);
    EXPECT_EQ(length, kTestReportBuffer - 1);
    EXPECT_EQ(std::strlen(line), length);
    EXPECT_EQ(std::string(line + length - 3), "}\r\n");
    EXPECT_EQ(std::string(line, 25), std::string("test ") + kSerialDigits);
}

// Fills the process-wide calibration table for one test and blanks it again, so a later test does
// not report these values. The constants start at -1 in steps of 0.25, which a float holds
// exactly, so nine printed decimals show no rounding: index 1 is -0.750000000.
struct CalibrationData {
    CalibrationData(const char* name, const char* serial) {
        for (int32_t i = 0; i < kCalConstantCount; ++i)
            Calibration().measured[i] = 0.25f * static_cast<float>(i) - 1.0f;
        std::snprintf(Calibration().meterName, sizeof Calibration().meterName, "%s", name);
        std::snprintf(Calibration().meterSerial, sizeof Calibration().meterSerial, "%s", serial);
    }
    ~CalibrationData() {
        std::memset(Calibration().measured, 0, sizeof Calibration().measured);
        Calibration().meterName[0] = Calibration().meterSerial[0] = '\0';
    }
};

TEST(ReportCalibration, SendsTheFortyOneConstantsAndTheMeter) {
    CalibrationData data("HP-INSTRUMENTS,34401A\r\nmac", "3146A12345");
    ServerRun run({"200\r\n"});
    run.context.runFlags = UseServer | JigAttached | CalibrationRun;
    EXPECT_EQ(ReportCalibration(&run.context), 0);
    EXPECT_EQ(run.context.status, Passed);
    EXPECT_STREQ(run.context.resultText, "Sent 43 cal points. ");
    std::string expected = std::string("cal ") + kSerialDigits;
    for (int32_t i = 0; i < kCalConstantCount; ++i) {
        char value[64];
        std::snprintf(value, sizeof value, ":%.09f;", static_cast<double>(Calibration().measured[i]));
        expected += CalTable[i].name + std::string(value);
    }
    expected += "Meter Name: HP-INSTRUMENTS,34401A;Meter Serial: 3146A12345}\r\n";
    EXPECT_EQ(run.Line(0), expected);
    // The loop above takes its names from the same table as the report; this literal pins the
    // first two and their order independently.
    EXPECT_NE(expected.find("HS 10.0V PSlope:-1.000000000;HS 10.0V NSlope:-0.750000000;"), std::string::npos);
}

TEST(ReportCalibration, AnUnansweredReportIsACommError) {
    CalibrationData data("", "");
    ServerRun run({""});  // the server reads the report and hangs up
    EXPECT_EQ(ReportCalibration(&run.context), 1);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Comm Error: (10)");
    // An untouched meter identity still makes the two items, each without a value.
    auto lines = run.server.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(";Meter Name: ;Meter Serial: }\r\n"), std::string::npos);
}

// A server whose answer to serial is one line longer than a reply may be, and which refuses
// both reports: each request still reads its own answer, so neither report passes as sent.
TEST(ServerRun, AnOverlongAnswerIsNotReadAsTheNextRequestsReply) {
    CalibrationData data("HP 34401A", "3146A");
    // Fourteen characters, 584 blanks and the line end make 600. The start alone looks like a good
    // answer, so parsing a shortened reply would yield a serial.
    std::string longSerial = "200 0x1C03C893" + std::string(584, ' ') + "\r\n";
    ASSERT_EQ(longSerial.size(), 600u);
    ServerRun run({longSerial, "200 0x902E87002005\r\n", "500\r\n", "500\r\n"});
    run.context.runFlags = UseServer | JigAttached | FullSet | CalibrationRun;
    uint64_t serial = 0, mac = 0;
    EXPECT_EQ(RequestSerial(run.context.serverLink, &serial), kLinkNoStatus);
    EXPECT_EQ(serial, 0u);
    // The rest of the long line has to be gone before this reply is read, and the link still open.
    EXPECT_EQ(RequestMac(run.context.serverLink, &mac), 0);
    EXPECT_EQ(mac, 0x902E87002005u);

    EXPECT_EQ(ReportCalibration(&run.context), 1);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Comm Error: (500)");

    run.SetResults(5);
    // Status and text already hold these values from the calibration report, so the return value
    // is what shows that this report was refused too.
    EXPECT_EQ(ReportTestResults(&run.context), 1);
    EXPECT_EQ(run.context.status, Failed);
    EXPECT_STREQ(run.context.resultText, "Comm Error: (500)");
    auto lines = run.server.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "serial\r\n");
    EXPECT_EQ(lines[2], "mac\r\n");
    EXPECT_EQ(lines[3].rfind("cal ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("test ", 0), 0u);
}

}  // namespace
