/*
 * Runs the station server as a separate process on a database in a temporary folder, and checks
 * both what stations receive over TCP and what the database holds afterwards. Most tests start a
 * server, connect stations to its port and compare reply lines; others run the same program with
 * different arguments and compare its exit code and text. A test that looks at the database again
 * lets the first server's scope end, then starts another server or a command on the same folder. A
 * fresh database hands out serials from 0x1C03C892 upward, so an expected reply depends on how
 * many requests came before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/pools.h"
#include "testserver/protocol.h"
#include "testserver/raise.h"

namespace {

using testserver_process::ServerProcess;
using testserver_process::Station;
using testserver_process::Workdir;

TEST(TestServer, ManyStationsAtOnceNeverShareASerial) {
    Workdir dir;
    // Every station of the test connects from one address: room for all of them.
    ServerProcess server(dir, {"--max-connections-per-address", "32"});
    ASSERT_TRUE(server.Running());
    constexpr int kStations = 32, kEach = 200;
    // Sized before the threads start, and each thread appends only to its own got[s], so no lock
    // is needed. The outer vector must not grow while they run.
    std::vector<std::vector<uint64_t>> got(kStations);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
        threads.emplace_back([&, s] {
            Station station(server.Port());
            // A station that fails here leaves its list empty, and the size check after the join
            // reports it.
            if (!station.Identify()) return;
            for (int i = 0; i < kEach; ++i) got[s].push_back(Station::Value(station.Ask("serial")));
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& values : got) {
        EXPECT_EQ(values.size(), static_cast<size_t>(kEach));
        all.insert(values.begin(), values.end());
    }
    // The set drops duplicates, so 32 * 200 = 6400 members mean that no value came twice. Together
    // with the two checks below, which pin the lowest value to the floor and the highest to the
    // floor plus 6399, this also proves that no value was skipped.
    EXPECT_EQ(all.size(), static_cast<size_t>(kStations * kEach));
    EXPECT_EQ(*all.begin(), testserver::kSerialFloor);
    EXPECT_EQ(*all.rbegin(), testserver::kSerialFloor + kStations * kEach - 1);
}

// Uniqueness is demanded across the kill, but not an unbroken sequence: a value may have been
// recorded while the kill cut off its reply, and such a value is lost to both lists.
TEST(TestServer, AKilledServerHandsOutNothingTwiceAfterARestart) {
    Workdir dir;
    std::mutex mutex;
    std::condition_variable progressed;
    std::vector<uint64_t> serials, macs;
    auto allocate = [&](uint16_t port, size_t stopAfter) {
        Station station(port);
        if (!station.Identify()) return;
        for (size_t i = 0; i < stopAfter; ++i) {
            // Even rounds ask for a serial and odd rounds for a MAC address, so each station
            // starts with a serial and the serials never fall behind the MACs in number.
            bool mac = i % 2 == 1;
            uint64_t value = Station::Value(station.Ask(mac ? "mac" : "serial"));
            if (value == 0) return;  // the server is gone
            // Eight threads share the two lists. The lock also covers the sizes that the waiting
            // test thread reads in its predicate.
            std::lock_guard<std::mutex> lock(mutex);
            (mac ? macs : serials).push_back(value);
            progressed.notify_all();
        }
    };
    {
        ServerProcess server(dir);
        ASSERT_TRUE(server.Running());
        std::vector<std::thread> threads;
        // SIZE_MAX leaves these stations without a stopping point of their own: they go on until a
        // request yields 0, which the kill brings about.
        for (int s = 0; s < 8; ++s) threads.emplace_back(allocate, server.Port(), SIZE_MAX);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waiting for 600 recorded values makes sure that the kill falls into running traffic
            // and not before the first allocation. It also leaves at least 300 serials, so the
            // maximum taken later has elements to look at.
            progressed.wait(lock, [&] { return serials.size() + macs.size() >= 600; });
        }
        // The kill has to come before the joins, because the threads end only once their requests
        // fail.
        server.Kill(SIGKILL);  // in the middle of the stations' requests
        for (std::thread& t : threads) t.join();
    }
    // All threads are joined, so the lists can be read without the lock from here on.
    size_t before = serials.size();
    uint64_t highest = *std::max_element(serials.begin(), serials.end());
    {
        ServerProcess server(dir);
        ASSERT_TRUE(server.Running());
        std::vector<std::thread> threads;
        for (int s = 0; s < 8; ++s) threads.emplace_back(allocate, server.Port(), 40);
        for (std::thread& t : threads) t.join();
    }
    // Each of the 8 stations makes 40 requests, 20 of them for serials, so 160 new ones are due. A
    // smaller number means that a station was refused or cut off after the restart.
    EXPECT_EQ(serials.size(), before + 8 * 20);
    EXPECT_EQ(std::set<uint64_t>(serials.begin(), serials.end()).size(), serials.size());
    EXPECT_EQ(std::set<uint64_t>(macs.begin(), macs.end()).size(), macs.size());
    // Uniqueness alone would also hold if the new server filled gaps below the old values; this
    // shows that the sequence moved on past them.
    EXPECT_GT(*std::max_element(serials.begin(), serials.end()), highest);
    for (uint64_t mac : macs) EXPECT_GE(mac, testserver::kMacFloor);
}

// One identified station stays connected while others misbehave. Its serials at the start and the
// end bracket the test: 0x1C03C892 first, 0x1C03C893 for the endless station, then 0x1C03C894, so
// none of the bad input used up a number.
TEST(TestServer, BadInputLeavesTheOtherStationsServed) {
    Workdir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.Running());
    Station good(server.Port());
    ASSERT_TRUE(good.Identify());
    EXPECT_EQ(good.Ask("serial"), "200 0x1C03C892");

    {  // garbage before identification: refused, nothing handed out
        Station garbage(server.Port());
        std::string bytes;
        // 131 is odd, so every run of 256 bytes holds each byte value once, line feeds included.
        // The first line feed comes at i = 129 (129 * 131 + 7 = 16906, low byte 10), so the server
        // sees several lines; only the first answer is read.
        for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
        garbage.Send(bytes + "\n");
        EXPECT_EQ(garbage.Reply(), "401");
    }
    {  // an endless line is refused once; the station is heard again after its end
        Station endless(server.Port());
        ASSERT_TRUE(endless.Identify());
        std::string chunk(64 * 1024, 'x');
        // Sixteen chunks of 64 KiB make 1 MiB without a line end. The 400 has to arrive while the
        // line is still open, so the server cannot wait for its end before refusing.
        for (int i = 0; i < 16; ++i) endless.Send(chunk);
        EXPECT_EQ(endless.Reply(), "400");
        // Ends the refused line. The next reply must be the serial; a second 400 here would mean
        // that the tail was taken for a line of its own.
        endless.Send("\r\n");
        EXPECT_EQ(endless.Ask("serial"), "200 0x1C03C893");
        // The frame around the filler is 11 bytes, ten before it and one after, so this line is 11
        // bytes over kMaxLineBytes. The next one, with 14 bytes less filler, is 3 bytes under it
        // and is accepted.
        EXPECT_EQ(endless.Ask("test 0x1 {" + std::string(testserver::kMaxLineBytes, 'y') + "}"), "400");
        EXPECT_EQ(endless.Ask("test 0x1 {" + std::string(testserver::kMaxLineBytes - 14, 'y') + "}"), "200");
    }
    {  // half a line, then gone
        Station half(server.Port());
        ASSERT_TRUE(half.Identify());
        half.Send("ser");
    }
    for (int i = 0; i < 2000; ++i) {  // connections opened and dropped
        Station dropped(server.Port());
        ASSERT_TRUE(dropped.Connected());
        // Every third connection leaves an unfinished identification line behind, so the server
        // drops connections both with and without buffered input.
        if (i % 3 == 0) dropped.Send("ID ZORedoD4 0.65 CVTJ:000");
    }
    {  // a wrong password closes the connection after its 401
        Station wrong(server.Port());
        EXPECT_EQ(wrong.Ask("ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D5"), "401");
        // An empty reply stands for the closed connection here.
        EXPECT_EQ(wrong.Reply(), "");
    }
    EXPECT_EQ(good.Ask("serial"), "200 0x1C03C894");
    EXPECT_EQ(good.Ask("mac"), "200 0x902E87002001");
}

// The database is filled through a server whose scope ends before the report command runs, so the
// command has only the stored records to work from.
TEST(TestServer, TheReportCommandShowsAUnitsReports) {
    Workdir dir;
    {
        ServerProcess server(dir);
        ASSERT_TRUE(server.Running());
        Station station(server.Port());
        ASSERT_TRUE(station.Identify());
        ASSERT_EQ(station.Ask("serial"), "200 0x1C03C892");
        ASSERT_EQ(station.Ask("qtest 0x000000001c03c892 {Open Corvane Passed;Vmux Passed}"), "200");
        ASSERT_EQ(station.Ask("cal 0x000000001c03c892 {HS 10.0V PSlope:0.000315806;Meter Name: HP}"), "200");
        // No station was given this serial, yet its report is accepted. It serves twice below: it
        // must be absent from the other unit's output and appear under its own serial with the
        // note that it was not handed out.
        ASSERT_EQ(station.Ask("qtest 0x000000001c03c893 {Other}"), "200");
    }
    std::string output;
    ASSERT_EQ(testserver_process::RunProgram(
                  {testserver_process::kProgram, "report", "--db", dir.Db(), "--serial", "470010002"}, &output),
              0)
        << output;
    EXPECT_NE(output.find("serial 470010002 (0x000000001c03c892): handed to line-1"), std::string::npos) << output;
    EXPECT_NE(output.find("qtest for serial 470010002"), std::string::npos) << output;
    EXPECT_NE(output.find("   2  Vmux Passed\n"), std::string::npos) << output;
    // An item splits at its colon only when a number follows: this one becomes a name and a value,
    // while \"Meter Name: HP\" stays plain text. Items are numbered from 1 in the order they were
    // sent.
    EXPECT_NE(output.find("   1  HS 10.0V PSlope = 0.000315806\n"), std::string::npos) << output;
    EXPECT_NE(output.find("   2  Meter Name: HP\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Other"), std::string::npos) << output;

    ASSERT_EQ(testserver_process::RunProgram(
                  {testserver_process::kProgram, "report", "--db", dir.Db(), "--serial", "0x1c03c893"}, &output),
              0);
    EXPECT_NE(output.find("not handed out by this server"), std::string::npos) << output;
    EXPECT_NE(output.find("   1  Other\n"), std::string::npos) << output;

    // The same for scripts.
    ASSERT_EQ(
        testserver_process::RunProgram(
            {testserver_process::kProgram, "report", "--db", dir.Db(), "--serial", "470010002", "--json"}, &output),
        0)
        << output;
    // With exceptions switched off, bad JSON gives a discarded value that is no object, so the
    // next line fails with the output printed instead of throwing.
    auto json = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(json.is_object()) << output;
    EXPECT_EQ(json["serial"], 470010002u);
    ASSERT_EQ(json["handedOut"].size(), 1u);
    EXPECT_EQ(json["handedOut"][0]["station"], "line-1");
    ASSERT_EQ(json["reports"].size(), 2u) << output;
    EXPECT_EQ(json["reports"][0]["kind"], "qtest");
    // Comparing the whole object also proves that a text item carries no name or value key.
    EXPECT_EQ(json["reports"][0]["items"][1], nlohmann::json({{"text", "Vmux Passed"}}));
    EXPECT_EQ(json["reports"][1]["kind"], "cal");
    EXPECT_EQ(json["reports"][1]["items"][0]["name"], "HS 10.0V PSlope");
    EXPECT_DOUBLE_EQ(json["reports"][1]["items"][0]["value"].get<double>(), 0.000315806);
    EXPECT_EQ(json["reports"][1]["items"][1], nlohmann::json({{"text", "Meter Name: HP"}}));
}

// Exit code 2 stands for arguments or configuration that a new start cannot cure, 1 for a database
// that is not there or cannot be reached.
TEST(TestServer, RefusesToStartOnBadArguments) {
    Workdir dir;
    std::string output;
    const std::string p = testserver_process::kProgram;
    // A stations file it cannot use is configuration (2, its unit does not restart), named with
    // the line format; a database it cannot reach may come back (1, its unit retries).
    const std::string empty = (dir.path / "empty-stations").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program reads it. It holds only a comment, hence no station.
    std::ofstream(empty) << "# NAME PASSWORD [LABEL]\n";
    const struct {
        std::vector<std::string> arguments;
        int code;
        std::vector<std::string> says;
    } starts[] = {
        {{p, "--db", dir.Db(), "--stations", dir.Stations() + ".none"},
         2,
         {".none: cannot be read", "NAME PASSWORD [LABEL]"}},
        {{p, "--db", dir.Db(), "--stations", empty}, 2, {empty + ": names no station", "NAME PASSWORD [LABEL]"}},
        {{p, "--db", (dir.path / "no-such-folder" / "db").string(), "--stations", dir.Stations()},
         1,
         {"no-such-folder"}},
    };
    for (const auto& start : starts) {
        EXPECT_EQ(testserver_process::RunProgram(start.arguments, &output), start.code) << output;
        for (const std::string& text : start.says) EXPECT_NE(output.find(text), std::string::npos) << output;
    }
    EXPECT_EQ(testserver_process::RunProgram({p, "--db", dir.Db(), "--stations", dir.Stations(), "--listen", "nowhere"},
                                             &output),
              2);
    // The listen address is valid here, with port 0 for any free port, so the serial pool's first
    // value is the only thing left to refuse.
    EXPECT_EQ(testserver_process::RunProgram(
                  {p, "--db", dir.Db(), "--stations", dir.Stations(), "--listen", "127.0.0.1:0", "--serial-first", "1"},
                  &output),
              2);
    EXPECT_NE(output.find("serial pool"), std::string::npos) << output;
    EXPECT_EQ(testserver_process::RunProgram({p, "report", "--db", dir.Db() + ".none"}, &output), 1);
    // Usage errors exit 2, as the station's programs do; help is no error.
    const std::vector<std::vector<std::string>> usage = {
        {p, "--db", dir.Db(), "--stations", dir.Stations(), "--no-such-option"},
        {p, "--db"},
        {p, "report"},
        {p, "--db", dir.Db(), "--stations", dir.Stations(), "--idle-seconds", "soon"},
        {p, "--db", dir.Db(), "--stations", dir.Stations(), "--idle-seconds", "-1"},
    };
    for (const auto& args : usage) EXPECT_EQ(testserver_process::RunProgram(args, &output), 2) << args.back() << output;
    EXPECT_EQ(testserver_process::RunProgram({p, "--help"}, &output), 0);
    EXPECT_NE(output.find("--listen"), std::string::npos);
}

// A key=value string is libpq's: the server tries the database it names and makes no file of it.
TEST(TestServer, AConnectionStringNamesAPostgresDatabaseNeverAFile) {
    Workdir dir;
    const std::string p = testserver_process::kProgram;
    // The first location names a Unix socket folder, since libpq takes a host starting with a
    // slash as one; the second names a TCP port.
    for (const std::string location : {"host=/nonexistent dbname=x", "host=127.0.0.1 port=1 dbname=x"}) {
        std::string output;
        EXPECT_EQ(testserver_process::RunProgram({p, "--db", location, "--stations", dir.Stations()}, &output), 1);
        // The message puts dbname before host, the reverse of the argument, so a mere echo of the
        // argument would not match.
        EXPECT_NE(output.find("dbname=x host="), std::string::npos) << output;
        EXPECT_NE(output.find(": cannot connect to the PostgreSQL server: "), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(location)) << location;
        // Taken as a path, the first location has a slash after \"host=\", so a folder of that
        // name would be the trace of a mistaken file.
        EXPECT_FALSE(std::filesystem::exists("host=")) << location;
    }
}

// `testserver raise` after a restore: the floors given, the next values printed, never lower.
TEST(TestServer, RaiseHandsOutAboveTheHighestValuesTheRecordsHold) {
    Workdir dir;
    const std::string p = testserver_process::kProgram;
    std::string output;
    // The command must not create a database that is missing, so this runs before the store below
    // makes one.
    EXPECT_EQ(testserver_process::RunProgram({p, "raise", "--db", dir.Db()}, &output), 1);
    EXPECT_NE(output.find("no such database"), std::string::npos) << output;
    {
        std::string error;
        auto store = testserver::OpenStore(dir.Db(), "", &error);
        ASSERT_NE(store, nullptr) << error;
        // One serial is allocated directly through the store, which closes at the end of this
        // block, before the command opens the same database.
        uint64_t value = 0;
        ASSERT_EQ(
            store->Allocate(testserver::AllocationKind::Serial, testserver::Pools{}.serial, "line-1", "p", 1, &value),
            testserver::StoreResult::Ok);
    }
    EXPECT_EQ(
        testserver_process::RunProgram(
            {p, "raise", "--db", dir.Db(), "--serial-above", "470010100", "--mac-above", "90.2E.87.00.30.00"}, &output),
        0)
        << output;
    EXPECT_EQ(output, "next serial number 470010101\nnext MAC address 90.2E.87.00.30.01\n");
    // Both floors lie below what the first raise set, 470010050 against 470010100 for the serial,
    // so the next values stay as they were.
    EXPECT_EQ(
        testserver_process::RunProgram(
            {p, "raise", "--db", dir.Db(), "--serial-above", "470010050", "--mac-above", "0x902E87002001"}, &output),
        0);
    EXPECT_EQ(output, "next serial number 470010101\nnext MAC address 90.2E.87.00.30.01\n") << "never lowered";
    EXPECT_EQ(testserver_process::RunProgram({p, "raise", "--db", dir.Db(), "--mac-above", "90.2E"}, &output), 2);
    EXPECT_NE(output.find("not a MAC address: 90.2E"), std::string::npos) << output;
    // 490000000 lies beyond the serial pool's end, so no value would be left to hand out. The
    // command exits with 1, whereas the malformed address above counts as a usage error and exits
    // with 2.
    EXPECT_EQ(testserver_process::RunProgram({p, "raise", "--db", dir.Db(), "--serial-above", "490000000"}, &output),
              1);
    EXPECT_NE(output.find("holds no value above that floor"), std::string::npos) << output;
}

// The four accepted spellings are one number: 0x902E87002001 is 158529507827713 in decimal. The
// refused ones are an address with five groups, one with a digit outside hexadecimal, a number
// with 13 hexadecimal digits, which exceeds 48 bits, and empty text.
TEST(TestServer, MacAddressesAsTheRecordsWriteThemOrAsNumbers) {
    const struct {
        const char* text;
        bool ok;
        uint64_t mac;
    } cases[] = {{"90.2E.87.00.20.01", true, 0x902E87002001},
                 {"90:2e:87:00:20:01", true, 0x902E87002001},
                 {"0x902E87002001", true, 0x902E87002001},
                 {"158529507827713", true, 0x902E87002001},
                 {"90.2E.87.00.20", false, 0},
                 {"90.2E.87.00.20.0G", false, 0},
                 {"0x1902E87002001", false, 0},
                 {"", false, 0}};
    for (const auto& c : cases) {
        uint64_t mac = 0;
        EXPECT_EQ(testserver::ParseMac(c.text, &mac), c.ok) << c.text;
        // The output is compared only after success, so the test lays down nothing about its value
        // after a refusal.
        if (c.ok) { EXPECT_EQ(mac, c.mac) << c.text; }
    }
    EXPECT_EQ(testserver::MacText(0x902E87002001), "90.2E.87.00.20.01");
}

TEST(TestServer, ListensOnAHostName) {
    Workdir dir;
    // Port 0 lets the system choose, so the station has to ask the server object for the port
    // really in use.
    ServerProcess server(dir, {"--listen", "localhost:0"});
    ASSERT_TRUE(server.Running());
    Station station(server.Port());
    EXPECT_TRUE(station.Identify());
}

}  // namespace
