// The event path of the operator panel: from a test's end in the runner (its event written on
// the run's pipe) through the panel's follower and event stream to the event read by a browser
// from the server. The child is a stand-in that forwards a FIFO onto its events descriptor, so
// the path crosses the same process boundary and pipe as a real run. Floor: one hop over a bare
// pipe between two threads and back, measured in the same iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/panel/panel.h"
#include "host/run/event_pipe.h"
#include "host/run/runner.h"
#include "test/web/sse_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// A byte to another thread over one pipe and back over another.
class PipePingPong {
public:
    PipePingPong() {
        if (::pipe(there_) != 0 || ::pipe(back_) != 0) std::abort();
        echo_ = std::thread([this] {
            char byte;
            while (::read(there_[0], &byte, 1) == 1 && byte) {
                if (::write(back_[1], &byte, 1) != 1) break;
            }
        });
    }
    ~PipePingPong() {
        char stop = 0;
        if (::write(there_[1], &stop, 1) != 1) std::abort();
        echo_.join();
        for (int fd : {there_[0], there_[1], back_[0], back_[1]}) ::close(fd);
    }
    double Seconds() {
        char byte = 1;
        auto begin = Clock::now();
        if (::write(there_[1], &byte, 1) != 1 || ::read(back_[0], &byte, 1) != 1) std::abort();
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

private:
    int there_[2], back_[2];
    std::thread echo_;
};

void EventPath(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("panel-event-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string fifo = (dir / "events").string();
    ::mkfifo(fifo.c_str(), 0600);
    std::string script = (dir / "child.sh").string();
    std::ofstream(script) << "#!/bin/sh\nexec cat " << fifo << " >&3\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    host::PanelOptions options;
    options.settings.presets = {{"Bench", 2, 0}};
    options.supervisor.stationProgram = script;
    options.supervisor.resultsDir = (dir / "results").string();
    options.supervisor.logPath = (dir / "log").string();
    host::Panel panel(options);
    std::string error;
    if (!panel.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int port = std::stoi(panel.Url().substr(panel.Url().rfind(':') + 1));
    SseReader browser("127.0.0.1", port, "/api/events");
    browser.WaitOpen(std::chrono::seconds(10));
    panel.Supervisor().Start(options.settings.presets[0], &error);
    int events = ::open(fifo.c_str(), O_WRONLY);
    host::EventPipe pipe(events);
    host::RunOutcome run;
    PipePingPong floor;

    host::TestRecord record;
    record.name = "Vs and Current";
    record.status = Passed;
    record.resultText = "Vs: 5.019V, Is: 0.180A";
    record.duration = 0.004;
    size_t sent = 0;
    double pathSeconds = 0, floorSeconds = 0;
    for (auto _ : state) {
        floorSeconds += floor.Seconds();
        record.index = static_cast<int32_t>(sent++);
        auto begin = Clock::now();
        pipe.TestEnded(run, record);
        if (!browser.WaitCount("test-end", sent, std::chrono::seconds(10))) {
            state.SkipWithError("the event did not arrive");
            break;
        }
        pathSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["path_us"] = 1e6 * pathSeconds / n;
    state.counters["floor_us"] = 1e6 * floorSeconds / n;
    state.counters["path_per_floor"] = floorSeconds > 0 ? pathSeconds / floorSeconds : 0;
    ::close(events);
    panel.Supervisor().WaitIdle(std::chrono::seconds(10));
    panel.Stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(EventPath)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
