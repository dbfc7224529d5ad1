/*
 * Feeds request lines straight into the protocol handler, without a socket or a server process,
 * and checks the reply text, the session state and the records left in a real store. A fixture
 * holds the store, the station list and one session; a line passes through HandleLine, which reads
 * and changes that session, and ReplyText turns the result into the line a station would see. An
 * identification line has to come first, since other requests are refused until the session has a
 * station. Further tests cover the parser of the stations file and the answers to random lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/protocol.h"
#include "testserver/report_print.h"
#include "testserver/stations.h"
#include "testserver/store.h"

namespace {

using namespace testserver;

// Members are destroyed in reverse order, so the store closes before its folder goes. The context
// holds raw pointers to the store and the stations, and its log callback captures this, so a
// fixture must not be copied or moved.
struct Fixture {
    testserver_process::Workdir dir;
    Stations stations;
    std::unique_ptr<Store> store;
    std::vector<std::string> log;
    ProtocolContext context;
    Session session;

    explicit Fixture(Pools pools = {}) {
        std::string error;
        // Three cases in one list: a name with two passwords, a short password that counts as the
        // number 7, and a station without a label, which gets its name as label. EXPECT is used
        // because a fatal gtest assertion returns from its function, which a constructor does not
        // allow.
        EXPECT_TRUE(Stations::Parse("ZORedoD4 A1B2C3D4 line-1\nZORedoD4 7 line-2\nOther 0xA1B2C3D4\n", "stations",
                                    &stations, &error))
            << error;
        store = OpenStore(dir.Db(), "", &error);
        EXPECT_NE(store, nullptr) << error;
        // The clock is fixed, so a stored report's time can be compared exactly.
        context = ProtocolContext{store.get(), &stations, pools, [this](const std::string& s) { log.push_back(s); },
                                  [] { return int64_t{1798761600}; }};
        session.peer = "127.0.0.1:40000";
    }
    std::string Line(const std::string& line) { return ReplyText(HandleLine(line, &session, context)); }
};

TEST(Identification, RequestsBeforeItAreRefusedAndABadLineCloses) {
    Fixture f;
    EXPECT_EQ(f.Line("serial"), "401");
    EXPECT_FALSE(f.session.close);
    const char* refused[] = {
        "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D5",    // wrong password
        "ID Nobody 0.65 CVTJ:00001702 PW:A1B2C3D4",      // unknown station
        "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D",     // seven digits
        "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4 x",  // trailing word
        "ID ZORedoD4 x.65 CVTJ:00001702 PW:A1B2C3D4",   "ID ZORedoD4 0.65 CVTJ:0000170G PW:A1B2C3D4",
        "ID  ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4",
    };
    for (const char* line : refused) {
        // A refused identification marks the session for closing, so each line needs a fresh one;
        // otherwise the flag left by the first line would satisfy the later checks.
        Fixture g;
        EXPECT_EQ(g.Line(line), "401") << line;
        EXPECT_TRUE(g.session.close) << line;
        EXPECT_EQ(g.Line("serial"), "401") << line;
        // The refused lines share the first seven password digits, so searching for those catches
        // a logged password in any of them, the shortened one included.
        for (const std::string& entry : g.log) EXPECT_EQ(entry.find("A1B2C3D"), std::string::npos) << entry;
    }
}

TEST(Identification, TheNameAndPasswordPickTheStation) {
    Fixture f;
    EXPECT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:00000007"), "200");
    ASSERT_NE(f.session.station, nullptr);
    EXPECT_EQ(f.session.station->label, "line-2");
    // A second identification on the same session replaces the station. Passwords compare as
    // numbers, so lower-case digits match, just as 00000007 matched the 7 in the list.
    EXPECT_EQ(f.Line("ID Other 1.00 CVTJ:00001702 PW:a1b2c3d4"), "200");
    EXPECT_EQ(f.session.station->label, "Other");
}

TEST(Allocation, SerialsAndMacsCountUpAndPersist) {
    Fixture f;
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    EXPECT_EQ(f.Line("serial"), "200 0x1C03C892");
    EXPECT_EQ(f.Line("serial"), "200 0x1C03C893");
    EXPECT_EQ(f.Line("mac"), "200 0x902E87002001");
    // A new server on the same database goes on where the last one stopped.
    std::string error;
    // The old store is closed before the database is opened again, and the context's raw pointer
    // must then be set anew, as it would otherwise point to the destroyed store.
    f.store.reset();
    f.store = OpenStore(f.dir.Db(), "", &error);
    f.context.store = f.store.get();
    EXPECT_EQ(f.Line("serial"), "200 0x1C03C894");
    EXPECT_EQ(f.Line("mac"), "200 0x902E87002002");
    // Even with a pool that starts lower, nothing already handed out comes back.
    f.context.pools.serial.first = kSerialFloor;
    // The pool starts at 0x1C03C892, but the last serial given was 0x1C03C894, so the next is
    // 0x1C03C895: the records outrank the pool's first value.
    EXPECT_EQ(f.Line("serial"), "200 0x1C03C895");
    std::vector<Allocation> given;
    ASSERT_TRUE(f.store->Allocations(AllocationKind::Serial, 470010002, &given, &error));
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].station, "line-1");
}

TEST(Allocation, AnExhaustedPoolAnswers503) {
    Pools pools;
    // Both ends of a pool belong to it: this one holds two serials, and the MAC pool below holds a
    // single address. The serials running out must not stop the MAC requests.
    pools.serial = Pool{kSerialCeiling - 1, kSerialCeiling};
    pools.mac = Pool{kMacCeiling, kMacCeiling};
    Fixture f(pools);
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    EXPECT_EQ(f.Line("serial"), "200 0x1C9C5F0F");
    EXPECT_EQ(f.Line("serial"), "200 0x1C9C5F10");
    EXPECT_EQ(f.Line("serial"), "503");
    EXPECT_EQ(f.Line("mac"), "200 0x902E87FFFFFF");
    EXPECT_EQ(f.Line("mac"), "503");
    EXPECT_EQ(f.Line("serial"), "503");
}

// The item count follows the semicolons: empty braces give no items, while the semicolon at the
// end of the cal report gives a third, empty one.
TEST(Reports, StoredWithTheirItems) {
    Fixture f;
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    EXPECT_EQ(f.Line("test 0x000000001c03c892 {Open Corvane Passed;Vmux 2.5: ok}"), "200");
    EXPECT_EQ(f.Line("qtest 0x000000001c03c892 {}"), "200");
    EXPECT_EQ(f.Line("cal 0x000000001c03c892 {HS 10.0V PSlope:0.000315806;Meter Name: HP;}"), "200");
    EXPECT_EQ(f.Line("test 0x1 {x'); DROP TABLE reports; --}"), "200");  // only ever data
    uint64_t serial = 470010002;
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(f.store->Reports(&serial, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].kind, "test");
    EXPECT_EQ(reports[0].station, "line-1");
    EXPECT_EQ(reports[0].at, 1798761600);
    ASSERT_EQ(reports[0].items.size(), 2u);
    EXPECT_EQ(reports[0].items[1].text, "Vmux 2.5: ok");
    EXPECT_FALSE(reports[0].items[1].hasValue);
    EXPECT_TRUE(reports[1].items.empty());
    ASSERT_EQ(reports[2].items.size(), 3u);
    EXPECT_TRUE(reports[2].items[0].hasValue);
    EXPECT_EQ(reports[2].items[0].name, "HS 10.0V PSlope");
    EXPECT_DOUBLE_EQ(reports[2].items[0].value, 0.000315806);
    EXPECT_EQ(reports[2].items[1].text, "Meter Name: HP");
    EXPECT_EQ(reports[2].items[2].text, "");
    // Without a serial the filter is off, so the report for 0x1 joins the other three. The count
    // of 4 also shows that the call replaces the vector's contents and does not append to them.
    ASSERT_TRUE(f.store->Reports(nullptr, &reports, &error));
    EXPECT_EQ(reports.size(), 4u);
}

TEST(Reports, ANaNIsKeptAndPrintedAsNan) {
    Fixture f;
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    EXPECT_EQ(f.Line("cal 0x1 {Offset:nan;Gain:-inf;Zero:0;Text only}"), "200");
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(f.store->Reports(nullptr, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].items.size(), 4u);
    EXPECT_TRUE(reports[0].items[0].hasValue);
    // NaN is unequal to itself, so it needs isnan, while the infinity below can be compared
    // directly. The flag is checked separately, so that a stored NaN or zero is not confused with
    // an item that has no number.
    EXPECT_TRUE(std::isnan(reports[0].items[0].value));
    EXPECT_EQ(reports[0].items[1].value, -INFINITY);
    EXPECT_TRUE(reports[0].items[2].hasValue);
    EXPECT_EQ(reports[0].items[2].value, 0.0);
    EXPECT_FALSE(reports[0].items[3].hasValue);
    std::ostringstream printed;
    ASSERT_TRUE(PrintReports(f.store.get(), nullptr, printed, &error)) << error;
    EXPECT_NE(printed.str().find("   1  Offset = nan\n   2  Gain = -inf\n   3  Zero = 0\n   4  Text only\n"),
              std::string::npos)
        << printed.str();
}

TEST(Reports, MalformedLinesAnswer400AndStoreNothing) {
    Fixture f;
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    // Each line breaks one rule. The serial with the long run of zeros has the value 1, which is
    // accepted when written 0x1, so it is refused for its number of digits.
    const char* bad[] = {"",
                         "bogus",
                         "serial 1",
                         "test 0x {a}",
                         "test 1c03c892 {a}",
                         "test 0x1c03c892 a}",
                         "test 0x1c03c892 {a",
                         "test 0x1c03c89z {}",
                         "test 0x00000000000000001 {}",
                         "tests 0x1 {}",
                         "test 0x1  {}",
                         "test 0x1 {a\x01}"};
    for (const char* line : bad) EXPECT_EQ(f.Line(line), "400") << line;
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(f.store->Reports(nullptr, &reports, &error));
    EXPECT_TRUE(reports.empty());
    // Unlike a bad identification, a malformed request leaves the connection open.
    EXPECT_FALSE(f.session.close);
}

TEST(StationsFile, RefusesBadLinesNamingTheLineOnly) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"ZORedoD4\n", "stations:1: expected NAME PASSWORD [LABEL]"},
        {"# c\n\nZORedoD4 XYZ12345\n", "stations:3: the password is not 1 to 8 hexadecimal digits"},
        {"ZORedoD4 123456789\n", "stations:1: the password is not 1 to 8 hexadecimal digits"},
        {"A 1 a\nA 0x1 b\n", "stations:2: the same station and password stand on an earlier line"},
        {"A 1 a b\n", "stations:1: expected NAME PASSWORD [LABEL]"},
        {"# nothing\n", "stations: names no station"},
    };
    for (const Case& c : cases) {
        Stations stations;
        std::string error;
        EXPECT_FALSE(Stations::Parse(c.text, "stations", &stations, &error)) << c.text;
        EXPECT_EQ(error, c.message);
    }
    Stations stations;
    std::string error;
    // Lines ending in CR LF must parse too; a carriage return kept on the first line would spoil
    // its password.
    ASSERT_TRUE(Stations::Parse("A 1\r\nA 2 second\r\n", "stations", &stations, &error)) << error;
    EXPECT_EQ(stations.Size(), 2u);
    ASSERT_NE(stations.Match("A", 2), nullptr);
    EXPECT_EQ(stations.Match("A", 2)->label, "second");
    EXPECT_EQ(stations.Match("A", 3), nullptr);
    EXPECT_EQ(stations.Match("B", 1), nullptr);
}

}  // namespace

namespace {

// Whatever a station sends, the answer is one line with a known status.
TEST(Protocol, RandomLinesGetOneLineAnswers) {
    Fixture f;
    ASSERT_EQ(f.Line("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4"), "200");
    const std::string alphabet = "test qcal0x1fF {};:.-ID PW\t\r\x01\x80serialmac";
    uint32_t seed = 12345;
    // A fixed seed and wrapping 32-bit arithmetic give the same lines on every run, so a failure
    // can be repeated. Adding or reordering calls changes all the lines after them.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        size_t length = next() % 40;
        // The prefixes carry random text past the first checks into the serial and item parsing,
        // which purely random characters would seldom reach.
        std::string prefixes[] = {"", "test 0x", "cal 0x1 {", "qtest 0x1c03c892 {", "ID "};
        line = prefixes[next() % 5];
        for (size_t k = 0; k < length; ++k) line.push_back(alphabet[next() % alphabet.size()]);
        // Each line gets its own session that is already identified, so a random \"ID \" line that
        // fails cannot affect the lines after it.
        Session session;
        session.station = f.session.station;
        session.peer = "p";
        std::string reply = ReplyText(HandleLine(line, &session, f.context));
        // 503 is not accepted, so the default pools have to outlast whatever these 3000 lines
        // allocate.
        EXPECT_TRUE(reply == "200" || reply == "400" || reply == "401" || reply.rfind("200 0x", 0) == 0) << line;
        EXPECT_EQ(reply.find_first_of("\r\n"), std::string::npos);
    }
}

}  // namespace
