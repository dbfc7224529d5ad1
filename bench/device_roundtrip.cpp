// Round trip of a two-operation batch to the emulator through the device library, over TCP
// loopback and over the USB socket, against a bare ping-pong of the same bytes on the same
// kind of socket. The ratio is the cost of the library, the framing and the device model.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cvm/cvm.h"
#include "sim/unit/device.h"
#include "sim/wire/server.h"
#include "src/device/register_batch.h"

namespace {

struct Bench {
    std::string dir;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<sim::Server> server;
    int32_t tcpHandle = 0;
    int32_t usbHandle = 0;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void FillBatch(RegisterOp* ops) {
    SetWriteOp(&ops[0], 20000, 2, UInt32, 12345);
    SetReadOp(&ops[1], 60000, 2, UInt32);
}

// The bytes the library puts on the wire for that batch, and what the unit answers.
const uint8_t kRequest[] = {0, 1, 0, 0, 0, 14, 0, 76, 1, 0x4E, 0x20, 2, 0, 0, 0x30, 0x39, 0, 0xEA, 0x60, 2};
const uint8_t kReply[] = {0, 1, 0, 0, 0, 6, 0, 76, 0x40, 0xE0, 0, 0};

bool ReadAll(int fd, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// A peer that answers every request frame with the canned reply, nothing else.
void PingPongServer(int listener) {
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One receive per request when it arrives whole, as the emulator reads.
    uint8_t buffer[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
        if (n <= 0) break;
        have += size_t(n);
        while (have >= 6 && have >= 6u + ((buffer[4] << 8) | buffer[5])) {
            size_t length = 6u + ((buffer[4] << 8) | buffer[5]);
            if (send(fd, kReply, sizeof kReply, MSG_NOSIGNAL) != ssize_t(sizeof kReply)) {
                close(fd);
                return;
            }
            std::memmove(buffer, buffer + length, have - length);
            have -= length;
        }
    }
    close(fd);
}

// Starts a ping-pong peer and returns the client's end.
int PingPongTcp() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) return -1;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread(PingPongServer, listener).detach();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

int PingPongUnix(const std::string& path) {
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    unlink(path.c_str());  // the benchmark runs its function more than once
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) return -1;
    std::thread(PingPongServer, listener).detach();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

void RoundTrip(benchmark::State& state, int32_t handle) {
    if (handle <= 0) {
        state.SkipWithError("the emulator could not be opened");
        return;
    }
    RegisterOp ops[2];
    FillBatch(ops);
    for (auto _ : state) {
        int32_t code = RunRegisterBatch(handle, 2, ops);
        if (code != 0) {
            state.SkipWithError(("batch failed: " + std::to_string(code)).c_str());
            return;
        }
        benchmark::DoNotOptimize(ops[1].asU32[0]);
    }
}

void PingPong(benchmark::State& state, int fd) {
    if (fd < 0) {
        state.SkipWithError("no ping-pong peer");
        return;
    }
    uint8_t reply[sizeof kReply];
    for (auto _ : state) {
        if (send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != ssize_t(sizeof kRequest) ||
            !ReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("ping-pong peer gone");
            return;
        }
    }
    close(fd);
}

void BM_EmulatorTcp(benchmark::State& state) { RoundTrip(state, TheBench().tcpHandle); }
void BM_EmulatorUsb(benchmark::State& state) { RoundTrip(state, TheBench().usbHandle); }
void BM_PingPongTcp(benchmark::State& state) { PingPong(state, PingPongTcp()); }
void BM_PingPongUsb(benchmark::State& state) { PingPong(state, PingPongUnix(TheBench().dir + "/pingpong")); }

BENCHMARK(BM_EmulatorTcp)->UseRealTime();
BENCHMARK(BM_PingPongTcp)->UseRealTime();
BENCHMARK(BM_EmulatorUsb)->UseRealTime();
BENCHMARK(BM_PingPongUsb)->UseRealTime();

// Prints as usual and keeps each run's time per iteration for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median of the repetitions when there are some: the machine may be busy.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = run.GetAdjustedRealTime();
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
                times[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

bool StartEmulator(Bench& bench) {
    char pattern[] = "/tmp/bench-roundtrip-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    bench.dir = pattern;
    std::string error;
    bench.device = sim::Device::Build(sim::DefaultScenario(sim::Model::M4, false), sim::FlashKeys{}, nullptr, &error);
    if (!bench.device) return false;
    bench.server = std::make_unique<sim::Server>(*bench.device);
    if (bench.server->ListenTcp("127.0.0.1", 0, &error) != 0 || bench.server->JoinUsbBus(bench.dir, &error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    bench.server->Start();
    setenv("CVM_USB_BUS", bench.dir.c_str(), 1);
    setenv("CVM_TCP_PORT", std::to_string(bench.server->TcpPort()).c_str(), 1);
    CVM_OpenS("CVM_dtANY", "CVM_ctTCP", "127.0.0.1", &bench.tcpHandle);
    CVM_OpenS("CVM_dtANY", "CVM_ctUSB", bench.device->BusName().c_str(), &bench.usbHandle);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions unless asked otherwise, so the ratio compares medians.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    bool given = false;
    for (char* a : args) given = given || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) args.insert(args.begin() + 1, repetitions.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    Bench& bench = TheBench();
    if (!StartEmulator(bench)) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* way : {"Tcp", "Usb"}) {
        auto emulator = reporter.times.find(std::string("BM_Emulator") + way);
        auto bare = reporter.times.find(std::string("BM_PingPong") + way);
        if (emulator != reporter.times.end() && bare != reporter.times.end() && bare->second > 0) {
            std::printf("%s: emulator %.0f ns, bare ping-pong %.0f ns, ratio %.2f (target <= 1.5)\n", way,
                        emulator->second, bare->second, emulator->second / bare->second);
        }
    }
    CVM_Close(bench.tcpHandle);
    CVM_Close(bench.usbHandle);
    bench.server->Stop();
    // Before the end of main: features may keep registries of their own that die at exit.
    bench.server.reset();
    bench.device.reset();
    std::error_code ec;
    std::filesystem::remove_all(bench.dir, ec);
    return 0;
}
