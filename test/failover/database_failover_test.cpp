// Two test servers, each in a network namespace of its own, on a replicated PostgreSQL of three
// members (test/postgres/failover_cluster.sh: etcd, Patroni and PostgreSQL per member, each in
// a namespace of its own), 64 stations asking for serial numbers and reporting each one, through
// five faults of the database, one after the other on one cluster. After each: no value given to
// two stations, every value and report answered 200 on the new primary and on every member,
// every request answered within the station's time limit, and the time from the fault to the
// first 200 after it (printed, with the allocations during the fault, as a table).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/server/server_link.h"
#include "test/postgres/postgres_cluster.h"
#include "test/support/temp_folder.h"
#include "test/testserver/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using testserver_process::ServerProcess;
using testserver_process::Station;
using testserver_process::Workdir;

const std::string kScript = std::string(STATION_SOURCE_DIR) + "/test/postgres/failover_cluster.sh";
// The station waits this long for a reply before it gives the server up.
constexpr std::chrono::milliseconds kStationLimit{kDefaultServerTimeoutMs};
constexpr int kStations = 64;
constexpr uint16_t kServerPort = 5001;  // in each server's own namespace

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The cluster of the test's own, removed with the object (and by the script's watchdog when the
// test is killed).
class Cluster {
public:
    Cluster() {
        std::string out;
        if (!Script("start " + folder_.Path() + " " + std::to_string(getpid()), &out)) {
            error_ = out;
            return;
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        started_ = info_.count("URL") == 1;
        if (!started_) error_ = out;
    }
    ~Cluster() { Script("remove " + folder_.Path(), nullptr); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    // URL, NET, M1..M3 and S1, S2 (addresses), M1_NS .. S2_NS (namespaces).
    std::string Info(const std::string& name) const {
        auto it = info_.find(name);
        return it == info_.end() ? "" : it->second;
    }
    std::string Address(const std::string& member) const {
        std::string upper = member;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return Info(upper);
    }
    // One command of the script on this cluster; its output (and errors) in *out.
    bool Script(const std::string& arguments, std::string* out) const {
        std::string ignored;
        return postgres_test::Capture("bash '" + kScript + "' " + arguments + " 2>&1", out ? out : &ignored);
    }
    bool Do(const std::string& command, const std::string& arguments = "", std::string* out = nullptr) const {
        return Script(command + " " + folder_.Path() + " " + arguments, out);
    }
    // The leader once the cluster is whole again (a leader, two standbys streaming, one of them
    // synchronous); "" when it is not within the limit.
    std::string WaitWhole(int seconds) const {
        std::string leader;
        return Do("wait", std::to_string(seconds), &leader) ? leader : "";
    }
    std::string Role(const std::string& role) const {
        std::string out;
        Do("role", "'" + role + "'", &out);
        return out.substr(0, out.find('\n'));
    }
    // The serial numbers (kind "serial") or report serials a member holds.
    std::set<uint64_t> Values(const std::string& member, bool reports) const {
        std::string out;
        std::set<uint64_t> values;
        const char* sql = reports ? "\"SELECT serial FROM reports WHERE kind = 'test'\""
                                  : "\"SELECT value FROM allocations WHERE kind = 'serial'\"";
        if (!Do("sql", member + " " + sql, &out)) return values;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) values.insert(static_cast<uint64_t>(std::strtoll(line.c_str(), nullptr, 10)));
        return values;
    }
    // What Patroni did on each member lately, from its log (for a failure's message).
    std::string PatroniSays() const {
        std::string out;
        postgres_test::Capture("for m in " + folder_.Path() +
                                   "/m?; do grep -H -E 'promot|demot|acquir|Lock owner|following|DCS is not|fail' "
                                   "$m/patroni.log | grep -v 'no action' | tail -n 25; done",
                               &out);
        return out;
    }
    std::vector<std::string> Prefix(const std::string& server, const std::string& log) const {
        // The server's errors into its log, itself inside its namespace.
        return {"/bin/sh", "-c", "log=$1; ns=$2; shift 2; exec ip netns exec \"$ns\" \"$@\" 2>>\"$log\"",
                "sh",      log,  Info(server + "_NS")};
    }

private:
    support::TempFolder folder_{"failover"};
    std::map<std::string, std::string> info_;
    bool started_ = false;
    std::string error_;
};

// What one station was told.
struct Reply {
    int server;   // 0 or 1
    bool serial;  // a serial number asked for, else a report of one
    uint64_t value;
    Clock::time_point sent, answered;
    std::string line;  // "" when none came within the station's limit
};

// 64 stations, half on each server, each asking for a serial number and reporting it, again
// and again, until stopped; every reply recorded.
class Stations {
public:
    Stations(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
    ~Stations() { Stop(); }
    void Start() {
        stop_ = false;
        for (int s = 0; s < kStations; ++s) threads_.emplace_back([this, s] { Run(s); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    // Waits until `done` holds of the replies (checked at each new one), at most `limit`.
    bool WaitFor(const std::function<bool(const std::vector<Reply>&)>& done, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(replies_); });
    }
    std::vector<Reply> Replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

private:
    // A station told 500 goes on with its next unit a little later, as a line does: the
    // stations do not spin on a database that is away (and starve the cluster's own programs
    // of the machine's cores).
    void Pause() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load(); });
    }
    void Record(Reply reply) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back(std::move(reply));
        }
        changed_.notify_all();
    }
    void Run(int s) {
        int server = s % 2;
        const int limit = static_cast<int>(kStationLimit.count());
        while (!stop_) {
            Station station(addresses_[static_cast<size_t>(server)], kServerPort, limit);
            if (!station.Identify()) continue;
            while (!stop_) {
                Reply asked{server, true, 0, Clock::now(), {}, station.Ask("serial")};
                asked.answered = Clock::now();
                asked.value = Station::Value(asked.line);
                bool given = asked.value != 0;
                bool gone = asked.line.empty();
                Record(asked);
                if (gone) break;
                if (!given) {
                    Pause();
                    continue;
                }
                char line[96];
                std::snprintf(line, sizeof line, "test 0x%llx {Failover;Gain:1.5}",
                              static_cast<unsigned long long>(asked.value));
                Reply report{server, false, asked.value, Clock::now(), {}, station.Ask(line)};
                report.answered = Clock::now();
                gone = report.line.empty();
                if (report.line != "200") Pause();
                Record(report);
                if (gone) break;
            }
        }
    }
    std::vector<std::string> addresses_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reply> replies_;
};

// A 200 of each server for a request sent after `since`.
bool BothServedSince(const std::vector<Reply>& replies, Clock::time_point since) {
    bool served[2] = {false, false};
    for (const Reply& r : replies)
        if (r.serial && r.value != 0 && r.sent > since) served[r.server] = true;
    return served[0] && served[1];
}

size_t Given(const std::vector<Reply>& replies) {
    return static_cast<size_t>(
        std::count_if(replies.begin(), replies.end(), [](const Reply& r) { return r.serial && r.value != 0; }));
}

struct Row {
    std::string fault;
    size_t during = 0, failed = 0, duplicates = 0, lost = 0, unanswered = 0;
    double recovered = -1, slowest = 0;
};

class DatabaseFailover : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        cluster_ = new Cluster();
        if (!cluster_->Started() || cluster_->WaitWhole(180).empty()) return;
        workdir_ = new Workdir();
        for (int s = 0; s < 2; ++s) {
            std::string name = s == 0 ? "S1" : "S2";
            std::string log = (workdir_->path / (name + ".log")).string();
            servers_[s] = new ServerProcess(
                *workdir_,
                {"--db", cluster_->Info("URL"), "--listen", cluster_->Info(name) + ":" + std::to_string(kServerPort),
                 "--max-connections-per-address", std::to_string(kStations)},
                cluster_->Prefix(name, log));
        }
    }
    static void TearDownTestSuite() {
        std::printf("\n%-34s %10s %6s %10s %15s %10s %12s %12s\n", "fault", "allocated", "500s", "duplicates",
                    "lost acks", "unanswered", "recovered s", "slowest s");
        for (const Row& r : rows_)
            std::printf("%-34s %10zu %6zu %10zu %15zu %10zu %12.1f %12.1f\n", r.fault.c_str(), r.during, r.failed,
                        r.duplicates, r.lost, r.unanswered, r.recovered, r.slowest);
        for (int s = 0; s < 2; ++s) {
            delete servers_[s];
            servers_[s] = nullptr;
        }
        if (workdir_) {
            for (const char* name : {"S1.log", "S2.log"}) {
                std::ifstream in(workdir_->path / name);
                std::printf("-- server %s, the database lost and found again:\n", name);
                for (std::string line; std::getline(in, line);)
                    if (line.find("lost the database") != std::string::npos ||
                        line.find(" is back: ") != std::string::npos)
                        std::printf("  %s\n", line.c_str());
            }
        }
        delete workdir_;
        workdir_ = nullptr;
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces and a bridge need root";
        ASSERT_TRUE(cluster_->Started()) << cluster_->Error();
        ASSERT_TRUE(servers_[0] && servers_[0]->Running() && servers_[1] && servers_[1]->Running());
    }

    // The stations run through the fault: once they hold 200 values it is inflicted; once both
    // servers have answered 200 after it, it is healed; once the cluster is whole again and the
    // stations hold 200 more values, they stop and what they were told is checked against every
    // member's database.
    void Exercise(const std::string& name, const std::function<void(const std::string& leader)>& inflict,
                  const std::function<void()>& heal) {
        std::string leader = cluster_->WaitWhole(120);
        ASSERT_FALSE(leader.empty()) << "the cluster is not whole before the fault";
        size_t logged[2] = {Log(0).size(), Log(1).size()};
        Stations stations({cluster_->Info("S1"), cluster_->Info("S2")});
        stations.Start();
        ASSERT_TRUE(
            stations.WaitFor([](const std::vector<Reply>& r) { return Given(r) >= 200; }, std::chrono::seconds(60)));
        // From when the fault holds (the script that makes it has returned).
        inflict(leader);
        Clock::time_point fault = Clock::now();
        bool served = stations.WaitFor([&](const std::vector<Reply>& r) { return BothServedSince(r, fault); },
                                       std::chrono::seconds(120));
        heal();
        std::string after = cluster_->WaitWhole(180);
        Clock::time_point whole = Clock::now();
        size_t before = Given(stations.Replies());
        stations.WaitFor([&](const std::vector<Reply>& r) { return Given(r) >= before + 200; },
                         std::chrono::seconds(60));
        stations.Stop();
        if (!served) {
            std::string list;
            cluster_->Do("list", "", &list);
            ADD_FAILURE() << "a server gave no value within 120 s of the fault; the cluster now: " << list
                          << "\nPatroni:\n"
                          << cluster_->PatroniSays();
        }
        ASSERT_FALSE(after.empty()) << "the cluster did not become whole again";

        Row row;
        row.fault = name;
        std::vector<Reply> replies = stations.Replies();
        std::set<uint64_t> given, reported;
        Clock::time_point first = Clock::time_point::max();
        for (const Reply& r : replies) {
            Clock::duration took = r.answered - r.sent;
            row.slowest = std::max(row.slowest, Seconds(took));
            if (r.line.empty() || took >= kStationLimit) ++row.unanswered;
            if (!r.serial) {
                if (r.line == "200") reported.insert(r.value);
                continue;
            }
            if (r.line == "500" && r.sent >= fault && r.sent <= whole) ++row.failed;
            if (r.value == 0) continue;
            if (!given.insert(r.value).second || !everGiven_.insert(r.value).second) ++row.duplicates;
            if (r.sent >= fault && r.answered <= whole) ++row.during;
            if (r.sent > fault) first = std::min(first, r.answered);
        }
        row.recovered = first == Clock::time_point::max() ? -1 : Seconds(first - fault);
        // Every value and report answered 200 is on the new primary, and each member holds just
        // what it holds (replay on the standbys may trail a moment: looked at again until then).
        std::set<uint64_t> onLeader = cluster_->Values(after, false), reportsOnLeader = cluster_->Values(after, true);
        for (uint64_t v : given) row.lost += onLeader.count(v) == 0;
        for (uint64_t v : reported) row.lost += reportsOnLeader.count(v) == 0;
        std::string lsn;
        ASSERT_TRUE(cluster_->Do("sql", after + " 'SELECT pg_current_wal_lsn()'", &lsn)) << lsn;
        for (const char* member : {"m1", "m2", "m3"}) {
            if (member == after) continue;
            std::string replayed;
            for (int look = 0; look < 2000 && replayed != "t"; ++look)
                cluster_->Do("sql", std::string(member) + " \"SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'\"",
                             &replayed);
            EXPECT_EQ(replayed, "t") << member << " does not replay what the primary " << after << " wrote";
            EXPECT_TRUE(cluster_->Values(member, false) == onLeader &&
                        cluster_->Values(member, true) == reportsOnLeader)
                << member << " does not hold what the primary " << after << " holds";
        }
        // A server that lost the primary says so, and which member it found again.
        if (after != leader)
            for (int s = 0; s < 2; ++s) {
                std::string log = Log(s).substr(logged[s]);
                EXPECT_NE(log.find("lost the database"), std::string::npos) << "server " << s + 1;
                EXPECT_NE(log.find("connected to " + cluster_->Address(after) + ":5432 after "), std::string::npos)
                    << "server " << s + 1 << " does not say it found the new primary " << after;
            }
        rows_.push_back(row);
        EXPECT_EQ(row.duplicates, 0u) << "values given to two stations";
        EXPECT_EQ(row.lost, 0u) << "values or reports answered 200 that the new primary does not hold";
        EXPECT_EQ(row.unanswered, 0u) << "requests not answered within " << kStationLimit.count() << " ms";
        EXPECT_GT(row.during, 0u);
    }

    static std::string Log(int server) {
        std::ifstream in(workdir_->path / (server == 0 ? "S1.log" : "S2.log"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static Cluster* cluster_;
    static Workdir* workdir_;
    static ServerProcess* servers_[2];
    static std::vector<Row> rows_;
    static std::set<uint64_t> everGiven_;
};

Cluster* DatabaseFailover::cluster_ = nullptr;
Workdir* DatabaseFailover::workdir_ = nullptr;
ServerProcess* DatabaseFailover::servers_[2] = {nullptr, nullptr};
std::vector<Row> DatabaseFailover::rows_;
std::set<uint64_t> DatabaseFailover::everGiven_;

// Patroni starts the crashed PostgreSQL again on its own host, still the leader.
TEST_F(DatabaseFailover, KillNineOfThePrimarysPostgres) {
    Exercise(
        "kill -9 of the primary's PostgreSQL",
        [](const std::string& leader) { EXPECT_TRUE(cluster_->Do("kill-postgres", leader)); }, [] {});
}

// The primary loses the other members and the second server; the first still reaches it. Its
// commits wait for a synchronous standby it cannot reach, so it acknowledges nothing; its
// Patroni, without etcd, demotes it; a standby is promoted.
TEST_F(DatabaseFailover, AsymmetricPartitionOfThePrimary) {
    std::string cut;
    Exercise(
        "asymmetric partition of the primary",
        [&](const std::string& leader) {
            cut = leader;
            std::string peers = cluster_->Info("S2");
            for (const char* m : {"m1", "m2", "m3"})
                if (m != leader) peers += " " + cluster_->Address(m);
            EXPECT_TRUE(cluster_->Do("cut", leader + " " + peers));
        },
        [&] { EXPECT_TRUE(cluster_->Do("heal", cut)); });
}

TEST_F(DatabaseFailover, EtcdsLeaderKilled) {
    std::string killed;
    Exercise(
        "etcd's leader killed",
        [&](const std::string&) {
            ASSERT_TRUE(cluster_->Do("etcd-leader", "", &killed));
            EXPECT_TRUE(cluster_->Do("kill-etcd", killed));
        },
        [&] { EXPECT_TRUE(cluster_->Do("start-etcd", killed)); });
}

TEST_F(DatabaseFailover, PatroniSwitchover) {
    Exercise(
        "patronictl switchover",
        [](const std::string&) {
            std::string out;
            EXPECT_TRUE(cluster_->Do("switchover", "", &out)) << out;
        },
        [] {});
}

// The primary's commits wait until Patroni names the other standby synchronous.
TEST_F(DatabaseFailover, SynchronousStandbyCutOff) {
    std::string cut;
    Exercise(
        "synchronous standby cut off",
        [&](const std::string&) {
            cut = cluster_->Role("Sync Standby");
            ASSERT_FALSE(cut.empty());
            std::string peers = cluster_->Info("NET") + ".1 " + cluster_->Info("S1") + " " + cluster_->Info("S2");
            for (const char* m : {"m1", "m2", "m3"})
                if (m != cut) peers += " " + cluster_->Address(m);
            EXPECT_TRUE(cluster_->Do("cut", cut + " " + peers));
        },
        [&] { EXPECT_TRUE(cluster_->Do("heal", cut)); });
}

}  // namespace
