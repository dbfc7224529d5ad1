// Serial allocations of the test server (its own program, SQLite store) from 1, 64 and 256
// stations at once over loopback, against its floor: a line server that answers the same lines
// from memory (bench/floor/line_server.cpp), driven by the same client in the same run, rounds
// of the two alternating. `server_over_floor` is the median rate of the server over that of the
// floor, with the range of the per-round ratios. With one station the floor that matters is
// SQLite's own rate of one commit per allocation, measured in the same run beside it
// (`server_over_sqlite`); with many, `disk_bound_over_floor` says how far the disk's commit
// time lets any server come. Every allocation the server answers is on disk before its reply.
// SERVER_LOAD_DB=postgresql://... puts the server's store on that database instead, and adds
// runs of 64 and 256 stations spread over 2 and 4 servers sharing it (bench/
// shared_database_load.sh runs it beside PostgreSQL's own update rate, measured by pgbench).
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

// A server program run as a child; its port from the "listening on ADDR:PORT" line it prints.
class Child {
public:
    bool Start(const std::string& program, std::vector<std::string> args) {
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
    // latency in `latencies` (microseconds); 0 when an exchange failed.
    double Round(int requests, std::vector<double>* latencies) {
        const size_t n = fds_.size();
        std::vector<Clock::time_point> sent(n);
        std::vector<std::string> input(n);
        int issued = 0, answered = 0;
        auto start = Clock::now();
        for (size_t s = 0; s < n && issued < requests; ++s, ++issued) {
            sent[s] = Clock::now();
            if (!Send(fds_[s])) return 0;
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
                    auto now = Clock::now();
                    latencies->push_back(std::chrono::duration<double, std::micro>(now - sent[s]).count());
                    ++answered;
                    if (issued < requests) {
                        ++issued;
                        sent[s] = now;
                        if (!Send(fds_[s])) return 0;
                    }
                }
            }
        }
        return requests / std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    static bool Send(int fd) { return send(fd, "serial\r\n", 8, MSG_NOSIGNAL) == 8; }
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
                                                              "--stations", (dir / "stations.txt").string()}))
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

BENCHMARK_MAIN();
