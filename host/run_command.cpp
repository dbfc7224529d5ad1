/*
 * Carries one run of a suite from loading the test module to the exit code. RunCommand first
 * refuses an unusable module or suite, then checks the station, and runs the tests only when no
 * check failed. Observers hear of each test through a fan-out: one prints for a person, the other
 * reports on a descriptor when one is given. The outcome that RunSuite fills then feeds the
 * summary, the record, the JUnit file and the closing event, and is handed to the caller last.
 */
#include "host/run_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/check_command.h"
#include "host/console_capture.h"
#include "host/module.h"
#include "host/results.h"
#include "host/event_pipe.h"
#include "host/run_flags.h"

namespace host {

std::string StationName(const std::string& given) {
    if (!given.empty()) return given;
    // One byte less than the zero-filled buffer is offered, so the name ends in a zero even when
    // it is cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

namespace {

// Prints each test's outcome; on a terminal also the running test's name and elapsed time on
// one line, rewritten in place by a ticker thread.
class ConsoleObserver : public RunObserver {
public:
    explicit ConsoleObserver(bool live) : live_(live && isatty(STDOUT_FILENO)) {
        // The ticker writes to the terminal itself: stdout is captured while a test runs.
        if (live_) terminal_ = dup(STDOUT_FILENO);
    }
    ~ConsoleObserver() override {
        // The ticker writes to terminal_, so it is joined before the descriptor is closed.
        StopTicker();
        if (terminal_ >= 0) close(terminal_);
    }

    void OnTestStart(int32_t index, const std::string& name) override {
        if (!live_) return;
        // Assigning to a std::thread that is still joinable ends the program, so an earlier ticker
        // is joined first. With none left, running_ can be set without the lock.
        StopTicker();
        running_ = true;
        ticker_ = std::thread([this, index, name] {
            auto begin = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(mutex_);
            while (running_) {
                double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                dprintf(terminal_, "\r%2d  %-26s %6.1f s ", index, name.c_str(), elapsed);
                // The wait gives up the mutex, which lets StopTicker change running_; the
                // predicate then ends the wait at once instead of after the full 100 ms.
                wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
            }
            dprintf(terminal_, "\r\033[K");
        });
    }

    void OnTestEnd(const TestRecord& r) override {
        StopTicker();
        // What the test printed, settled into lines, under a margin.
        std::string shown = SettledText(r.console);
        for (size_t at = 0; at < shown.size();) {
            size_t end = shown.find('\n', at);
            std::printf("      | %s\n", shown.substr(at, end - at).c_str());
            at = end + 1;
        }
        std::printf("%2d  %-26s %-8s %6.2f s  %s\n", r.index, r.name.c_str(), StatusName(r.status), r.duration,
                    r.resultText.c_str());
        std::fflush(stdout);
    }

private:
    void StopTicker() {
        {
            // Changed under the mutex, so the ticker cannot miss the wake-up between testing
            // running_ and starting to wait.
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
    }

    bool live_;
    int terminal_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread ticker_;
};

}  // namespace

int RunCommand(const RunOptions& options, RunOutcome* outcomeOut, std::string* recordPath) {
    Module module;
    std::string error;
    std::string path = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    if (!module.Load(path, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!module.Find(options.suite)) {
        std::fprintf(stderr, "station: the test module has no suite %d\n", options.suite);
        return kExitUsage;
    }
    RunOutcome outcome;
    // A reader of the events that goes away must not end the run: its record still counts.
    if (options.eventsFd >= 0) signal(SIGPIPE, SIG_IGN);
    EventPipeObserver events(options.eventsFd);
    // Set-up faults are found before the unit is touched, and are not the unit's failure.
    CheckReport checks = CheckStation(module, options.suite, options.runFlags,
                                      CheckTargets{options.resultsDir, options.junitPath});
    std::fputs(CheckLinesText(checks, false).c_str(), stdout);
    if (checks.Failed() > 0) {
        int code = ReportStationFault(module, options, checks, &outcome, recordPath);
        if (outcomeOut) *outcomeOut = std::move(outcome);
        return code;
    }
    std::printf("station checks: %zu passed\n", checks.lines.size());
    {
        // The end of this block destroys the observer, and with it the ticker and its descriptor,
        // before the summary is printed.
        ConsoleObserver console(options.liveProgress);
        ObserverFanOut observer;
        observer.Add(&console);
        if (options.eventsFd >= 0) observer.Add(&events);
        if (!RunSuite(module, options.suite, options.runFlags, &observer, &outcome, &error, options.captureConsole)) {
            std::fprintf(stderr, "station: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    size_t passed = 0;
    // Counted against the listed tests, not those that ran: 10 listed, stopped after 4 with 3
    // passed, prints "3 of 10".
    for (const auto& t : outcome.tests) passed += t.status == Passed;
    std::printf("%s, suite %d, flags 0x%X: %zu of %d tests passed%s\n", outcome.versionText.c_str(), options.suite,
                options.runFlags, passed, outcome.testCount, outcome.stopped ? ", run stopped" : "");
    RunIdentity identity{StationName(options.station), module.Path(), options.preset};
    // A record that cannot be written is reported, but the exit code still depends on the tests
    // alone.
    std::string written = WriteRunRecord(outcome, identity, options.resultsDir, &error);
    if (written.empty()) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
    } else {
        std::printf("results: %s\n", written.c_str());
    }
    if (!options.junitPath.empty()) {
        if (WriteJUnit(outcome, identity, options.junitPath, &error))
            std::printf("junit: %s\n", options.junitPath.c_str());
        else
            std::fprintf(stderr, "station: %s\n", error.c_str());
    }
    // Sent after the record is written because the event carries its path, which is empty when
    // writing failed.
    if (options.eventsFd >= 0)
        events.OnRunEnd(outcome.AllPassed() ? "passed" : "failed", outcome.serialNumber, written,
                        FirstFailingTest(outcome));
    if (recordPath) *recordPath = written;
    // Taken before the move below, after which the contents of outcome can no longer be relied on.
    int code = outcome.AllPassed() ? kExitPassed : kExitNotPassed;
    if (outcomeOut) *outcomeOut = std::move(outcome);
    return code;
}

}  // namespace host
