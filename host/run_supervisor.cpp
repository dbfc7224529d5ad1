/*
 * Runs a preset as a child process and passes the child's events on to a stream, one run at a
 * time. Start claims the busy state, launches the child and leaves it to a follower thread, which
 * reads events until the pipe closes, enforces the time limit of a test and reaps the child. If
 * the child gave no closing event, the follower makes one itself and, for a run that broke off,
 * writes an incomplete record. mutex_ covers busy_, aborts_, preset_ and the signals to the child,
 * since Abort and the queries may come from other threads.
 */
#include "host/run_supervisor.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "host/emulated_bench.h"
#include "host/results.h"
#include "host/run_command.h"
#include "host/run_flags.h"

namespace host {

namespace {
// The descriptor of the child on which its events come.
constexpr int kEventsFd = 3;

// Wall time is for the stamps in events and records; the deadlines use the steady clock, which a
// change of the system time does not move.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The last line a failed child left in the log: why it could not run.
std::string LastLogLine(const std::string& path) {
    // A log that cannot be opened yields no lines, so the result is then empty.
    std::ifstream log(path);
    std::string line, last;
    while (std::getline(log, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}
}  // namespace

std::string SignalName(int signal) {
    // The abbreviation comes without its prefix, and is null for an unknown number: 11 gives
    // "SIGSEGV", 200 gives "signal 200".
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

RunSupervisor::RunSupervisor(SupervisorOptions options, web::EventStream* events)
    : options_(std::move(options)), events_(events) {
    if (options_.stationProgram.empty()) options_.stationProgram = BesideThisProgram() + "/station";
}

RunSupervisor::~RunSupervisor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kill ends the child so that the follower can finish. The join must stay outside the
        // lock, because the follower takes the mutex itself before it ends.
        child_.Signal(SIGKILL);
    }
    if (follower_.joinable()) follower_.join();
}

void RunSupervisor::Publish(const nlohmann::json& event) {
    if (events_) events_->Publish(event.value("event", "message"), event.dump());
}

bool RunSupervisor::Busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

nlohmann::json RunSupervisor::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // preset_ keeps its name after a run, so it is shown only while busy; aborts_ keeps its count
    // until the next Start.
    return {{"busy", busy_}, {"preset", busy_ ? preset_ : ""}, {"aborts", aborts_}};
}

pid_t RunSupervisor::ChildPid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.Running() ? child_.Pid() : -1;
}

bool RunSupervisor::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when already idle, and false when the run is still going at the timeout.
    return idle_.wait_for(lock, timeout, [this] { return !busy_; });
}

RunSupervisor::StartResult RunSupervisor::Start(const Preset& preset, std::string* message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_) {
            *message = "the fixture is busy with " + preset_ + "; wait for it to end or abort it";
            return StartResult::Busy;
        }
        // Claimed before the slow steps below, which run without the lock, so a second Start is
        // refused in the meantime.
        busy_ = true;
        aborts_ = 0;
        preset_ = preset.name;
    }
    // The last follower clears busy_ before it publishes its idle event. Joining it here puts that
    // event ahead of this run's first one, and frees follower_ for a new thread. Holding the mutex
    // here could block both threads for good.
    if (follower_.joinable()) follower_.join();
    // Gives the claim back and wakes WaitIdle. It publishes nothing, so it suits only failures
    // that come before run-begin.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        idle_.notify_all();
        *message = why;
        return StartResult::Failed;
    };
    std::string error;
    if (options_.beforeRun && !options_.beforeRun(preset, &error)) return fail(error);
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", preset.flags);
    std::vector<std::string> arguments = {"run", "--suite", std::to_string(preset.suite), "--flags", flags,
                                          "--events-fd", std::to_string(kEventsFd), "--preset", preset.name,
                                          "--results", options_.resultsDir};
    if (!options_.modulePath.empty()) arguments.insert(arguments.end(), {"--module", options_.modulePath});
    if (!options_.station.empty()) arguments.insert(arguments.end(), {"--station", options_.station});
    events_->Reset();
    // Published before the launch, so that it precedes whatever the child sends.
    Publish({{"event", "run-begin"}, {"preset", preset.name}, {"suite", preset.suite}, {"flags", flags},
             {"flagNames", RunFlagsText(preset.flags)}, {"time", WallSeconds()}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        child_.SetLaunch(options_.workDir, options_.environment ? options_.environment()
                                                                 : std::map<std::string, std::string>{});
        // Run-begin is already out, so a failed launch also publishes a run-end and an idle event;
        // no follower exists to do it.
        if (!child_.StartPiped(options_.stationProgram, arguments, options_.logPath, kEventsFd, &error)) {
            busy_ = false;
            idle_.notify_all();
            Publish({{"event", "run-end"}, {"status", "station-fault"}, {"reason", error}});
            Publish({{"event", "idle"}});
            *message = error;
            return StartResult::Failed;
        }
    }
    // The preset is captured by value because the run can outlast the caller's object.
    follower_ = std::thread([this, preset] { FollowRun(preset); });
    return StartResult::Started;
}

bool RunSupervisor::Abort(std::string* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // busy_ alone is not enough: it is set before the child exists and stays set while the
    // follower writes the record.
    if (!busy_ || !child_.Running()) {
        *what = "nothing is running";
        return false;
    }
    ++aborts_;
    // The first request lets the current test finish, and a further one kills the child. FollowRun
    // later uses the count to tell the operator's kill from a crash.
    if (aborts_ == 1) {
        child_.Signal(SIGINT);
        *what = "the run stops after the current test";
        Publish({{"event", "abort"}, {"mode", "after-test"}, {"message", *what}});
    } else {
        child_.Signal(SIGKILL);
        *what = "the run is ended now";
        Publish({{"event", "abort"}, {"mode", "now"}, {"message", *what}});
    }
    return true;
}

// What the panel learned of a run from its events: enough for a record when the child dies.
struct RunSupervisor::Follow {
    RunOutcome outcome;
    // Tells a run that broke off from a child that never reached its tests.
    bool started = false;
    nlohmann::json end;            // the child's run-end, when it sent one
    std::string running;           // the test that started and has not ended
    std::string lastTest;
    // The largest time point means that no limit is running, as between tests.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::string killedBecause;

    void Apply(const nlohmann::json& e, double limitSeconds) {
        std::string kind = e.value("event", "");
        if (kind == "run-start") {
            started = true;
            outcome.suite = e.value("suite", 0);
            // Base 16 accepts the prefix too: "0x1F" gives 31.
            outcome.runFlags = static_cast<uint32_t>(std::strtoul(e.value("flags", "0").c_str(), nullptr, 16));
            outcome.versionText = e.value("version", "");
            outcome.names = e.value("tests", std::vector<std::string>{});
            outcome.testCount = static_cast<int32_t>(outcome.names.size());
        } else if (kind == "test-start") {
            running = e.value("name", "");
            // Set at the start as well as at the end, so a crash inside a test is put down to that
            // test.
            lastTest = running;
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(limitSeconds));
        } else if (kind == "test-end") {
            TestRecord t;
            t.index = e.value("index", 0);
            t.name = e.value("name", "");
            t.status = StatusCode(e.value("status", ""));
            t.resultText = e.value("text", "");
            t.duration = e.value("duration", 0.0);
            // Worked back from the arrival of the event: an end seen at 1000.0 after 2.5 s gives
            // 997.5.
            t.startTime = WallSeconds() - t.duration;
            t.console = e.value("console", "");
            outcome.tests.push_back(t);
            running.clear();
            lastTest = t.name;
            deadline = std::chrono::steady_clock::time_point::max();
        } else if (kind == "run-end") {
            end = e;
        }
    }
};

void RunSupervisor::FollowRun(const Preset& preset) {
    Follow run;
    // These values stand in the record if the child dies before its run-start event replaces the
    // suite and flags.
    run.outcome.startTime = WallSeconds();
    run.outcome.suite = preset.suite;
    run.outcome.runFlags = preset.flags;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        // The cast cuts off part milliseconds, so one is added to wake after the deadline: 0.4 ms
        // left becomes a wait of 1 ms, not 0. A deadline 5 ms past gives -4, which is raised to 0
        // below.
        auto wait = run.deadline == std::chrono::steady_clock::time_point::max()
                        ? std::chrono::milliseconds(60000)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now) +
                              std::chrono::milliseconds(1);
        if (wait.count() < 0) wait = std::chrono::milliseconds(0);
        auto line = child_.ReadLine(wait);
        if (line) {
            // With exceptions off, bad JSON comes back as a discarded value; such lines, and those
            // without an event, are skipped.
            auto event = nlohmann::json::parse(*line, nullptr, false);
            if (event.is_discarded() || !event.is_object() || !event.contains("event")) continue;
            run.Apply(event, options_.testTimeLimitSeconds);
            Publish(event);
            continue;
        }
        // No line means either a closed pipe, which ends the loop, or a wait that ran out.
        if (!child_.PipeOpen()) break;
        if (std::chrono::steady_clock::now() >= run.deadline && run.killedBecause.empty()) {
            char why[256];
            std::snprintf(why, sizeof why, "%s ran past its time limit of %g s", run.running.c_str(),
                          options_.testTimeLimitSeconds);
            run.killedBecause = why;
            run.deadline = std::chrono::steady_clock::time_point::max();   // now wait for its end
            std::lock_guard<std::mutex> lock(mutex_);
            child_.Signal(SIGKILL);
            Publish({{"event", "abort"}, {"mode", "time-limit"}, {"message", run.killedBecause}});
        }
    }
    int status;
    int aborts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reaped under the lock, so that Abort cannot signal the child while its state is
        // changing.
        status = child_.Wait();
        aborts = aborts_;
    }
    // A run-end from the child was already published in the loop, so only a missing one is made
    // here.
    if (run.end.is_null()) {
        nlohmann::json end = {{"event", "run-end"}, {"serial", 0}, {"lastTest", run.lastTest}};
        if (!run.started && WIFEXITED(status)) {
            // It never got as far as its tests: the station cannot run this preset.
            end["status"] = "station-fault";
            end["reason"] = LastLogLine(options_.logPath);
        } else {
            end["status"] = "incomplete";
            std::string reason;
            if (WIFSIGNALED(status)) {
                end["signal"] = SignalName(WTERMSIG(status));
                // The time limit is named first, then the operator; a signal that neither explains
                // counts as a crash, as in "the run crashed (SIGSEGV)".
                reason = !run.killedBecause.empty() ? "ended by the panel: " + run.killedBecause
                         : aborts > 1             ? "ended by the operator's second abort"
                                                  : "the run crashed (" + SignalName(WTERMSIG(status)) + ")";
            } else {
                reason = "the run's process ended with code " + std::to_string(WEXITSTATUS(status)) +
                         " before its end";
            }
            if (!run.lastTest.empty()) reason += " during " + run.lastTest;
            end["reason"] = reason;
            end["firstFailing"] = run.lastTest;
            // Written before the event is published, so the event can carry the path; it is empty
            // if writing failed.
            end["record"] = WriteIncompleteRecord(run.outcome, preset, end);
        }
        Publish(end);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared only after the record is dealt with, so WaitIdle does not return early. The idle
        // event follows, so a listener that starts a run on hearing it does not find this one
        // still busy.
        busy_ = false;
        idle_.notify_all();
    }
    Publish({{"event", "idle"}});
}

std::string RunSupervisor::WriteIncompleteRecord(const RunOutcome& outcome, const Preset& preset,
                                                 const nlohmann::json& end) {
    RunIdentity identity{StationName(options_.station), options_.modulePath, preset.name};
    std::string error;
    std::string path = NewRecordPath(outcome, options_.resultsDir, &error);
    if (path.empty()) return {};
    // The usual record is built first and then amended; the ordered type keeps its keys in their
    // original order.
    auto record = nlohmann::ordered_json::parse(RunRecordJson(outcome, identity));
    record["status"] = "incomplete";
    if (end.contains("signal")) record["signal"] = end["signal"];
    record["lastTest"] = end.value("lastTest", "");
    record["reason"] = end.value("reason", "");
    if (!WriteFileWhole(path, record.dump(2) + "\n", &error)) return {};
    return path;
}

}  // namespace host
