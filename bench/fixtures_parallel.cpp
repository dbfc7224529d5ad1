// Several fixtures running whole calibration runs at once on one station, against one fixture
// alone: each iteration runs fixture 1 alone and N fixtures together (each its own bench:
// unit, jig, meter, test server; each run its own `station run` child), in alternating order,
// each run on a new unit. The figure is the wall time of a run while N run, per the wall time
// of a run alone in the same iteration (median of the iterations' ratios, and of the means).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/demo/demo.h"
#include "host/demo/demo_fixtures.h"
#include "host/panel/panel.h"
#include "host/records/records_folder.h"
#include "host/records/today.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTimeout = std::chrono::seconds(300);

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void FixturesAtOnce(benchmark::State& state) {
    const int fixtures = static_cast<int>(state.range(0));
    host::FixtureBenches station;
    struct Cleanup {
        host::FixtureBenches& station;
        ~Cleanup() {
            std::filesystem::path dir = station.Dir();
            station.Stop();
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } cleanup{station};
    host::FixtureBenches::Options o;
    o.fixtures = fixtures;
    o.timeScale = static_cast<double>(state.range(1));
    o.binDir = STATION_BIN_DIR;
    host::PanelOptions options;
    std::string error;
    if (!station.Start(o, &error) || !station.MakePanel(&options, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::Panel panel(options);
    const host::Preset calibration = host::DefaultPresets()[0];

    // Runs fixtures [0, count) at once; each run's wall time, or an empty list when one did not
    // pass (`failed` then names its tests).
    std::string failed;
    auto runAtOnce = [&](int count) {
        std::vector<double> walls(count, -1);
        std::vector<std::thread> runs;
        for (int k = 0; k < count; ++k) {
            runs.emplace_back([&, k] {
                std::string why;
                auto begin = Clock::now();
                if (panel.Supervisor(k).Start(calibration, &why) != host::RunSupervisor::StartResult::Started) return;
                if (!panel.Supervisor(k).WaitIdle(kRunTimeout)) return;
                walls[k] = std::chrono::duration<double>(Clock::now() - begin).count();
            });
        }
        for (auto& t : runs) t.join();
        for (int k = 0; k < count; ++k) {
            std::string results = station.Dir() + "/fixture-" + std::to_string(k + 1) + "/results";
            auto day = host::ReadDay(results, std::time(nullptr));
            if (walls[k] >= 0 && !day.runs.empty() && day.runs[0].status == "passed") continue;
            failed = "fixture " + std::to_string(k + 1) + " of " + std::to_string(count) + ": a run did not pass:";
            nlohmann::json record;
            for (const auto& file : host::ReadRecords(results)) {
                if (!day.runs.empty() && file.name == day.runs[0].record) record = file.record;
            }
            for (const auto& t : record.value("tests", nlohmann::json::array())) {
                if (t.value("status", "") != "Passed")
                    failed += " " + t.value("name", "") + " (" + t.value("resultText", "") + ")";
            }
            return std::vector<double>{};
        }
        return walls;
    };
    auto newUnits = [&](int count) {
        for (int k = 0; k < count; ++k) {
            if (!station.Bench(k).StartUnit(host::DemoScenario("pro", false), &error)) return false;
        }
        return true;
    };

    // The processor time of the runs and the units they ran on (children, once reaped): what
    // several fixtures contend for on a small machine.
    auto childCpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    double cpuBefore = childCpu();
    int runCount = 0;
    std::vector<double> ratios;
    double aloneSum = 0, togetherSum = 0;
    int n = 0;
    for (auto _ : state) {
        double alone = 0, together = 0;
        for (int side = 0; side < 2; ++side) {
            bool many = (side + n) % 2 == 1;  // each side takes each place in turn
            int count = many ? fixtures : 1;
            state.PauseTiming();
            if (!newUnits(count)) {
                state.SkipWithError(error.c_str());
                return;
            }
            state.ResumeTiming();
            auto walls = runAtOnce(count);
            if (walls.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
            double mean = 0;
            for (double w : walls) mean += w / static_cast<double>(walls.size());
            (many ? together : alone) = mean;
            runCount += count;
        }
        ratios.push_back(together / alone);
        aloneSum += alone;
        togetherSum += together;
        ++n;
    }
    state.counters["alone_s"] = aloneSum / n;
    state.counters["together_s"] = togetherSum / n;
    state.counters["per_run_vs_alone_median"] = Median(ratios);
    state.counters["per_run_vs_alone"] = togetherSum / aloneSum;
    if (newUnits(fixtures)) state.counters["cpu_per_run_s"] = (childCpu() - cpuBefore) / runCount;
    panel.Stop();
}
// Two and four fixtures, bench time scale 200 as the demo runs.
// Each fixture's bench on virtual time (0), as the demo runs them.
BENCHMARK(FixturesAtOnce)->Args({2, 0})->Args({4, 0})->Unit(benchmark::kSecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
