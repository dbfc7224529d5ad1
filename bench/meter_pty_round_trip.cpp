// How quickly the bench meter answers through its pseudo-terminal, in real time: "*IDN?" from
// the station's side of the terminal (its termios port), the emulator's meter serving the other
// end from its own thread, until the whole reply is waiting. The station gives the meter 500 ms
// of bench time for that reply, which is 500 / scale ms of real time on an emulated bench:
// `late_at_200x` and `late_at_1000x` are the shares of exchanges that would miss that window
// at those scales (2.5 ms and 0.5 ms). Run it pinned and not, beside the load of the day.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "sim/meter/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

void IdentityRoundTrip(benchmark::State& state) {
    auto meter = std::make_shared<sim::BenchMeter>(sim::MeterOptions{}, sim::FixedVoltage(0.0), nullptr);
    sim::MeterOnPty pty(meter);
    std::string error;
    std::unique_ptr<platform::SerialPort> port;
    if (pty.Start("", true, &error) != 0 || platform::OpenTermiosPort(pty.PortPath(), &port) != 0 ||
        port->SetMeterLine() != 0 || port->SetNonBlockingReads() != 0) {
        state.SkipWithError(("no pseudo-terminal: " + error).c_str());
        return;
    }
    const std::string reply = sim::MeterOptions{}.identity + "\r\n";
    std::vector<double> micros;
    char buffer[256];
    for (auto _ : state) {
        auto start = Clock::now();
        size_t written = 0;
        port->Write("*IDN?\n", 6, &written);
        size_t got = 0;
        // The station looks once its wait is over; here we look as soon as the kernel says.
        while (got < reply.size()) {
            size_t waiting = 0;
            if (port->Waiting(&waiting) == 0 && waiting > 0) {
                size_t n = 0;
                port->Read(buffer, sizeof buffer, &n);
                got += n;
                continue;
            }
            if (Clock::now() - start > std::chrono::seconds(2)) break;
            std::this_thread::yield();
        }
        if (got < reply.size()) {
            state.SkipWithError("the meter did not answer");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    pty.Stop();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto share = [&](double limit) {
        return double(micros.end() - std::upper_bound(micros.begin(), micros.end(), limit)) / double(micros.size());
    };
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_us"] = micros.back();
    state.counters["late_at_200x"] = share(2500.0);
    state.counters["late_at_1000x"] = share(500.0);
}

}  // namespace

BENCHMARK(IdentityRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
