// Several testserver processes on one PostgreSQL database: no value twice, none above the
// pool, every value answered 200 on the database's disk, across a killed server and a
// database that goes down hard; a line's SQLite file migrated in.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test/postgres/postgres_cluster.h"
#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/pools.h"
#include "testserver/store.h"

namespace {

using testserver_process::RunProgram;
using testserver_process::ServerProcess;
using testserver_process::Station;
using testserver_process::Workdir;

constexpr uint64_t kFirst = testserver::kSerialFloor + 1000;
constexpr uint64_t kLast = kFirst + 999;  // a pool the stations use up

// A server of the shared database with the stations' pool.
std::vector<std::string> SharedOptions(const postgres_test::Cluster& cluster) {
    return {"--db", cluster.Url(), "--serial-first", std::to_string(kFirst), "--serial-last", std::to_string(kLast)};
}

// What the stations were told, over all servers.
struct Outcome {
    std::mutex mutex;
    std::vector<uint64_t> given;  // every value of a 200 reply
    size_t failed = 0;            // 500 replies
    std::atomic<size_t> count{0};
    // Once the stations hold `holdAt` values, the held ones wait for the release (the others
    // go on), so some requests surely come after the fault.
    size_t holdAt = SIZE_MAX;
    std::atomic<bool> released{false};
};

// A station asking for serials until the pool is used up. When its server goes away it
// connects to the next one of the list.
void Ask(const std::vector<uint16_t>* ports, size_t start, bool held, Outcome* outcome) {
    size_t at = start;
    for (int connections = 0; connections < 50; ++connections) {
        Station station((*ports)[at % ports->size()]);
        ++at;
        if (!station.Identify()) continue;
        for (;;) {
            while (held && outcome->count.load() >= outcome->holdAt && !outcome->released.load())
                std::this_thread::yield();
            std::string reply = station.Ask("serial");
            if (reply == "503") return;
            if (reply.empty()) break;  // the server is gone
            std::lock_guard<std::mutex> lock(outcome->mutex);
            if (reply == "500") {
                ++outcome->failed;
            } else {
                outcome->given.push_back(Station::Value(reply));
                ++outcome->count;
            }
        }
    }
}

// Every value the stations were told is stored, no value twice, all inside the pool; the pool
// is used up, and each value of it not stored is a gap of a block a server reserved: one handed
// out in a round whose commit failed (answered 500), or one a killed server held (at most
// `crashed` values).
void ExpectNothingTwiceAndAllStored(Outcome& outcome, const std::string& url, size_t crashed = 0) {
    std::set<uint64_t> unique(outcome.given.begin(), outcome.given.end());
    EXPECT_EQ(unique.size(), outcome.given.size()) << "a value was handed out twice";
    ASSERT_FALSE(unique.empty());
    EXPECT_GE(*unique.begin(), kFirst);
    EXPECT_LE(*unique.rbegin(), kLast);
    std::string error;
    auto store = testserver::OpenStore(url, "", &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<testserver::Allocation> stored;
    ASSERT_TRUE(store->AllAllocations(&stored, &error)) << error;
    std::set<uint64_t> inDatabase;
    for (const auto& a : stored) {
        EXPECT_GE(a.value, kFirst);
        EXPECT_LE(a.value, kLast);
        inDatabase.insert(a.value);
    }
    for (uint64_t v : unique) EXPECT_TRUE(inDatabase.count(v)) << v << " was answered 200 but is not stored";
    std::vector<std::vector<std::optional<std::string>>> blocks;
    ASSERT_TRUE(store->Query("SELECT first, last FROM blocks WHERE kind = 'serial'", {}, &blocks, &error)) << error;
    size_t gaps = 0;
    for (uint64_t v = kFirst; v <= kLast; ++v) {
        if (inDatabase.count(v)) continue;
        ++gaps;
        bool reserved = false;
        for (const auto& b : blocks) reserved = reserved || (std::stoull(*b[0]) <= v && v <= std::stoull(*b[1]));
        EXPECT_TRUE(reserved) << v << " is neither stored nor in a block a server reserved";
    }
    EXPECT_LE(gaps, outcome.failed + crashed);
}

// The largest block a server reserves in the stations' pool: a 64th of what is left.
constexpr size_t kLargestBlockOfThePool = (kLast - kFirst + 1) / 64;

// Waits (on the stations' own progress, no clock) until they hold this many values.
void WaitFor(Outcome& outcome, size_t values) {
    while (outcome.count.load() < values) std::this_thread::yield();
}

// The faults that come amid the stations' requests, once they hold 150 values: the held stations
// are released right after it, so some of their requests surely come after the fault.
struct Fault {
    const char* name;
    // true: the database is stopped hard, the held stations are told it failed (500), then it
    // comes back; false: the first of the two servers is killed and the other goes on.
    bool stopDatabase;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class SharedDatabaseFault : public ::testing::TestWithParam<Fault> {};

TEST_P(SharedDatabaseFault, NoValueTwiceAndEveryAnsweredOneStored) {
    const Fault& fault = GetParam();
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    ServerProcess first(dir, SharedOptions(cluster)), second(dir, SharedOptions(cluster));
    ASSERT_TRUE(first.Running() && second.Running());
    std::vector<uint16_t> ports = {first.Port(), second.Port()};
    Outcome outcome;
    outcome.holdAt = 150;
    std::vector<std::thread> stations;
    for (size_t s = 0; s < 8; ++s) stations.emplace_back(Ask, &ports, s, s % 2 == 0, &outcome);
    WaitFor(outcome, 150);
    // Amid the requests of the stations not held.
    bool stopped = false;
    if (fault.stopDatabase) stopped = cluster.Stop("immediate");
    else first.Kill(SIGKILL);
    outcome.released = true;
    if (fault.stopDatabase) {
        // The held ones ask while the database is down, until one of them is told it failed.
        bool told = false;
        while (stopped && !told) {
            std::this_thread::yield();
            std::lock_guard<std::mutex> lock(outcome.mutex);
            told = outcome.failed > 0;
        }
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(cluster.Start());
    }
    for (std::thread& t : stations) t.join();
    if (fault.stopDatabase) { EXPECT_GT(outcome.failed, 0u); }
    ExpectNothingTwiceAndAllStored(outcome, cluster.Url(), fault.stopDatabase ? 0 : kLargestBlockOfThePool);
}

INSTANTIATE_TEST_SUITE_P(SharedDatabase, SharedDatabaseFault,
                         ::testing::Values(Fault{"AKilledServerWhileTheOtherGoesOn", false},
                                           Fault{"ADatabaseStoppedHardThatAnswers500ThenServesAgain", true}),
                         [](const ::testing::TestParamInfo<Fault>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(SharedDatabase, AServerWithOtherPoolsRefusesToStartAndSaysWhy) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    ServerProcess first(dir, SharedOptions(cluster));
    ASSERT_TRUE(first.Running());
    std::string output;
    const std::string p = testserver_process::kProgram;
    EXPECT_EQ(RunProgram({p, "--db", cluster.Url(), "--stations", dir.Stations(), "--listen", "127.0.0.1:0",
                          "--serial-first", std::to_string(kFirst)},
                         &output),
              2)
        << "a configuration to mend: its unit does not start it again";
    EXPECT_NE(output.find("the database keeps the serial pool 0x1C03CC7A..0x1C03D061, this server was started with "
                          "0x1C03CC7A..0x1C9C5F10"),
              std::string::npos)
        << output;
    ServerProcess plain(dir, {"--db", cluster.Url()});  // no pool options: the database's pools
    ASSERT_TRUE(plain.Running());
    Station station(plain.Port());
    ASSERT_TRUE(station.Identify());
    EXPECT_EQ(Station::Value(station.Ask("serial")), kFirst);
}

// A replicated database's location names every member; the store connects to all at once and
// keeps the one that takes the connection as asked (read-write: the primary). Here the first
// member takes the TCP connection and never answers, the second is the database.
TEST(SharedDatabase, ALocationOfSeveralHostsIsServedByTheMemberThatAnswers) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    uint16_t port = 0;
    int silent = loopback::Listen(&port);
    std::string url = "postgresql://postgres@/postgres?host=127.0.0.1," + cluster.Dir() +
                      "&port=" + std::to_string(port) + ",5432&target_session_attrs=read-write";
    std::string error;
    auto store = testserver::OpenStore(url, "", &error);
    ASSERT_NE(store, nullptr) << error;
    uint64_t value = 0;
    EXPECT_EQ(store->Allocate(testserver::AllocationKind::Serial, {kFirst, kLast}, "line-1", "peer", 0, &value),
              testserver::StoreResult::Ok)
        << store->LastError();
    EXPECT_EQ(value, kFirst);
    ::close(silent);
}

// The replies of a round go out once its commit is done: when the commit fails, what the round
// stored answers 500, a line refused for its shape still answers 400, and nothing stays stored.
TEST(SharedDatabase, ARoundWhoseCommitFailsAnswers500ForWhatItWouldHaveStored) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    ServerProcess server(dir, {"--db", cluster.Url()});
    ASSERT_TRUE(server.Running());
    std::string out;
    // The database refuses a report of serial 7, but only when its transaction commits.
    ASSERT_TRUE(
        cluster.Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS \\$\\$ BEGIN RAISE "
                    "EXCEPTION 'refused at commit'; END \\$\\$; CREATE CONSTRAINT TRIGGER refuse AFTER INSERT "
                    "ON reports DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.serial = 7) EXECUTE "
                    "FUNCTION refuse()",
                    &out))
        << out;
    Station station(server.Port());
    ASSERT_TRUE(station.Identify());
    // One send: the three lines are one round.
    ASSERT_TRUE(station.Send("serial\r\ntest 0x7 {x}\r\nnot a request\r\n"));
    EXPECT_EQ(station.Reply(), "500");
    EXPECT_EQ(station.Reply(), "500");
    EXPECT_EQ(station.Reply(), "400");
    ASSERT_TRUE(cluster.Sql("SELECT (SELECT COUNT(*) FROM allocations) + (SELECT COUNT(*) FROM reports)", &out));
    EXPECT_EQ(out, "0");
    EXPECT_EQ(Station::Value(station.Ask("serial")), testserver::kSerialFloor);  // never answered before
}

// A line's server on its own SQLite file hands out a few values and takes a report.
void RunLine(const Workdir& dir, const std::string& file, std::vector<std::string> pool, int values) {
    pool.insert(pool.begin(), {"--db", file});
    ServerProcess server(dir, pool);
    ASSERT_TRUE(server.Running());
    Station station(server.Port());
    ASSERT_TRUE(station.Identify());
    for (int i = 0; i < values; ++i) ASSERT_EQ(station.Ask("serial").substr(0, 3), "200");
    ASSERT_EQ(station.Ask("mac").substr(0, 3), "200");
    ASSERT_EQ(station.Ask("test 0x1c03c892 {Line " + file.substr(file.size() - 1) + ";Gain:nan}"), "200");
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SharedDatabase, MigrationCopiesALineOnceAndRefusesOverlapsListingEach) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    const std::string a = (dir.path / "line-a").string(), b = (dir.path / "line-b").string(),
                      c = (dir.path / "line-c").string();
    RunLine(dir, a, {}, 3);
    RunLine(dir, b, {}, 2);  // the same default pools as line a
    RunLine(dir, c, {"--serial-first", std::to_string(kFirst), "--mac-first", "0x902E87100000"}, 2);
    const std::string p = testserver_process::kProgram;
    std::string output;
    ASSERT_EQ(RunProgram({p, "migrate", "--from", a, "--to", cluster.Url()}, &output), 0) << output;
    EXPECT_NE(output.find("copied 4 values and 1 reports"), std::string::npos) << output;
    ASSERT_EQ(RunProgram({p, "migrate", "--from", a, "--to", cluster.Url()}, &output), 0) << output;
    EXPECT_NE(output.find("nothing to copy: the target holds all 4 values and 1 reports already"), std::string::npos)
        << output;

    EXPECT_EQ(RunProgram({p, "migrate", "--from", b, "--to", cluster.Url()}, &output), 1);
    EXPECT_EQ(Count(output, "overlap: "), 3u) << output;  // both serials and the MAC
    EXPECT_NE(output.find("overlap: serial 470010003 (0x1C03C893) handed to line-1 at 127.0.0.1:"), std::string::npos)
        << output;
    EXPECT_NE(output.find("3 values overlap; nothing copied"), std::string::npos) << output;

    ASSERT_EQ(RunProgram({p, "migrate", "--from", c, "--to", cluster.Url()}, &output), 0) << output;
    EXPECT_NE(output.find("copied 3 values and 1 reports"), std::string::npos) << output;

    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM allocations", &count)) << count;
    EXPECT_EQ(count, "7");
    ASSERT_EQ(RunProgram({p, "report", "--db", cluster.Url(), "--serial", "0x1c03c892"}, &output), 0) << output;
    EXPECT_EQ(Count(output, "test for serial 470010002"), 2u) << output;
    EXPECT_NE(output.find("   2  Gain = nan\n"), std::string::npos) << output;
    // Servers on the database go on above everything migrated in.
    ServerProcess server(dir, {"--db", cluster.Url()});
    ASSERT_TRUE(server.Running());
    Station station(server.Port());
    ASSERT_TRUE(station.Identify());
    EXPECT_EQ(Station::Value(station.Ask("serial")), kFirst + 2);
}

// A file of reports only (no value handed out to hold copies apart), migrated twice at once:
// the copies take turns, and the second finds every report there already.
TEST(SharedDatabase, TwoMigrationsOfOneFileAtOnceCopyEachReportOnce) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    const std::string file = (dir.path / "reports-only").string();
    constexpr int kReports = 300;
    {
        std::string error;
        auto store = testserver::OpenStore(file, "", &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(store->BeginBatch());
        for (int i = 0; i < kReports; ++i) {
            testserver::Report r{0,
                                 "test",
                                 testserver::kSerialFloor + static_cast<uint64_t>(i % 7),
                                 "line-1",
                                 "p",
                                 i,
                                 {testserver::ReportItem{"Gain:" + std::to_string(i), true, "Gain", i * 1.0}}};
            ASSERT_EQ(store->SaveReport(&r), testserver::StoreResult::Ok) << store->LastError();
        }
        ASSERT_TRUE(store->CommitBatch());
    }
    const std::string p = testserver_process::kProgram;
    std::string outputs[2];
    int codes[2] = {-1, -1};
    std::vector<std::thread> copies;
    for (int k = 0; k < 2; ++k)
        copies.emplace_back([&, k] {
            codes[k] = RunProgram({p, "migrate", "--from", file, "--to", cluster.Url()}, &outputs[k]);
        });
    for (std::thread& t : copies) t.join();
    EXPECT_EQ(codes[0], 0) << outputs[0];
    EXPECT_EQ(codes[1], 0) << outputs[1];
    const std::string copied = "copied 0 values and " + std::to_string(kReports) + " reports";
    EXPECT_EQ(Count(outputs[0] + outputs[1], copied), 1u) << outputs[0] << outputs[1];
    EXPECT_EQ(Count(outputs[0] + outputs[1], "nothing to copy"), 1u) << outputs[0] << outputs[1];
    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM reports", &count)) << count;
    EXPECT_EQ(count, std::to_string(kReports));
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM report_items", &count)) << count;
    EXPECT_EQ(count, std::to_string(kReports));
}

// A line's values copied in while a server holds a block they lie in: the server never hands
// them out. Its round that would hand out the first of them is answered 500 (the primary key);
// the next value is above every block and every value copied in.
TEST(SharedDatabase, ValuesMigratedIntoAServersBlockAreNeverHandedOutByIt) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    ServerProcess server(dir, SharedOptions(cluster));
    ASSERT_TRUE(server.Running());
    Station station(server.Port());
    ASSERT_TRUE(station.Identify());
    EXPECT_EQ(Station::Value(station.Ask("serial")), kFirst);
    const std::string line = (dir.path / "line").string();
    RunLine(dir, line, {"--serial-first", std::to_string(kFirst + 1)}, 3);  // kFirst + 1 .. kFirst + 3
    std::string output;
    ASSERT_EQ(RunProgram({testserver_process::kProgram, "migrate", "--from", line, "--to", cluster.Url()}, &output), 0)
        << output;
    EXPECT_EQ(station.Ask("serial"), "500");
    const uint64_t next = Station::Value(station.Ask("serial"));
    std::string last;
    ASSERT_TRUE(cluster.Sql("SELECT MAX(first) FROM blocks WHERE kind = 'serial'", &last)) << last;
    EXPECT_EQ(next, std::stoull(last)) << "the next value is the first of a new block";
    EXPECT_EQ(next, kFirst + kLargestBlockOfThePool) << "above the server's first block, a 64th of the pool";
    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM allocations WHERE kind = 'serial'", &count)) << count;
    EXPECT_EQ(count, "5");  // the server's two and the line's three
}

// Four servers on one database, sixteen stations asking for serial numbers and MACs in turn
// until both pools are used up: no value twice, every one stored, each station's values rising
// (a server hands out in order), both pools used up to their last value and nothing else stored:
// servers that stop give back what they did not hand out.
TEST(SharedDatabase, FourServersUseUpThePoolsWithNoValueTwiceAndNoGap) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    constexpr uint64_t kMacFirst = testserver::kMacFloor, kMacLast = kMacFirst + 799;
    std::vector<std::string> options = SharedOptions(cluster);
    options.insert(options.end(), {"--mac-first", std::to_string(kMacFirst), "--mac-last", std::to_string(kMacLast)});
    std::list<ServerProcess> servers;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        servers.emplace_back(dir, options);
        ASSERT_TRUE(servers.back().Running());
        ports.push_back(servers.back().Port());
    }
    std::mutex mutex;
    std::vector<uint64_t> serials, macs;
    std::atomic<bool> falling{false}, failed{false};
    std::vector<std::thread> stations;
    for (size_t s = 0; s < 16; ++s)
        stations.emplace_back([&, s] {
            Station station(ports[s % ports.size()]);
            if (!station.Identify()) return failed.store(true);
            uint64_t last[2] = {0, 0};
            bool done[2] = {false, false};
            for (int k = int(s % 2); !(done[0] && done[1]); k ^= 1) {
                if (done[k]) continue;
                std::string reply = station.Ask(k == 0 ? "serial" : "mac");
                if (reply == "503") {
                    done[k] = true;
                    continue;
                }
                if (reply.rfind("200 0x", 0) != 0) return failed.store(true);
                uint64_t value = Station::Value(reply);
                if (value <= last[k]) falling = true;
                last[k] = value;
                std::lock_guard<std::mutex> lock(mutex);
                (k == 0 ? serials : macs).push_back(value);
            }
        });
    for (std::thread& t : stations) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_FALSE(falling.load()) << "a station was handed a value below one it had";
    for (auto [values, first, last] : {std::tuple{&serials, kFirst, kLast}, std::tuple{&macs, kMacFirst, kMacLast}}) {
        std::set<uint64_t> unique(values->begin(), values->end());
        EXPECT_EQ(unique.size(), values->size()) << "a value was handed out twice";
        ASSERT_FALSE(unique.empty());
        EXPECT_EQ(*unique.begin(), first);
        EXPECT_EQ(*unique.rbegin(), last);
        EXPECT_EQ(unique.size(), last - first + 1) << "the pool was not used up to its last value";
    }
    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM allocations", &count)) << count;
    EXPECT_EQ(count, std::to_string(serials.size() + macs.size()));
    // Four servers took turns only at their reservations.
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) > 4 FROM blocks", &count)) << count;
    EXPECT_EQ(count, "t");
}

// `testserver raise` while servers hold blocks of values: what they held at or below the new
// floor is never handed out. The first round of a server whose block was closed is answered 500
// (the block closed fails its commit); every value answered after the raise is above the floor,
// and a block wholly above it goes on.
TEST(SharedDatabase, ARaisedFloorClosesTheBlocksTheServersHold) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    Workdir dir;
    ServerProcess first(dir, SharedOptions(cluster)), second(dir, SharedOptions(cluster));
    ASSERT_TRUE(first.Running() && second.Running());
    Station a(first.Port()), b(second.Port());
    ASSERT_TRUE(a.Identify() && b.Identify());
    EXPECT_EQ(Station::Value(a.Ask("serial")), kFirst);
    const uint64_t fromB = Station::Value(b.Ask("serial"));
    EXPECT_GT(fromB, kFirst + 1) << "the second server hands out above the first one's block";
    const uint64_t floor = kFirst + 3;  // inside the first server's block, below the second's
    std::string output;
    ASSERT_EQ(RunProgram({testserver_process::kProgram, "raise", "--db", cluster.Url(), "--serial-above",
                          std::to_string(floor)},
                         &output),
              0)
        << output;
    std::set<uint64_t> after[2];  // of the first server, of the second
    for (int k = 0; k < 2; ++k) {
        int refused = 0;
        for (int i = 0; i < 5; ++i) {
            std::string reply = (k == 0 ? a : b).Ask("serial");
            if (reply == "500") {
                ++refused;
                continue;
            }
            ASSERT_EQ(reply.substr(0, 6), "200 0x");
            after[k].insert(Station::Value(reply));
        }
        EXPECT_EQ(refused, k == 0 ? 1 : 0) << "only the closed block's server fails its first round";
    }
    ASSERT_EQ(after[0].size(), 4u);
    ASSERT_EQ(after[1].size(), 5u);
    EXPECT_EQ(*after[1].begin(), fromB + 1) << "the second server's block lies above the floor and goes on";
    EXPECT_GT(*after[0].begin(), *after[1].rbegin()) << "the first server went on above every block";
    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM allocations WHERE value > " + std::to_string(kFirst) +
                                " AND value <= " + std::to_string(floor),
                            &count))
        << count;
    EXPECT_EQ(count, "0");
}

}  // namespace
