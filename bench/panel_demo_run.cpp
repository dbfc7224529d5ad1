// A whole calibration run on the emulated bench (time scale 200) three ways, interleaved in
// each iteration: `station run` alone as a child, the same run started by the panel with
// nobody watching, and with two browsers' live streams open. Each run gets a new unit. The
// figures are the wall times and their ratios: what the panel, and its watchers, add.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "host/demo.h"
#include "host/emulated_bench.h"
#include "host/panel.h"
#include "test/web/sse_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTimeout = std::chrono::seconds(300);
const host::Preset kCalibration = host::DefaultPresets()[0];

double Seconds(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

void DemoRun(benchmark::State& state) {
    host::EmulatedBench bench;
    host::EmulatedBench::Options o;
    o.binDir = STATION_BIN_DIR;
    std::string error;
    if (!bench.Start(o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::PanelOptions options = host::BenchPanelOptions(&bench, "pro");
    host::Panel panel(options);
    if (!panel.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int port = std::stoi(panel.Url().substr(panel.Url().rfind(':') + 1));

    auto plain = [&]() -> double {
        host::ChildProcess child;
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%X", kCalibration.flags);
        auto begin = Clock::now();
        child.Start(bench.BinDir() + "/station",
                    {"run", "--suite", "2", "--flags", flags, "--module", bench.BinDir() + "/libzoredod4.so",
                     "--results", bench.Dir() + "/results"},
                    bench.Dir() + "/plain.log", &error);
        while (child.ReadLine(kRunTimeout)) {
        }
        int status = child.Wait();
        double wall = Seconds(begin);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
    };
    auto viaPanel = [&](int watchers) -> double {
        std::vector<std::unique_ptr<SseReader>> browsers;
        for (int k = 0; k < watchers; ++k) {
            browsers.push_back(std::make_unique<SseReader>("127.0.0.1", port, "/api/events"));
            browsers.back()->WaitOpen(std::chrono::seconds(10));
        }
        size_t idleBefore = 0;
        if (watchers) {
            for (auto& e : browsers[0]->Events()) idleBefore += e.first == "idle";
        }
        auto begin = Clock::now();
        if (panel.Supervisor().Start(kCalibration, &error) != host::RunSupervisor::StartResult::Started) return -1;
        panel.Supervisor().WaitIdle(kRunTimeout);
        double wall = Seconds(begin);
        // The watchers saw the whole run.
        for (auto& b : browsers) {
            if (!b->WaitCount("idle", idleBefore + 1, std::chrono::seconds(10))) return -1;
        }
        return wall;
    };

    double sums[3] = {}, walls[3];
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            int side = (k + n) % 3;   // each side takes each place in turn
            state.PauseTiming();
            if (!bench.StartUnit(host::DemoScenario("pro", false), &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            state.ResumeTiming();
            walls[side] = side == 0 ? plain() : viaPanel(side == 1 ? 0 : 2);
            if (walls[side] < 0) {
                state.SkipWithError("a run did not pass");
                return;
            }
            sums[side] += walls[side];
        }
        ++n;
    }
    state.counters["plain_s"] = sums[0] / n;
    state.counters["panel_s"] = sums[1] / n;
    state.counters["watched_s"] = sums[2] / n;
    state.counters["panel_per_plain"] = sums[1] / sums[0];
    state.counters["watched_per_unwatched"] = sums[2] / sums[1];
    panel.Stop();
    std::filesystem::path dir = bench.Dir();
    bench.Stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(DemoRun)->Unit(benchmark::kSecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
