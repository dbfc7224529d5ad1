/*
 * Tests a lot of emulated units on several fixtures at once and compares the yields in the record
 * files with those the dashboard reports. Shift::Start sets up one bench per fixture, all on the
 * first one's test server. Shift::Run gives each fixture a thread that takes the next unit number,
 * starts that unit and runs the station on it twice as a child process. The threads share the stop
 * flag, the worst exit code, the last failure and the table of running children. ShiftDemo drives
 * the whole from command line options, with a watcher thread that turns signals into AskStop.
 */
#include "host/demo/shift.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/commands/run_command.h"
#include "host/common/child_process.h"
#include "host/common/durable_file.h"
#include "host/demo/demo_fixtures.h"
#include "host/demo/working_folder.h"
#include "host/panel/panel.h"
#include "host/records/records_folder.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "platform/net.h"

namespace host {

namespace {

// A unit's first run calibrates it and gives it a serial number and a MAC address; the second
// is its production run.
constexpr uint32_t kCalibrationFlags = FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac;
// Without the calibration and assign flags, this run has to pass with what the first one left in
// the unit.
constexpr uint32_t kProductionFlags = FullSet | JigAttached | UseServer;

// Counts from 1 for people: index 0 is fixture-1. The name serves as folder, as --fixture argument
// and in messages, so these stay in step.
std::string FixtureName(size_t k) { return "fixture-" + std::to_string(k + 1); }

const char* StatusWord(int exitCode) {
    switch (exitCode) {
        case kExitPassed: return "passed";
        case kExitNotPassed: return "failed";
        case kExitInterrupted: return "interrupted";
        case kExitStationFault: return "station fault";
        // Covers kExitUsage as well as the -1 that FixtureLoop uses for a production run it
        // skipped.
        default: return "did not run";
    }
}

}  // namespace

// The seed is fixed, so the lot's description is the same for every shift; FixtureLoop adds the
// unit number to its own copy.
LotUnit ShiftLot() {
    LotUnit lot;
    lot.seed = 1;
    lot.drift = "i200_a";
    lot.perUnit = 2e-8;
    lot.driftFrom = 30;
    return lot;
}

bool Shift::Start(const ShiftOptions& options, std::string* error) {
    options_ = options;
    // FixtureLoop takes a remainder by kinds.size() and the yields come from benches_, so none of
    // the three may be empty.
    if (options.kinds.empty() || options.units < 1 || options.fixtures < 1) {
        *error = "a shift needs a unit kind, a unit and a fixture";
        return false;
    }
    // In memory where the system has it: every run makes some sixty journal lines durable one
    // by one, and on a disk each of those syncs leaves the processors idle.
    std::string base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    if (!MakeWorkingFolder(options.dir, base, "station-shift", &dir_, error)) return false;
    for (int k = 0; k < options.fixtures; ++k) {
        EmulatedBench::Options bench;
        bench.dir = dir_ + "/" + FixtureName(k);
        bench.timeScale = options.timeScale;
        bench.binDir = options.binDir;
        bench.processWide = false;
        bench.upload = true;
        // The first bench owns the server and its HTTP listener. It must be started before the
        // others, which copy its port, URL and secrets while they start.
        if (k == 0) {
            bench.database = dir_ + "/server.db";
            bench.http = true;
        } else {
            bench.serverOf = benches_.front().get();
        }
        // Stored before it is started, so that after a failure Stop still reaches this bench and
        // the ones before it. The caller has to call Stop then, as ShiftDemo does.
        benches_.push_back(std::make_unique<EmulatedBench>());
        if (!benches_.back()->Start(bench, error)) return false;
    }
    // -1 means no child is running. The vector gets its full size before any thread exists; after
    // that each fixture changes only its own slot, under the mutex.
    running_.assign(benches_.size(), -1);
    return true;
}

// The child gets the bench's folder and environment from RunChild, so the fixtures' differing
// settings never meet in this process. The results folder named here is the one UploadWaiting and
// Yields read.
int Shift::RunStation(size_t k, uint32_t runFlags) {
    const EmulatedBench& bench = *benches_[k];
    return RunChild(
        k, {"run", "--suite", "2", "--flags", RunFlagsText(runFlags), "--module", PartFor(bench.BinDir(), Part::Module),
            "--results", bench.Dir() + "/results", "--station", "emulated-bench", "--fixture", FixtureName(k)});
}

// Runs one station command to its end and returns its exit code. A child that cannot be started
// counts as kExitUsage and leaves a message in failure_; one ended by a signal counts as
// kExitStationFault.
int Shift::RunChild(size_t k, const std::vector<std::string>& arguments) {
    const EmulatedBench& bench = *benches_[k];
    ChildProcess run;
    run.SetLaunch(bench.Dir(), bench.RunEnvironment());
    std::string error;
    // What the program prints goes to the fixture's log; the pipe only tells when it ends.
    if (!run.StartPiped(PartFor(bench.BinDir(), Part::Station), arguments, bench.Dir() + "/shift-runs.log", 3,
                        &error)) {
        std::lock_guard lock(mutex_);
        failure_ = FixtureName(k) + ": " + error;
        return kExitUsage;
    }
    {
        // From here AskStop can find the child and pass a signal on to it.
        std::lock_guard lock(mutex_);
        running_[k] = run.Pid();
    }
    while (run.PipeOpen()) run.ReadLine(std::chrono::hours(1));
    {
        // Before it is reaped, so that no signal of AskStop can reach a process of its number.
        std::lock_guard lock(mutex_);
        running_[k] = -1;
    }
    int status = run.Wait();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return kExitStationFault;
}

// Goes on to the remaining fixtures after one has failed, so a single stuck folder does not hold
// back the others' records. Run calls it once the fixture threads have been joined.
bool Shift::UploadWaiting() {
    bool all = true;
    for (size_t k = 0; k < benches_.size(); ++k) {
        int code = RunChild(k, {"upload", "--results", benches_[k]->Dir() + "/results"});
        if (code == 0) continue;
        all = false;
        std::fprintf(stderr, "station demo: %s: records still wait for the test server (see %s)\n",
                     FixtureName(k).c_str(), (benches_[k]->Dir() + "/shift-runs.log").c_str());
    }
    return all;
}

void Shift::FixtureLoop(size_t k) {
    EmulatedBench& bench = *benches_[k];
    while (!stopping_) {
        // Fixtures draw from one counter instead of getting a fixed share, so a quick fixture
        // tests more units and a slow one does not hold up the lot.
        int n = nextUnit_++;
        if (n > options_.units) break;
        // Kinds go by unit number and not by fixture: with pro,faulty the odd units are pro and
        // the even ones faulty, whichever fixture takes them.
        const std::string& kind = options_.kinds[static_cast<size_t>(n - 1) % options_.kinds.size()];
        LotUnit lot = options_.lot;
        lot.unit = static_cast<uint32_t>(n);
        std::string error;
        // A bench that cannot start its unit would fail on the next ones too, so the flag ends the
        // loops of all fixtures. The others still finish the run they are in.
        if (!bench.StartUnit(LotUnitScenario(kind, lot), &error)) {
            std::lock_guard lock(mutex_);
            failure_ = FixtureName(k) + ": " + error;
            worst_ = kExitUsage;
            stopping_ = true;
            break;
        }
        int calibration = RunStation(k, kCalibrationFlags);
        // A stop during calibration skips the production run. The -1 cannot win the maximum below,
        // and it is printed as "did not run".
        int production = stopping_ ? -1 : RunStation(k, kProductionFlags);
        // Held until the end of the round, which also keeps the progress lines of different
        // fixtures from mixing.
        std::lock_guard lock(mutex_);
        worst_ = std::max({worst_, calibration, production});
        if (options_.progress) {
            std::printf("unit %3d %-6s %s: calibration %s, production %s\n", n, kind.c_str(), FixtureName(k).c_str(),
                        StatusWord(calibration), StatusWord(production));
            std::fflush(stdout);
        }
        // A failed unit is a normal result and the shift goes on. kExitUsage means that the
        // command itself could not do its work, and repeating it for every unit left would not
        // help.
        if (calibration == kExitUsage || production == kExitUsage) stopping_ = true;
    }
    // Done on this thread, which started the emulator, on every way out of the loop.
    bench.StopUnit();
}

int Shift::Run() {
    std::vector<std::thread> fixtures;
    // Each fixture's emulator and runs are started from its own thread and end with it.
    for (size_t k = 0; k < benches_.size(); ++k) fixtures.emplace_back([this, k] { FixtureLoop(k); });
    // After the joins no fixture writes records any more, so the upload sees all of them.
    for (std::thread& t : fixtures) t.join();
    // Each run sent its record as it ended; what one could not send goes now.
    if (!stopping_ && !UploadWaiting()) worst_ = std::max(worst_, kExitStationFault);
    // The fixture threads are gone, but the signal watcher may still be in AskStop.
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) std::fprintf(stderr, "station demo: %s\n", failure_.c_str());
    return worst_;
}

// Called from the watcher thread and not from a signal handler, which is why it may lock a mutex.
// The flag is set first, so a fixture whose run ends meanwhile starts no further unit. Signal 0
// sets the flag and sends nothing.
void Shift::AskStop(int signal) {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    if (signal == 0) return;
    for (pid_t pid : running_) {
        if (pid > 0) ::kill(pid, signal);
    }
}

void Shift::Stop() {
    for (auto& bench : benches_) bench->Stop();
}

// Counts from the record files of all fixtures together and asks the server nothing, which makes
// it an independent check on the dashboard. Call it after Run, when the files are complete.
DaySummary Shift::Yields() const {
    std::vector<DayRun> runs;
    for (const auto& bench : benches_) {
        for (const RecordFile& file : ReadRecords(bench->Dir() + "/results"))
            runs.push_back(DayRunOf(file.record, file.name));
    }
    return Summarise(std::move(runs));
}

namespace {

// The JSON the dashboard at url answers for path; false with a message.
bool DashboardJson(const std::string& url, const std::string& path, nlohmann::json* body, std::string* error) {
    std::string host;
    uint16_t port = 0;
    const std::string scheme = "http://";
    // Leaves just host and port: the scheme is removed if present, and everything from the next
    // slash on is cut.
    std::string rest = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
    rest = rest.substr(0, rest.find('/'));
    if (!platform::ParseHostPort(rest, nullptr, &host, &port)) {
        *error = "not a dashboard address: " + url;
        return false;
    }
    httplib::Client client(host, port);
    auto reply = client.Get(path);
    // The reply is empty when no connection came about, so it has to be tested before its status
    // is read.
    if (!reply || reply->status != 200) {
        *error = "the dashboard did not answer " + path;
        return false;
    }
    *body = nlohmann::json::parse(reply->body, nullptr, false);
    // Parsing was told not to throw, so broken JSON arrives as a discarded value. That is no
    // object and is refused here, as are a bare list or number.
    if (!body->is_object()) {
        *error = "the dashboard's " + path + " is not what it should be";
        return false;
    }
    return true;
}

}  // namespace

// The outputs are written only on success; on false the caller's numbers are unchanged.
bool DashboardYield(const std::string& url, int* runs, int* passed, std::string* error) {
    nlohmann::json body;
    if (!DashboardJson(url, "/api/yield", &body, error)) return false;
    if (!body.contains("runs") || !body.contains("passed")) {
        *error = "the dashboard's yield is not what it should be";
        return false;
    }
    *runs = body["runs"].get<int>();
    *passed = body["passed"].get<int>();
    return true;
}

bool DashboardStepYields(const std::string& url, std::vector<StepYield>* steps, std::string* error) {
    nlohmann::json body;
    if (!DashboardJson(url, "/api/fleet/yield", &body, error)) return false;
    steps->clear();
    // The two arms have different value categories, so the result is a temporary copy that the
    // reference keeps alive. Without "steps" it is null and fails the array test, while an empty
    // list is accepted as no steps.
    const nlohmann::json& list = body.contains("steps") ? body["steps"] : nlohmann::json();
    if (!list.is_array()) {
        *error = "the dashboard's yield per step is not what it should be";
        return false;
    }
    for (const nlohmann::json& line : list) {
        StepYield step;
        step.step = line.value("step", "");
        step.attempts = line.value("attempts", 0);
        // A unit has one first attempt at a step, so the number of first attempts stands for the
        // number of units.
        step.units = line.value("firstAttempts", 0);
        step.firstPassUnits = line.value("firstPassed", 0);
        step.passedUnits = -1;  // the dashboard counts passed attempts, not units
        steps->push_back(std::move(step));
    }
    return true;
}

// Compares position by position, so both sides must list the steps in the same order. passedUnits
// is left out because DashboardStepYields sets it to -1.
bool SameStepYields(const std::vector<StepYield>& records, const std::vector<StepYield>& dashboard) {
    if (records.size() != dashboard.size()) return false;
    for (size_t k = 0; k < records.size(); ++k) {
        const StepYield &a = records[k], &b = dashboard[k];
        if (a.step != b.step || a.attempts != b.attempts || a.units != b.units || a.firstPassUnits != b.firstPassUnits)
            return false;
    }
    return true;
}

namespace {

// The signals that end a shift: SIGINT and SIGTERM stop it (the runs going on end after their
// test, as at a console); SIGUSR1 ends the watch when the shift is over.
class ShiftSignals {
public:
    // Signals are blocked before the watcher or any fixture thread starts, and new threads inherit
    // that mask. The signals therefore stay pending until sigwaitinfo takes them, and none ends
    // the process by its default action.
    explicit ShiftSignals(Shift* shift) {
        sigset_t signals = Set();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        watcher_ = std::thread([shift, signals] {
            while (true) {
                siginfo_t info{};
                int signal = sigwaitinfo(&signals, &info);
                if (signal == SIGUSR1) return;
                // Also catches a failed wait, where signal is -1, and simply waits again.
                if (signal != SIGINT && signal != SIGTERM) continue;
                // A terminal's Ctrl-C reaches the runs itself; a signal sent to the demo alone
                // goes on to them.
                shift->AskStop(info.si_code == SI_USER ? signal : 0);
                std::fprintf(stderr, "station demo: stopping the shift after the runs going on\n");
            }
        });
    }
    ~ShiftSignals() { End(); }
    // The watch ends; SIGINT and SIGTERM stay held.
    void End() {
        // Makes a second call harmless: ShiftDemo calls End itself, and the destructor calls it
        // again.
        if (!watcher_.joinable()) return;
        // Aimed at the watcher's thread alone; it is the sign to return from the loop.
        pthread_kill(watcher_.native_handle(), SIGUSR1);
        watcher_.join();
    }
    ShiftSignals(const ShiftSignals&) = delete;
    ShiftSignals& operator=(const ShiftSignals&) = delete;

private:
    static sigset_t Set() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
        return signals;
    }
    std::thread watcher_;
};

// A step that no unit reached shows 0.0 instead of dividing by zero.
double Percent(int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// The yield is passed units over units, retries included: 10 units with 8 passed at once and 1
// later show 8 as first pass and 90.0% as yield.
void PrintYields(const DaySummary& day, size_t fixtures) {
    std::printf("\nshift: %d units on %zu fixtures, %d runs\n", day.units, fixtures, day.attempts);
    std::printf("%-14s %8s %6s %7s %11s %8s\n", "step", "attempts", "units", "passed", "first pass", "yield");
    for (const StepYield& s : day.steps) {
        std::printf("%-14s %8d %6d %7d %11d %7.1f%%\n", s.step.c_str(), s.attempts, s.units, s.passedUnits,
                    s.firstPassUnits, Percent(s.passedUnits, s.units));
    }
    std::printf("%-14s %8s %6d %7d %11d %7.1f%%\n", "every step", "", day.units, day.passedUnits, day.firstPassUnits,
                Percent(day.passedUnits, day.units));
}

// The runs that passed among the records, which the dashboard's count of the reported runs
// should equal.
int PassedRuns(const DaySummary& day) {
    int passed = 0;
    for (const DayRun& run : day.runs) passed += run.status == "passed";
    return passed;
}

}  // namespace

// Returns the worst exit code of the runs and the final upload. A dashboard that does not answer
// or disagrees is reported in the output and leaves that code as it is.
int ShiftDemo(const DemoOptions& options) {
    ShiftOptions shift;
    if (!ParseUnitKinds(options.unit, &shift.kinds)) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty, or a list of them (pro,faulty)\n");
        return kExitUsage;
    }
    shift.dir = options.dir;
    shift.units = options.shift;
    shift.fixtures = options.fixtures;
    shift.timeScale = options.timeScale;
    shift.binDir = options.binDir;
    shift.lot = ShiftLot();
    Shift station;
    // Declared after station, so it is destroyed first and the watcher cannot call into a Shift
    // that is gone. It also has to exist before Start creates processes and threads.
    ShiftSignals signals(&station);
    std::string error;
    if (!station.Start(shift, &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        station.Stop();
        return kExitUsage;
    }
    std::printf("station demo: a shift of %d units on %d fixtures in %s, units %s\ndashboard: %s\n", shift.units,
                shift.fixtures, station.Dir().c_str(), options.unit.c_str(), station.DashboardUrl().c_str());
    // Shows the dashboard address at once even when the output is a pipe, since the shift can take
    // long.
    std::fflush(stdout);
    int worst = station.Run();
    DaySummary day = station.Yields();
    // Uses the fixture count from the benches that were really started.
    PrintYields(day, station.FixtureCount());
    int runs = 0, passed = 0;
    if (DashboardYield(station.DashboardUrl(), &runs, &passed, &error))
        std::printf("records: %d runs, %d passed; the dashboard heard of %d runs, %d passed\n", day.attempts,
                    PassedRuns(day), runs, passed);
    else std::fprintf(stderr, "station demo: %s\n", error.c_str());
    std::vector<StepYield> fleet;
    if (DashboardStepYields(station.DashboardUrl(), &fleet, &error)) {
        for (const StepYield& s : fleet)
            std::printf("dashboard, %s: %d attempts, %d units, %d first pass\n", s.step.c_str(), s.attempts, s.units,
                        s.firstPassUnits);
        // The match covers attempts, units and first passes per step.
        std::printf(SameStepYields(day.steps, fleet) ? "the dashboard's yield per step is the records'\n"
                                                     : "the dashboard's yield per step differs from the records'\n");
    } else {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
    }
    std::printf("dashboard: %s\n", station.DashboardUrl().c_str());
    // The watcher has to end first, or it could take the Ctrl-C that WaitForStopSignal is about to
    // wait for.
    signals.End();
    if (options.keep) {
        std::printf("The test server and its dashboard keep running until this demo gets Ctrl-C or SIGTERM.\n");
        std::fflush(stdout);
        HoldStopSignals();
        WaitForStopSignal();
    }
    // Ends the server before the folder with its database and logs is removed.
    station.Stop();
    // Only a folder made by this run is deleted, and only without keep. One that the user named
    // stays, and its path is printed.
    if (options.dir.empty() && !options.keep) {
        std::error_code ignored;
        std::filesystem::remove_all(station.Dir(), ignored);
    } else {
        std::printf("working folder: %s\n", Quoted(station.Dir()).c_str());
    }
    return worst;
}

}  // namespace host
