// Allocation throughput and latency of the test server with 1, 8 and 64 stations asking for
// serial numbers at once over loopback, each request committed to disk before its reply.
// SERVER_LOAD_DB=postgresql://... puts the store on that database and adds runs of 64 and
// 256 stations spread over 2 and 4 servers sharing it; the default is an SQLite file.
// bench/shared_database_load.sh runs both stores beside PostgreSQL's own update rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testserver/pools.h"
#include "testserver/server.h"

namespace {

constexpr int kRequestsPerRound = 4096;   // spread over the stations of a round

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request, one reply line; false when the exchange broke.
bool Exchange(int fd, const std::string& line, std::string* reply) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    reply->clear();
    char buffer[256];
    while (reply->find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        reply->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The database the servers share: SERVER_LOAD_DB, or an SQLite file in dir.
std::string Database(const std::filesystem::path& dir) {
    const char* url = std::getenv("SERVER_LOAD_DB");
    return url && *url ? url : (dir / "db").string();
}

// One server on a thread of its own, with a store connection of its own.
struct Instance {
    std::unique_ptr<testserver::Store> store;
    std::unique_ptr<testserver::Server> server;
    std::thread serving;
};

void Allocations(benchmark::State& state) {
    const int stations = static_cast<int>(state.range(0));
    const int servers = static_cast<int>(state.range(1));
    std::string pattern = (std::filesystem::temp_directory_path() / "server-load-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(pattern.data());
    std::string error;
    testserver::Stations list;
    testserver::Stations::Parse("ZORedoD4 A1B2C3D4\n", "bench", &list, &error);
    std::vector<Instance> instances(servers);
    for (Instance& instance : instances) {
        testserver::Pools pools;
        instance.store = testserver::OpenStore(Database(dir), "", &error);
        if (!instance.store || !testserver::AgreePools(instance.store.get(), {}, &pools, &error)) break;
        testserver::ServerOptions options;
        options.port = 0;
        testserver::ProtocolContext context{instance.store.get(), &list, pools, [](const std::string&) {},
                                            [] { return int64_t{0}; }};
        instance.server = testserver::Server::Open(options, context, &error);
        if (!instance.server) break;
        instance.serving = std::thread([server = instance.server.get()] { server->Run(); });
    }
    if (!instances.back().serving.joinable()) {
        state.SkipWithError(error.c_str());
        for (Instance& instance : instances)
            if (instance.serving.joinable()) {
                instance.server->Stop();
                instance.serving.join();
            }
        return;
    }

    std::vector<int> fds;
    std::string reply;
    for (int s = 0; s < stations; ++s) {
        int fd = ConnectLoopback(instances[s % servers].server->Port());
        if (fd < 0 || !Exchange(fd, "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n", &reply) || reply != "200\r\n") {
            state.SkipWithError("a station could not identify");
            break;
        }
        fds.push_back(fd);
    }
    std::vector<double> latencies;
    int64_t done = 0;
    const int each = kRequestsPerRound / stations;
    for (auto _ : state) {
        if (static_cast<int>(fds.size()) != stations) break;
        std::vector<std::vector<double>> perStation(stations);
        std::vector<std::thread> threads;
        for (int s = 0; s < stations; ++s) {
            threads.emplace_back([&, s] {
                std::string answer;
                perStation[s].reserve(each);
                for (int i = 0; i < each; ++i) {
                    auto start = std::chrono::steady_clock::now();
                    if (!Exchange(fds[s], "serial\r\n", &answer) || answer.rfind("200 0x", 0) != 0) return;
                    perStation[s].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (const auto& l : perStation) {
            latencies.insert(latencies.end(), l.begin(), l.end());
            done += static_cast<int64_t>(l.size());
        }
    }
    for (int fd : fds) close(fd);
    for (Instance& instance : instances) {
        instance.server->Stop();
        instance.serving.join();
    }
    instances.clear();
    std::filesystem::remove_all(dir);

    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.SetItemsProcessed(done);
    state.counters["allocations_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// {stations, servers}; several servers share a database only on PostgreSQL.
void Shapes(benchmark::internal::Benchmark* b) {
    for (int stations : {1, 8, 64, 256}) b->Args({stations, 1});
    const char* url = std::getenv("SERVER_LOAD_DB");
    if (!url || !*url) return;
    for (int stations : {64, 256})
        for (int servers : {2, 4}) b->Args({stations, servers});
}

BENCHMARK(Allocations)->Apply(Shapes)->ArgNames({"stations", "servers"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
