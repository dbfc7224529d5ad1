/*
 * Runs one child process at a time for a fixture and turns its event lines into a stream for
 * browsers. Start claims the fixture, launches the child and hands it to a follower thread, which
 * reads events until the pipe closes, reaps the child, publishes a run-end if the child sent none,
 * and frees the fixture. Abort and Terminate only send signals and publish; the follower sees
 * their effect as events or as the child's end. The mutex guards the busy flag, the abort count,
 * the preset name and the signals to the child, and is not held while the follower waits for a
 * line.
 */
#include "host/panel/run_supervisor.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "host/records/journal.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "src/module/run_status.h"

namespace host {

namespace {
// The descriptor of the child on which its events come.
constexpr int kEventsFd = 3;

// Wall time is for the browsers' display; time limits use the steady clock, which a clock change
// does not move.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The last line a failed child left in the log: why it could not run.
std::string LastLogLine(const std::string& path) {
    // Empty lines are passed over, so a trailing blank line does not hide the message. A log that
    // cannot be opened gives an empty text.
    std::ifstream log(path);
    std::string line, last;
    while (std::getline(log, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}
}  // namespace

// The abbreviation comes without its prefix: SIGSEGV is "SEGV" there. A number that has none, such
// as 99, gives "signal 99".
std::string SignalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

RunSupervisor::RunSupervisor(SupervisorOptions options, web::EventStream* events)
    : options_(std::move(options)), events_(events) {
    if (options_.stationProgram.empty()) options_.stationProgram = PartFor(BesideThisProgram(), Part::Station);
}

// The lock is released before the join, because the follower needs it to finish. The follower
// still publishes and calls afterRun on its way out, so the event stream and whatever afterRun
// uses must outlive this object.
RunSupervisor::~RunSupervisor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        child_.Signal(SIGKILL);
    }
    if (follower_.joinable()) follower_.join();
}

// Does not take the mutex, so it may be called with or without it held.
void RunSupervisor::Publish(const nlohmann::json& event) {
    if (events_) events_->Publish(event.value("event", "message"), event.dump());
}

bool RunSupervisor::Busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

// The preset is blanked when idle, but the abort count stays that of the last run until the next
// Start clears it.
nlohmann::json RunSupervisor::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"busy", busy_}, {"preset", busy_ ? preset_ : ""}, {"aborts", aborts_}};
}

pid_t RunSupervisor::ChildPid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.Running() ? child_.Pid() : -1;
}

// The condition is tested before waiting, so an idle fixture returns at once, and again on each
// wake-up.
bool RunSupervisor::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return !busy_; });
}

RunSupervisor::StartResult RunSupervisor::Start(const Preset& preset, const RunRequest& request, std::string* message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_) {
            *message = "the fixture is busy with " + preset_ + "; wait for it to end or abort it";
            return StartResult::Busy;
        }
        // Claimed before the slow steps below, which run without the lock: a second Start
        // meanwhile gets Busy instead of waiting or launching a second child.
        busy_ = true;
        aborts_ = 0;
        terminated_ = false;
        preset_ = preset.name;
    }
    // The last follower frees the fixture before it publishes "idle" and calls afterRun, so it may
    // still be at work here. Joining it keeps the old "idle" ahead of the new "run-begin", and a
    // std::thread must be joined before it is assigned again. For the same reason afterRun must
    // not call Start: it would join its own thread.
    if (follower_.joinable()) follower_.join();
    // For failures before "run-begin": the claim is given back and waiters are woken, but browsers
    // are told nothing, as no run was announced.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        idle_.notify_all();
        *message = why;
        return StartResult::Failed;
    };
    std::string error;
    if (options_.beforeRun && !options_.beforeRun(preset, &error)) return fail(error);
    std::string flags = RunFlagsHex(preset.flags);
    std::vector<std::string> arguments = {"run",       "--suite",     std::to_string(preset.suite), "--flags",
                                          flags,       "--events-fd", std::to_string(kEventsFd),    "--preset",
                                          preset.name, "--results",   options_.resultsDir};
    // Options that are empty are left off the command line, so the child applies its own defaults.
    if (!options_.modulePath.empty()) arguments.insert(arguments.end(), {"--module", options_.modulePath});
    if (!options_.station.empty()) arguments.insert(arguments.end(), {"--station", options_.station});
    if (!options_.fixture.empty()) arguments.insert(arguments.end(), {"--fixture", options_.fixture});
    if (!request.operatorName.empty()) arguments.insert(arguments.end(), {"--operator", request.operatorName});
    if (request.scannedSerial)
        arguments.insert(arguments.end(), {"--scanned-serial", std::to_string(request.scannedSerial)});
    events_->Reset();
    // Published before the child exists, so that its first event cannot overtake this one.
    Publish({{"event", "run-begin"},
             {"preset", preset.name},
             {"suite", preset.suite},
             {"flags", flags},
             {"flagNames", RunFlagsText(preset.flags)},
             {"operator", request.operatorName},
             {"scannedSerial", request.scannedSerial ? nlohmann::json(request.scannedSerial) : nlohmann::json()},
             {"time", WallSeconds()}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        child_.SetLaunch(options_.workDir,
                         options_.environment ? options_.environment() : std::map<std::string, std::string>{});
        // An Abort pressed before the run takes its signals stops it with a record, as later.
        child_.HoldStopSignals(true);
        // No follower will exist after a failed launch, so the run-end and "idle" it would have
        // published are sent from here, after the "run-begin" browsers already have.
        if (!child_.StartPiped(options_.stationProgram, arguments, options_.logPath, kEventsFd, &error)) {
            busy_ = false;
            idle_.notify_all();
            Publish({{"event", "run-end"}, {"status", run_status::kStationFault}, {"reason", error}});
            Publish({{"event", "idle"}});
            *message = error;
            return StartResult::Failed;
        }
    }
    // Only the Start that claimed the fixture gets here, so follower_ has one writer at a time. An
    // Abort before this line still reaches the child, which is already running.
    follower_ = std::thread([this] { FollowRun(); });
    return StartResult::Started;
}

bool RunSupervisor::Abort(std::string* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While Start is still preparing, the fixture is busy but has no child. Such a call is refused
    // and not counted, so the next one is still the first.
    if (!busy_ || !child_.Running()) {
        *what = "nothing is running";
        return false;
    }
    ++aborts_;
    if (aborts_ == 1) {
        child_.Signal(SIGINT);
        *what = "the run stops after the current test";
        Publish({{"event", "abort"}, {"mode", "after-test"}, {"message", *what}});
    } else if (aborts_ == 2) {
        // As a second Ctrl-C: the run ends now, interrupted, the running test marked so. SIGTERM,
        // not SIGINT again: a second SIGINT sent before the run took the first would merge with it.
        child_.Signal(SIGTERM);
        *what = "the run is ended now";
        Publish({{"event", "abort"}, {"mode", "now"}, {"message", *what}});
    } else {
        // A run that did not end on the second: its process is killed, the record incomplete.
        child_.Signal(SIGKILL);
        *what = "the run's process is killed";
        Publish({{"event", "abort"}, {"mode", "kill"}, {"message", *what}});
    }
    return true;
}

bool RunSupervisor::Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!busy_ || !child_.Running() || terminated_) return false;
    // Kept apart from the abort count: after this, an operator's first Abort still sends SIGINT
    // and not the next step.
    terminated_ = true;
    child_.Signal(SIGTERM);
    Publish({{"event", "abort"},
             {"mode", "after-test"},
             {"message", "the station stops; the run ends after the current test"}});
    return true;
}

// What the panel learned of a run from its events: enough to say how it ended when its
// process dies.
struct RunSupervisor::Follow {
    bool started = false;
    // Stays null until the child reports its own end; FollowRun takes null to mean that it must
    // write the ending itself.
    nlohmann::json end;   // the child's run-end, when it sent one
    std::string running;  // the test that started and has not ended
    int32_t runningIndex = -1;
    std::string lastTest;
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::string killedBecause;

    // The deadline is armed by each test-start and cleared by test-end, so the limit covers one
    // test and not the time between tests or the whole run.
    void Apply(const nlohmann::json& e, double limitSeconds) {
        std::string kind = e.value("event", "");
        if (kind == "run-start") {
            started = true;
        } else if (kind == "test-start") {
            running = e.value("name", "");
            runningIndex = e.value("index", -1);
            lastTest = running;
            deadline =
                std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(limitSeconds));
        } else if (kind == "test-end") {
            running.clear();
            runningIndex = -1;
            lastTest = e.value("name", "");
            serial = e.value("serial", uint64_t{0});
            deadline = std::chrono::steady_clock::time_point::max();
        } else if (kind == "run-end") {
            end = e;
        }
    }
};

void RunSupervisor::FollowRun() {
    Follow run;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        // Without a deadline the thread just wakes each minute and waits again. With one, the cast
        // cuts off part of a millisecond, so one is added: 0.4 ms left becomes 0 + 1 = 1 ms, not a
        // string of zero waits just before the deadline.
        auto wait = run.deadline == std::chrono::steady_clock::time_point::max()
                        ? std::chrono::milliseconds(60000)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now) +
                              std::chrono::milliseconds(1);
        // A deadline passed 5 ms ago gives -5 + 1 = -4, which becomes a wait of 0.
        if (wait.count() < 0) wait = std::chrono::milliseconds(0);
        auto line = child_.ReadLine(wait);
        if (line) {
            auto event = nlohmann::json::parse(*line, nullptr, false);
            // Lines that are not JSON objects with an "event" are dropped; parsing is told not to
            // throw, so such a line cannot end this thread.
            if (event.is_discarded() || !event.is_object() || !event.contains("event")) continue;
            run.Apply(event, options_.testTimeLimitSeconds);
            // The child knows only that it was interrupted; how often the operator pressed is
            // known here. Apply has already stored the child's own version, so only the published
            // copy gets the new reason.
            if (event["event"] == "run-end" && event.value("status", "") == run_status::kInterrupted) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (aborts_ > 1 || event.value("atOnce", false))
                    event["reason"] = "ended at once by the operator" +
                                      (run.running.empty() ? std::string() : " during " + run.running);
                else if (aborts_ > 0) event["reason"] = "stopped by Abort after " + run.lastTest;
            }
            Publish(event);
            continue;
        }
        // No line means either a time-out or a closed pipe. Only the closed pipe ends the loop, so
        // events sent before a kill are still read.
        if (!child_.PipeOpen()) break;
        // Judged only when no line came, so a test-end already in the pipe clears the deadline
        // first. The reason, once set, keeps the kill from being sent twice.
        if (std::chrono::steady_clock::now() >= run.deadline && run.killedBecause.empty()) {
            char why[256];
            std::snprintf(why, sizeof why, "%s ran past its time limit of %g s", run.running.c_str(),
                          options_.testTimeLimitSeconds);
            run.killedBecause = why;
            run.deadline = std::chrono::steady_clock::time_point::max();  // now wait for its end
            std::lock_guard<std::mutex> lock(mutex_);
            child_.Signal(SIGKILL);
            Publish({{"event", "abort"}, {"mode", "time-limit"}, {"message", run.killedBecause}});
        }
    }
    int status;
    int aborts;
    pid_t child;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read before the child is reaped, because the journal of a dead run is found by this
        // number.
        child = child_.Pid();
        status = child_.Wait();
        aborts = aborts_;
    }
    // A child that sent its run-end has the last word, whatever its exit status; a second one is
    // not published.
    if (run.end.is_null()) {
        nlohmann::json end = {{"event", "run-end"}, {"serial", 0}, {"lastTest", run.lastTest}};
        // Only an exit counts here. A child killed by a signal before its first test goes to the
        // other branch and is recorded as incomplete.
        if (!run.started && WIFEXITED(status)) {
            // It never got as far as its tests: the station cannot run this preset.
            end["status"] = run_status::kStationFault;
            end["reason"] = LastLogLine(options_.logPath);
        } else {
            end["status"] = run_status::kIncomplete;
            std::string reason;
            if (WIFSIGNALED(status)) {
                end["signal"] = SignalName(WTERMSIG(status));
                // The panel's own kills also show as signals, so they are ruled out before the
                // death is called a crash. With neither, signal 11 during a test reads "the run
                // crashed (SIGSEGV) during" and the test's name.
                reason = !run.killedBecause.empty() ? "ended by the panel: " + run.killedBecause
                         : aborts > 2               ? "killed by the operator's third abort"
                                                    : "the run crashed (" + SignalName(WTERMSIG(status)) + ")";
            } else {
                reason = "the run's process ended with code " + std::to_string(WEXITSTATUS(status)) + " before its end";
            }
            // A time limit's reason names its test already.
            if (!run.lastTest.empty() && run.killedBecause.empty()) reason += " during " + run.lastTest;
            end["reason"] = reason;
            end["firstFailing"] = run.lastTest;
            if (run.runningIndex >= 0) end["runningTest"] = run.runningIndex;
            // Comes after the fields above are set, since the record copies the signal, last test,
            // reason and running test from them.
            end["record"] = RecordIncomplete(child, end);
            if (run.serial) end["serial"] = run.serial;
        }
        Publish(end);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Freed only after the record is written and run-end is published, so whoever returns from
        // WaitIdle finds both done.
        busy_ = false;
        idle_.notify_all();
    }
    // Sent after the flag is cleared, so a browser that answers "idle" with a new start is not
    // told the fixture is busy.
    Publish({{"event", "idle"}});
    if (options_.afterRun) options_.afterRun();
}

std::string RunSupervisor::RecordIncomplete(pid_t child, const nlohmann::json& end) {
    // The run's journal names the process that kept it; the process is gone, so is its lock.
    for (const std::string& journal : OrphanedJournals(options_.resultsDir)) {
        JournalContent content = ReadJournal(journal);
        // A header without a pid reads as -1, which matches no child. Journals left by other
        // processes are passed over and stay as they are.
        if (!content.header.is_object() || content.header.value("pid", int64_t{-1}) != child) continue;
        nlohmann::ordered_json line = {{"type", "end"}, {"status", run_status::kIncomplete}};
        for (const char* key : {"signal", "lastTest", "reason"}) {
            if (end.contains(key)) line[key] = end[key];
        }
        if (end.contains("runningTest")) line["runningTest"] = end["runningTest"];
        std::string error;
        // The first match ends the search. Without a match the path is empty, and the run-end is
        // published all the same.
        return FinaliseJournal(journal, line, &error);
    }
    return {};
}

}  // namespace host
