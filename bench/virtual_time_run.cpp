// A whole M4 calibration run on the emulated bench (the station in this process, the emulator
// and the test server as its children), on virtual time and at 200 bench seconds per real
// second, interleaved: each iteration runs both on a fresh bench, in alternating order. On
// virtual time a run should take the CPU it needs and little more wall time than that: the
// figure is its wall time per CPU second of all its processes (median of the iterations), beside
// the same run's wall time at 200x. A run at 200x may fail on a loaded machine (a real delay
// counts 200 times over): such runs are counted, and their iteration has no ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "host/run/run_flags.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kCalibration = FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac;

double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Measured {
    double wall = -1;
    double cpu = 0;
};

// One calibration run on a fresh bench, its folder removed after; wall -1 when it did not pass.
Measured OneRun(double timeScale, std::string* error) {
    const std::filesystem::path home = std::filesystem::current_path();
    Measured m;
    double cpuBefore = CpuSeconds();
    auto begin = Clock::now();
    {
        host::EmulatedBench bench;
        host::EmulatedBench::Options options;
        options.binDir = STATION_BIN_DIR;
        options.timeScale = timeScale;
        if (bench.Start(options, error) && bench.StartUnit(host::DemoScenario("pro", false), error)) {
            host::RunOutcome outcome;
            std::string record;
            int code = bench.Run(2, kCalibration, false, &outcome, &record);
            if (code == 0) {
                m.wall = 0;
            } else {
                *error = std::string("a calibration run ") +
                         (timeScale == host::kVirtualTime ? "on virtual time" : "at 200x") + " did not pass:";
                for (const host::TestRecord& t : outcome.tests) {
                    if (t.status != Passed && t.status != Warning && t.status != Finding)
                        *error += " " + t.name + " (" + t.resultText + ")";
                }
            }
        }
        std::filesystem::path dir = bench.Dir();
        bench.Stop();  // the children are reaped here, so their CPU counts
        std::error_code ec;
        std::filesystem::current_path(home, ec);
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    if (m.wall == 0) m.wall = std::chrono::duration<double>(Clock::now() - begin).count();
    m.cpu = CpuSeconds() - cpuBefore;
    return m;
}

void CalibrationOnVirtualTime(benchmark::State& state) {
    std::vector<double> wallPerCpu, speedup;
    double virtualWall = 0, virtualCpu = 0, scaledWall = 0;
    int n = 0, scaledFailed = 0, scaledPassed = 0;
    std::string error;
    for (auto _ : state) {
        Measured onVirtual, atScale;
        for (int k = 0; k < 2; ++k) {
            bool virtualSide = (k + n) % 2 == 0;  // each side goes first in turn
            Measured m = OneRun(virtualSide ? host::kVirtualTime : 200.0, &error);
            if (m.wall < 0 && virtualSide) {
                state.SkipWithError(error.c_str());
                return;
            }
            (virtualSide ? onVirtual : atScale) = m;
        }
        wallPerCpu.push_back(onVirtual.wall / onVirtual.cpu);
        virtualWall += onVirtual.wall;
        virtualCpu += onVirtual.cpu;
        if (atScale.wall >= 0) {
            speedup.push_back(atScale.wall / onVirtual.wall);
            scaledWall += atScale.wall;
            ++scaledPassed;
        } else {
            ++scaledFailed;
        }
        ++n;
    }
    state.counters["virtual_wall_per_cpu_median"] = Median(wallPerCpu);
    state.counters["x200_wall_per_virtual_wall_median"] = Median(speedup);
    state.counters["virtual_wall_s"] = virtualWall / n;
    state.counters["virtual_cpu_s"] = virtualCpu / n;
    state.counters["x200_wall_s"] = scaledPassed ? scaledWall / scaledPassed : 0.0;
    state.counters["x200_failed_runs"] = scaledFailed;
}
BENCHMARK(CalibrationOnVirtualTime)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
