// A shift of the demo on a small machine: `station demo --shift N --fixtures K` as a child,
// on the first `cores` processors this benchmark may use (0: all of them, unpinned), on the
// bench's virtual time. The figure is the shift's wall time per its processes' processor time
// shared over those cores (its children's, the test server's, the emulators' and the runs',
// once reaped): 1.0 keeps every core busy the whole shift, the goal is at most 1.2 on two cores.
// The pinned and the unpinned shift take turns within each iteration.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/common/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ChildCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first `count` processors of this process's set, as taskset's list; all of them for 0.
std::string CoreList(int count, int* taken) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::string list;
    *taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && (count == 0 || *taken < count); ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        ++*taken;
    }
    return list;
}

struct Shift {
    double wall = 0;
    double cpu = 0;
    int cores = 0;
};

// One shift; false with a message when it could not run or a unit failed.
bool RunShift(int units, int fixtures, int cores, Shift* out, std::string* error) {
    std::string list = CoreList(cores, &out->cores);
    if (cores > 0 && out->cores < cores) {
        *error = "fewer processors than " + std::to_string(cores) + " to pin the shift to";
        return false;
    }
    host::ChildProcess demo;
    std::vector<std::string> arguments = {"-c",
                                          list,
                                          std::string(STATION_BIN_DIR) + "/station",
                                          "demo",
                                          "--shift",
                                          std::to_string(units),
                                          "--fixtures",
                                          std::to_string(fixtures)};
    double cpuBefore = ChildCpu();
    auto begin = Clock::now();
    if (!demo.Start("/usr/bin/taskset", arguments, "/dev/null", error)) return false;
    while (demo.PipeOpen()) demo.ReadLine(std::chrono::hours(1));
    int status = demo.Wait();
    out->wall = std::chrono::duration<double>(Clock::now() - begin).count();
    out->cpu = ChildCpu() - cpuBefore;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the shift did not pass (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

void ShiftDemo(benchmark::State& state) {
    const int units = static_cast<int>(state.range(0));
    const int fixtures = static_cast<int>(state.range(1));
    const int cores = static_cast<int>(state.range(2));
    double pinnedWall = 0, pinnedCpu = 0, freeWall = 0, freeCpu = 0;
    int pinnedCores = 0, freeCores = 0, n = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            bool pinned = (side + n) % 2 == 0;  // each side takes each place in turn
            Shift shift;
            std::string error;
            if (!RunShift(units, fixtures, pinned ? cores : 0, &shift, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            (pinned ? pinnedWall : freeWall) += shift.wall;
            (pinned ? pinnedCpu : freeCpu) += shift.cpu;
            (pinned ? pinnedCores : freeCores) = shift.cores;
        }
        ++n;
    }
    state.counters["pinned_wall_s"] = pinnedWall / n;
    state.counters["pinned_cpu_s"] = pinnedCpu / n;
    state.counters["pinned_wall_per_cpu_share"] = pinnedWall / (pinnedCpu / pinnedCores);
    state.counters["unpinned_cores"] = freeCores;
    state.counters["unpinned_wall_s"] = freeWall / n;
    state.counters["unpinned_wall_per_cpu_share"] = freeWall / (freeCpu / freeCores);
}

}  // namespace

// units, fixtures, cores of the pinned side.
BENCHMARK(ShiftDemo)->Args({100, 4, 2})->Args({20, 2, 2})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
