// A whole calibration run on the emulated bench three ways, interleaved in
// each iteration: `station run` alone as a child, the same run started by the panel with
// nobody watching, and with two browsers' live streams open. Each run gets a new unit. The
// figures are the mean wall times and the median of each iteration's ratios: what the panel,
// and its watchers, add.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "host/panel/panel.h"
#include "test/web/sse_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
// Passed to each ReadLine of the plain run and to WaitIdle of a panel run.
constexpr auto kRunTimeout = std::chrono::seconds(300);
const host::Preset kCalibration = host::DefaultPresets()[0];

double Seconds(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// The tests of the newest record that did not pass, for the message of a failed run.
std::string NotPassed(const std::string& resultsDir) {
    std::filesystem::path newest;
    // With an error code, a missing results folder yields an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(resultsDir, ec)) {
        // Picks the .json file with the latest modification time and ignores the other files.
        if (e.path().extension() == ".json" &&
            (newest.empty() || e.last_write_time() > std::filesystem::last_write_time(newest)))
            newest = e.path();
    }
    std::ifstream file(newest);
    // Exceptions are off, so an absent or malformed record becomes a discarded value, and the
    // function returns just the opening words.
    auto record = nlohmann::json::parse(file, nullptr, false);
    std::string text = "a run did not pass:";
    if (!record.is_object()) return text;
    for (const auto& t : record.value("tests", nlohmann::json::array())) {
        // A test without a status counts as not passed, since the default is an empty string.
        if (t.value("status", "") != "Passed")
            text += " " + t.value("name", "") + " (" + t.value("resultText", "") + ")";
    }
    return text;
}

void DemoRun(benchmark::State& state) {
    host::EmulatedBench bench;
    host::EmulatedBench::Options o;
    o.binDir = STATION_BIN_DIR;
    o.timeScale = static_cast<double>(state.range(0));
    std::string error;
    // Covers every return below. It is declared after the bench and before the panel, so on an
    // early return the panel is destroyed first, then this stops the bench and removes its folder,
    // and the bench object goes last. Removal takes an error code because a destructor must not
    // throw.
    struct Cleanup {
        host::EmulatedBench& bench;
        ~Cleanup() {
            std::filesystem::path dir = bench.Dir();
            bench.Stop();
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } cleanup{bench};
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
    // Reads the digits after the last colon: a URL ending in ":8080" gives 8080.
    int port = std::stoi(panel.Url().substr(panel.Url().rfind(':') + 1));

    auto plain = [&]() -> double {
        host::ChildProcess child;
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%X", kCalibration.flags);
        // Started before the child is, so the plain figure includes launching the process.
        auto begin = Clock::now();
        child.Start(bench.BinDir() + "/station",
                    {"run", "--suite", "2", "--flags", flags, "--module", bench.BinDir() + "/libzoredod4.so",
                     "--results", bench.Dir() + "/results"},
                    bench.Dir() + "/plain.log", &error);
        // Drains the child's output until ReadLine reports no more, and only then collects the
        // exit status.
        while (child.ReadLine(kRunTimeout)) {}
        int status = child.Wait();
        double wall = Seconds(begin);
        // A child killed by a signal or exiting nonzero gives -1, which the loop below takes as a
        // failed run.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
    };
    auto viaPanel = [&](int watchers) -> double {
        std::vector<std::unique_ptr<SseReader>> browsers;
        // The streams are open before the clock starts, so connecting is not part of the watched
        // time.
        for (int k = 0; k < watchers; ++k) {
            browsers.push_back(std::make_unique<SseReader>("127.0.0.1", port, "/api/events"));
            browsers.back()->WaitOpen(std::chrono::seconds(10));
        }
        // Idle events that arrived before the run must not pass for its end: with one already
        // seen, the check below waits for a second.
        size_t idleBefore = 0;
        if (watchers) {
            for (auto& e : browsers[0]->Events()) idleBefore += e.first == "idle";
        }
        auto begin = Clock::now();
        if (panel.Supervisor().Start(kCalibration, &error) != host::RunSupervisor::StartResult::Started) return -1;
        panel.Supervisor().WaitIdle(kRunTimeout);
        // Taken before the check on the browsers, so waiting for their last event does not
        // lengthen the result.
        double wall = Seconds(begin);
        // The watchers saw the whole run.
        for (auto& b : browsers) {
            if (!b->WaitCount("idle", idleBefore + 1, std::chrono::seconds(10))) return -1;
        }
        return wall;
    };

    // Indexed by side: 0 is the plain run, 1 the panel unwatched, 2 the panel with two watchers.
    double sums[3] = {}, walls[3];
    std::vector<double> panelRatios, watchedRatios;
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            // With n = 1 the order is 1, 2, 0. Results are stored by side, not by place, so the
            // ratios below don't depend on the order.
            int side = (k + n) % 3;  // each side takes each place in turn
            // Starting the unit is kept out of the benchmark's own time; the wall times are
            // measured separately, inside the lambdas.
            state.PauseTiming();
            if (!bench.StartUnit(host::DemoScenario("pro", false), &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            state.ResumeTiming();
            walls[side] = side == 0 ? plain() : viaPanel(side == 1 ? 0 : 2);
            if (walls[side] < 0) {
                static std::string message;
                message = NotPassed(bench.Dir() + "/results");
                state.SkipWithError(message.c_str());
                return;
            }
            sums[side] += walls[side];
        }
        // Ratios within one iteration compare runs made close together, so slow drift of the
        // machine largely cancels. The watched run is set against the unwatched panel, which
        // isolates the cost of the watchers.
        panelRatios.push_back(walls[1] / walls[0]);
        watchedRatios.push_back(walls[2] / walls[1]);
        ++n;
    }
    // Takes a copy, so sorting leaves the caller's order alone. For eight ratios it averages the
    // fourth and fifth.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["panel_per_plain_median"] = median(panelRatios);
    state.counters["watched_per_unwatched_median"] = median(watchedRatios);
    state.counters["plain_s"] = sums[0] / n;
    state.counters["panel_s"] = sums[1] / n;
    state.counters["watched_s"] = sums[2] / n;
    // The run count cancels, so this is also the ratio of the means: sums of 80 s and 84 s give
    // 1.05.
    state.counters["panel_per_plain"] = sums[1] / sums[0];
    state.counters["watched_per_unwatched"] = sums[2] / sums[1];
    panel.Stop();
}
// The bench on virtual time (0), as the demo runs it.
BENCHMARK(DemoRun)->Arg(0)->Unit(benchmark::kSecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
