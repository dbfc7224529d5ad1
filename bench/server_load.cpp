// Serial allocations of the test server (its own program, SQLite store) from 1, 64 and 256
// stations at once over loopback, against its floor: a line server that answers the same lines
// from memory (bench/floor/line_server.cpp), driven by the same client in the same run, rounds
// of the two alternating. `server_over_floor` is the median rate of the server over that of the
// floor, with the range of the per-round ratios. With one station the floor that matters is
// SQLite's own rate of one commit per allocation, measured in the same run beside it
// (`server_over_sqlite`); with many, `disk_bound_over_floor` says how far the disk's commit
// time lets any server come. Every allocation the server answers is on disk before its reply.
// SERVER_LOAD_DB=postgresql://... puts the server's store on that database instead, and adds
// `Fleets`: 1, 8, 64 and 256 stations each asking for a serial number and a MAC in turn, of one
// server, of two and of four sharing the database, and of the floor, rounds of the four in
// turn; every value checked unique across all rounds and stored in the database (bench/
// shared_database_load.sh runs it pinned and unpinned beside pgbench's one-client rate).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "testserver/open_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kIdentify = "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n";
constexpr uint64_t kMacBit = uint64_t{1} << 63;

// A server program run as a child; its port from the "listening on ADDR:PORT" line it prints.
class Child {
public:
    // SERVER_LOAD_SERVER_CPUS: the servers (and the floor) run pinned to these cores.
    bool Start(std::string program, std::vector<std::string> args) {
        const char* cpus = std::getenv("SERVER_LOAD_SERVER_CPUS");
        if (cpus && *cpus) {
            args.insert(args.begin(), {"-c", cpus, program});
            program = "/usr/bin/taskset";
        }
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        while (text.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            char buffer[256];
            ssize_t n = poll(&p, 1, 20000) > 0 ? read(out[0], buffer, sizeof buffer) : -1;
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        close(out[0]);
        auto colon = text.rfind(':', text.find('\n'));
        if (text.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
        port_ = uint16_t(std::atoi(text.c_str() + colon + 1));
        return port_ != 0;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The stations' side: one connection each, identified once, driven from one epoll loop with
// one request in flight per station.
class Stations {
public:
    // Station s talks to ports[s % ports.size()].
    bool Open(const std::vector<uint16_t>& ports, int count) {
        poller_ = epoll_create1(EPOLL_CLOEXEC);
        for (int s = 0; s < count; ++s) {
            uint16_t port = ports[size_t(s) % ports.size()];
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds_.push_back(fd);
            if (!Blocking(fd, kIdentify, "200\r\n")) return false;
            epoll_event e{EPOLLIN, {.u32 = uint32_t(s)}};
            epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &e);
        }
        return true;
    }
    ~Stations() {
        for (int fd : fds_) close(fd);
        if (poller_ >= 0) close(poller_);
    }

    // `requests` allocations spread over the stations; their rate per second, each one's
    // latency in `latencies` (microseconds); 0 when an exchange failed. With `values`, each
    // station asks for a serial number and a MAC in turn, and the values come back there
    // (MACs with the top bit set, apart from the serials).
    double Round(int requests, std::vector<double>* latencies, std::vector<uint64_t>* values = nullptr) {
        const size_t n = fds_.size();
        std::vector<Clock::time_point> sent(n);
        std::vector<std::string> input(n);
        std::vector<bool> mac(n, false);
        int issued = 0, answered = 0;
        auto start = Clock::now();
        auto send = [&](size_t s) {
            if (values) mac[s] = !mac[s];
            return Send(fds_[s], mac[s]);
        };
        for (size_t s = 0; s < n && issued < requests; ++s, ++issued) {
            sent[s] = Clock::now();
            if (!send(s)) return 0;
        }
        epoll_event ready[512];
        char buffer[1024];
        while (answered < requests) {
            int k = epoll_wait(poller_, ready, 512, 10000);
            if (k <= 0) return 0;
            for (int i = 0; i < k; ++i) {
                uint32_t s = ready[i].data.u32;
                ssize_t got = recv(fds_[s], buffer, sizeof buffer, 0);
                if (got <= 0) return 0;
                input[s].append(buffer, size_t(got));
                for (size_t end; (end = input[s].find('\n')) != std::string::npos; input[s].erase(0, end + 1)) {
                    if (input[s].rfind("200 0x", 0) != 0) return 0;
                    if (values)
                        values->push_back(std::strtoull(input[s].c_str() + 6, nullptr, 16) | (mac[s] ? kMacBit : 0));
                    auto now = Clock::now();
                    latencies->push_back(std::chrono::duration<double, std::micro>(now - sent[s]).count());
                    ++answered;
                    if (issued < requests) {
                        ++issued;
                        sent[s] = now;
                        if (!send(s)) return 0;
                    }
                }
            }
        }
        return requests / std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    static bool Send(int fd, bool mac) {
        return mac ? send(fd, "mac\r\n", 5, MSG_NOSIGNAL) == 5 : send(fd, "serial\r\n", 8, MSG_NOSIGNAL) == 8;
    }
    static bool Blocking(int fd, const char* line, const char* expected) {
        size_t length = std::strlen(line);
        if (send(fd, line, length, MSG_NOSIGNAL) != ssize_t(length)) return false;
        std::string reply;
        char buffer[256];
        while (reply.find('\n') == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            reply.append(buffer, size_t(n));
        }
        return reply == expected;
    }

    int poller_ = -1;
    std::vector<int> fds_;
};

// SQLite's own rate of one committed allocation after another: the server's store in this
// process, on the same disk, with no network in between.
class SqliteFloor {
public:
    bool Open(const std::string& path) {
        std::string error;
        store_ = testserver::OpenStore(path, "", &error);
        return store_ != nullptr;
    }
    // Commits per second over `count` allocations; 0 on failure.
    double Round(int count) {
        const testserver::Pool pool{470010002, 480010000};
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            uint64_t value = 0;
            if (store_->Allocate(testserver::AllocationKind::Serial, pool, "bench", "127.0.0.1:1", 0, &value) !=
                testserver::StoreResult::Ok)
                return 0;
        }
        return count / std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    std::unique_ptr<testserver::Store> store_;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The server's database: SERVER_LOAD_DB, or an SQLite file in dir.
std::string Database(const fs::path& dir) {
    const char* url = std::getenv("SERVER_LOAD_DB");
    return url && *url ? url : (dir / "server.db").string();
}

void Allocations(benchmark::State& state) {
    const int stations = int(state.range(0));
    const int servers = int(state.range(1));
    const int requests = stations == 1 ? 2000 : 20000;
    std::string pattern = (fs::temp_directory_path() / "server-load-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    std::ofstream(dir / "stations.txt") << "ZORedoD4 A1B2C3D4 bench\n";
    fs::permissions(dir / "stations.txt", fs::perms::owner_read | fs::perms::owner_write);
    {
        std::list<Child> children(servers);
        Child floor;
        Stations onServer, onFloor;
        SqliteFloor sqlite;
        std::vector<uint16_t> ports;
        for (Child& server : children) {
            if (!server.Start(STATION_BIN_DIR "/testserver", {"--db", Database(dir), "--listen", "127.0.0.1:0",
                                                              "--stations", (dir / "stations.txt").string(),
                                                              // every station of the run comes from loopback
                                                              "--max-connections-per-address", "1024"}))
                break;
            ports.push_back(server.Port());
        }
        if (int(ports.size()) != servers || !floor.Start(STATION_BIN_DIR "/line_floor_server", {}) ||
            !onServer.Open(ports, stations) || !onFloor.Open({floor.Port()}, stations) ||
            !sqlite.Open((dir / "floor.db").string())) {
            state.SkipWithError("the servers did not start");
            fs::remove_all(dir);
            return;
        }
        std::vector<double> serverRates, floorRates, sqliteRates, ratios, serverLatency, floorLatency;
        bool serverFirst = false;
        for (auto _ : state) {
            // Alternate which goes first, so neither always meets a warmer machine.
            serverFirst = !serverFirst;
            double s = 0, f = 0;
            for (int pass = 0; pass < 2; ++pass) {
                if ((pass == 0) == serverFirst) s = onServer.Round(requests, &serverLatency);
                else f = onFloor.Round(requests, &floorLatency);
            }
            double q = sqlite.Round(stations == 1 ? requests : 500);
            if (s <= 0 || f <= 0 || q <= 0) {
                state.SkipWithError("an exchange failed");
                break;
            }
            state.SetIterationTime(requests / s);
            serverRates.push_back(s);
            floorRates.push_back(f);
            ratios.push_back(s / f);
            sqliteRates.push_back(q);
        }
        if (!serverRates.empty()) {
            state.counters["server_per_s"] = Median(serverRates);
            state.counters["floor_per_s"] = Median(floorRates);
            state.counters["server_over_floor"] = Median(serverRates) / Median(floorRates);
            state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
            state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
            state.counters["p50_ms"] = Percentile(serverLatency, 0.50) / 1000;
            state.counters["p99_ms"] = Percentile(serverLatency, 0.99) / 1000;
            state.counters["floor_p99_ms"] = Percentile(floorLatency, 0.99) / 1000;
            // Each station waits for the commit that carries its line, so no server can go
            // faster than stations / (time of one commit): what the disk allows, over the floor.
            state.counters["sqlite_per_s"] = Median(sqliteRates);
            state.counters["server_over_sqlite"] = Median(serverRates) / Median(sqliteRates);
            state.counters["disk_bound_over_floor"] =
                std::min(1.0, stations * Median(sqliteRates) / Median(floorRates));
        }
    }
    fs::remove_all(dir);
}

// The servers' fleets on SERVER_LOAD_DB: one server, two and four sharing it, the stations
// spread over each fleet's servers, and the floor, rounds of the four in turn (each iteration
// starts with the next of them). Counters: each fleet's median rate; two_over_one and
// four_over_one at the same stations (with the range of the per-iteration ratios);
// one_over_floor, two_over_floor and four_over_floor; with SERVER_LOAD_PGBENCH (pgbench's
// one-client rate, measured beside it) one_over_pgbench. duplicates: values handed out twice
// over every round of every fleet; missing: values answered 200 the database does not hold.
void Fleets(benchmark::State& state) {
    const int stations = int(state.range(0));
    const int requests = stations == 1 ? 1000 : stations == 8 ? 5000 : 20000;
    const std::string url = std::getenv("SERVER_LOAD_DB");
    std::string pattern = (fs::temp_directory_path() / "server-fleets-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    std::ofstream(dir / "stations.txt") << "ZORedoD4 A1B2C3D4 bench\n";
    fs::permissions(dir / "stations.txt", fs::perms::owner_read | fs::perms::owner_write);
    {
        std::list<Child> servers(7);
        std::vector<uint16_t> ports;
        for (Child& server : servers) {
            if (!server.Start(STATION_BIN_DIR "/testserver",
                              {"--db", url, "--listen", "127.0.0.1:0", "--stations", (dir / "stations.txt").string(),
                               "--max-connections-per-address", "1024"}))
                break;
            ports.push_back(server.Port());
        }
        Child floor;
        Stations fleets[3], onFloor;
        const char* names[] = {"one", "two", "four", "floor"};
        if (ports.size() != 7 || !floor.Start(STATION_BIN_DIR "/line_floor_server", {}) ||
            !fleets[0].Open({ports[0]}, stations) || !fleets[1].Open({ports[1], ports[2]}, stations) ||
            !fleets[2].Open({ports[3], ports[4], ports[5], ports[6]}, stations) ||
            !onFloor.Open({floor.Port()}, stations)) {
            state.SkipWithError("the servers did not start");
            fs::remove_all(dir);
            return;
        }
        std::vector<double> rates[4], latency[4], twoOverOne, fourOverOne;
        std::vector<uint64_t> values;
        size_t turn = 0;
        for (auto _ : state) {
            double rate[4] = {};
            for (size_t i = 0; i < 4; ++i) {
                size_t f = (turn + i) % 4;
                rate[f] = f < 3 ? fleets[f].Round(requests, &latency[f], &values)
                                : onFloor.Round(requests, &latency[f], nullptr);
            }
            ++turn;
            if (*std::min_element(rate, rate + 4) <= 0) {
                state.SkipWithError("an exchange failed");
                break;
            }
            state.SetIterationTime(requests / rate[0]);
            for (size_t f = 0; f < 4; ++f) rates[f].push_back(rate[f]);
            twoOverOne.push_back(rate[1] / rate[0]);
            fourOverOne.push_back(rate[2] / rate[0]);
        }
        if (!rates[0].empty()) {
            for (size_t f = 0; f < 4; ++f) {
                state.counters[std::string(names[f]) + "_per_s"] = Median(rates[f]);
                state.counters[std::string(names[f]) + "_p99_ms"] = Percentile(latency[f], 0.99) / 1000;
            }
            state.counters["two_over_one"] = Median(rates[1]) / Median(rates[0]);
            state.counters["two_over_one_min"] = *std::min_element(twoOverOne.begin(), twoOverOne.end());
            state.counters["four_over_one"] = Median(rates[2]) / Median(rates[0]);
            state.counters["four_over_one_min"] = *std::min_element(fourOverOne.begin(), fourOverOne.end());
            for (size_t f = 0; f < 3; ++f)
                state.counters[std::string(names[f]) + "_over_floor"] = Median(rates[f]) / Median(rates[3]);
            if (const char* pgbench = std::getenv("SERVER_LOAD_PGBENCH"); pgbench && std::atof(pgbench) > 0)
                state.counters["one_over_pgbench"] = Median(rates[0]) / std::atof(pgbench);
            // Every value once, and every one in the database.
            std::vector<uint64_t> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            state.counters["values"] = double(sorted.size());
            state.counters["duplicates"] =
                double(sorted.size() - size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin()));
            std::string error;
            auto store = testserver::OpenStore(url, "", &error);
            std::vector<testserver::Allocation> among, held;
            for (uint64_t v : values)
                among.push_back({v & kMacBit ? testserver::AllocationKind::Mac : testserver::AllocationKind::Serial,
                                 v & ~kMacBit, "", "", 0});
            if (!store || !store->AllocationsAmong(among, &held, &error)) state.SkipWithError(error.c_str());
            else state.counters["missing"] = double(values.size() - held.size());
        }
    }
    fs::remove_all(dir);
}

}  // namespace

// {stations, servers}; several servers share a database only on PostgreSQL.
void Shapes(benchmark::internal::Benchmark* b) {
    for (int stations : {1, 64, 256}) b->Args({stations, 1});
    const char* url = std::getenv("SERVER_LOAD_DB");
    if (!url || !*url) return;
    for (int stations : {64, 256})
        for (int servers : {2, 4}) b->Args({stations, servers});
}

BENCHMARK(Allocations)
    ->Apply(Shapes)
    ->ArgNames({"stations", "servers"})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The fleets only on a shared database.
int main(int argc, char** argv) {
    const char* url = std::getenv("SERVER_LOAD_DB");
    if (url && *url)
        benchmark::RegisterBenchmark("Fleets", Fleets)
            ->ArgName("stations")
            ->Args({1})
            ->Args({8})
            ->Args({64})
            ->Args({256})
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
