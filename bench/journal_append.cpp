// The journal's append per test: one JSON line for the test that ended, written and made
// durable (fdatasync) before the next test starts. Floor: the same number of bytes written and
// synced to a plain file in the same folder, interleaved with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "host/records/journal.h"
#include "host/run/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

void JournalAppend(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    host::Journal journal;
    std::string error;
    if (!journal.Open(dir.string(), {"bench", "libzoredod4.so", "Calibration run", "", "", 0}, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::RunOutcome run;
    run.suite = 2;
    run.serialNumber = 470010002;
    for (int k = 0; k < 31; ++k) run.names.push_back("Test " + std::to_string(k));
    journal.RunStarted(run);
    host::TestRecord test;
    test.name = "Vs and Current";
    test.status = Passed;
    test.resultText = "Vs: 5.019V, Is: 0.180A";
    test.duration = 0.004;
    // The floor writes a line as long as the journal's.
    std::string line(200, 'x');
    line.back() = '\n';
    int plain = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    double journalSeconds = 0, floorSeconds = 0;
    int32_t index = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        if (::write(plain, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(plain) != 0)
            std::abort();
        floorSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        test.index = index++ % 31;
        begin = Clock::now();
        journal.TestStarted(run, test.index);
        journal.TestEnded(run, test);
        journalSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    if (!journal.Healthy(&error)) state.SkipWithError(error.c_str());
    double n = static_cast<double>(state.iterations());
    state.counters["append_us"] = 1e6 * journalSeconds / n;
    state.counters["floor_us"] = 1e6 * floorSeconds / n;
    state.counters["append_per_floor"] = floorSeconds > 0 ? journalSeconds / floorSeconds : 0;
    ::close(plain);
    std::filesystem::remove_all(dir);
}
BENCHMARK(JournalAppend)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
