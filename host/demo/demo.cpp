/*
 * Sets up an emulated bench and either runs a fixed plan on it or serves the operator panel from
 * it. RunDemo holds stop signals, starts the bench with an M4, goes through RunDemoPlan, then
 * stops the bench, removes its folder and prints the summary; with keep it leaves a fresh unit up
 * for runs by hand. ServeDemo settles the panel's access first, then starts the bench and a Panel
 * whose beforeRun hook swaps units. Both take unit descriptions from DemoScenario, which
 * LotUnitScenario also extends for units of a production lot.
 */
#include "host/demo/demo.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/commands/run_command.h"
#include "host/common/child_process.h"
#include "host/common/durable_file.h"
#include "host/demo/emulated_bench.h"
#include "host/panel/panel.h"
#include "host/run/run_flags.h"
#include "src/settings/setting_keys.h"

namespace host {

namespace {

struct RunLine {
    std::string title;
    RunOutcome outcome;
    int exitCode;
    std::string record;
};

// Called after the folder may have gone. With removed set, the table shows bare file names, and
// the paths and the report command are left out because they would lead nowhere.
void PrintSummary(const std::vector<RunLine>& runs, const std::string& dir, bool removed) {
    std::printf("\n%-34s %6s %6s %6s %6s  %s\n", "run", "tests", "passed", "other", "exit", "record");
    for (const RunLine& r : runs) {
        int passed = 0;
        for (const auto& t : r.outcome.tests) passed += t.status == Passed;
        int other = static_cast<int>(r.outcome.tests.size()) - passed;
        std::printf("%-34s %6d %6d %6d %6d  %s\n", r.title.c_str(), r.outcome.testCount, passed, other, r.exitCode,
                    removed ? std::filesystem::path(r.record).filename().c_str() : Quoted(r.record).c_str());
    }
    if (removed) {
        std::printf("\nthe bench's folder is removed (--keep or --dir keeps it)\n");
        return;
    }
    std::printf("\nworking folder: %s\nresults:        %s\ntest server:    testserver report --db %s\n",
                Quoted(dir).c_str(), Quoted(dir + "/results").c_str(), Quoted(dir + "/server.db").c_str());
}

// The first demo run: a new unit, calibrated, given a serial number and a MAC address.
constexpr uint32_t kFirstRunFlags = FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac;

EmulatedBench::Options BenchOptions(const DemoOptions& options) {
    EmulatedBench::Options bench;
    bench.dir = options.dir;
    bench.timeScale = options.timeScale;
    bench.binDir = options.binDir;
    return bench;
}

}  // namespace

// The settings file is read first and --listen is parsed over it, so the host and port come from
// the command line while the rest of the access comes from the file. Without a file the defaults
// of PanelSettings stand in.
bool DemoPanelAccess(const DemoOptions& options, web::AccessSettings* access) {
    PanelSettings settings;
    std::string error;
    if (!options.panelSettings.empty() && !LoadPanelSettings(options.panelSettings, &settings, &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return false;
    }
    *access = settings.access;
    if (station::ParseListenAddress(options.listen, &access->host, &access->port)) return true;
    std::fprintf(stderr, "station demo: --listen must be ADDRESS:PORT\n");
    return false;
}

// The kind matters for an M4 only: with m5 set, even an unknown name gets a scenario. Callers that
// check a name therefore pass false and take an empty result as unknown.
std::string DemoScenario(const std::string& unit, bool m5) {
    if (m5) return "{\n  \"model\": \"m5\"\n}\n";
    if (unit == "pro") return "{\n  \"model\": \"m4\",\n  \"pro\": true\n}\n";
    if (unit == "plain") return "{\n  \"model\": \"m4\",\n  \"pro\": false\n}\n";
    // EIO0 shorted to EIO6: the DIO jig test drives EIO0 low while it expects EIO6 high, in
    // every run with the jig.
    if (unit == "faulty")
        return "{\n  \"model\": \"m4\",\n  \"pro\": true,\n  \"features\": {\n"
               "    \"bench\": {\"digital\": {\"shorts\": [[8, 14]]}}\n  }\n}\n";
    return {};
}

// Builds on the kind's own scenario instead of starting afresh, so a faulty unit keeps its short.
// Unit 7 with seed 1 and no drift adds {"unit": 7, "seed": 1} under features, bench, lot.
std::string LotUnitScenario(const std::string& unit, const LotUnit& lot) {
    std::string base = DemoScenario(unit, false);
    if (base.empty()) return {};
    nlohmann::json scenario = nlohmann::json::parse(base);
    // The pro and plain scenarios have no features section; indexing with [] creates it, and the
    // levels below it, on first use. In the faulty one it finds the existing section and adds to
    // it.
    nlohmann::json& features = scenario["features"];
    nlohmann::json section = {{"unit", lot.unit}, {"seed", lot.seed}};
    if (!lot.drift.empty())
        section["drift"] = {{"value", lot.drift}, {"per_unit", lot.perUnit}, {"from_unit", lot.driftFrom}};
    features["bench"]["lot"] = section;
    // Straight off the line: no serial yet, the factory's MAC.
    features["identity"]["serial_record"] = nullptr;
    return scenario.dump(2) + "\n";
}

namespace {

// SIGINT and SIGTERM wait while the bench starts and between runs: each run takes them (its
// first test not started, or after the running one) and the demo then cleans up.
class HeldStops {
public:
    // Blocked signals stay pending instead of ending the process, and threads started later
    // inherit the mask. So this object must come before the bench. It has no destructor to lift
    // the mask again.
    HeldStops() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    // A zero timeout makes this a poll. It also takes the pending signal off the queue, so a
    // second call does not report the same one.
    bool Asked() {
        timespec none{0, 0};
        return sigtimedwait(&signals_, nullptr, &none) > 0;
    }

private:
    sigset_t signals_;
};

// The folder of the demo's bench, removed when the demo ends (also when a second signal ends a
// run at once) unless it was named or is kept.
class DemoFolderRemoval {
public:
    // Must be made before the bench starts: it notes the current folder as the place to return to
    // and sets the abort hook. A folder named by the caller is not removed, with or without keep.
    DemoFolderRemoval(const DemoOptions& options, EmulatedBench* bench)
        : bench_(bench), remove_(options.dir.empty() && !options.keep) {
        std::error_code ec;
        home_ = std::filesystem::current_path(ec);
        // Captures the bench pointer and a copy of the flag, not this object. The bench must still
        // exist when the hook is called.
        bench->onAbort = [bench, remove = remove_] {
            if (!remove) return;
            std::error_code ignored;
            std::filesystem::remove_all(bench->Dir(), ignored);
        };
    }
    bool Removes() const { return remove_; }
    void Now() {
        // Dir is empty when the bench failed before it had a folder.
        if (!remove_ || bench_->Dir().empty()) return;
        std::error_code ignored;
        // Steps out first, so the process is not left in a working folder that no longer exists.
        // The root serves when the starting folder could not be read.
        std::filesystem::current_path(home_.empty() ? std::filesystem::path("/") : home_, ignored);
        std::filesystem::remove_all(bench_->Dir(), ignored);
    }

private:
    EmulatedBench* bench_;
    bool remove_;
    std::filesystem::path home_;
};

void PrintBenchLine(const DemoOptions& options, const EmulatedBench& bench) {
    if (options.timeScale == kVirtualTime)
        std::printf("station demo: bench in %s, on virtual time, unit %s\n", bench.Dir().c_str(), options.unit.c_str());
    else
        std::printf("station demo: bench in %s, %g bench seconds per second, unit %s\n", bench.Dir().c_str(),
                    options.timeScale, options.unit.c_str());
}

// The demo's runs: an M4 calibrated, then its production run, then an M5. The worst exit code.
int RunDemoPlan(const DemoOptions& options, EmulatedBench* bench, std::vector<RunLine>* runs) {
    struct Planned {
        const char* title;
        int32_t suite;
        uint32_t flags;
        bool m5;
    } plan[] = {
        // The first run of a new unit also gives it a serial number and a MAC address.
        {"M4 calibration run", 2, kFirstRunFlags, false},
        {"M4 production run", 2, FullSet | JigAttached | UseServer, false},
        {"M5 calibration", 3, FullSet | CalibrationRun, true},
    };
    int worst = kExitPassed;
    std::string error;
    for (const Planned& p : plan) {
        if (p.m5 && !bench->StartUnit(DemoScenario(options.unit, true), &error)) {
            std::fprintf(stderr, "station demo: %s\n", error.c_str());
            return kExitUsage;
        }
        std::printf("\n== %s: suite %d, %s\n", p.title, p.suite, RunFlagsText(p.flags).c_str());
        RunLine line{p.title, {}, 0, {}};
        line.exitCode = bench->Run(p.suite, p.flags, options.liveProgress, &line.outcome, &line.record);
        // Depends on exit codes growing with severity: a first run that passes with 0 and a second
        // that fails with 1 give 1, and the M5 run still goes ahead.
        worst = std::max(worst, line.exitCode);
        runs->push_back(std::move(line));
        // Reads the code from the stored entry, since line has been moved from. Failed tests let
        // the plan go on; a setup error or an interruption ends it.
        if (runs->back().exitCode == kExitUsage || runs->back().exitCode == kExitInterrupted) break;
    }
    return worst;
}

// --keep: the bench stays up with a fresh M4 until a stop signal, with the command that runs
// the station on it by hand.
void HoldBenchForHandRuns(EmulatedBench* bench) {
    std::printf(
        "\nThe bench keeps running with a new M4 unit until this demo gets Ctrl-C or SIGTERM.\n"
        "To run the station on it by hand, in another shell:\n\n%s\n",
        bench->HandRunRecipe(2, kFirstRunFlags).c_str());
    // Nothing more is printed before the wait, so a buffered recipe might not show until the demo
    // ends.
    std::fflush(stdout);
    HoldStopSignals();
    WaitForStopSignal();
    bench->Stop();
}

}  // namespace

int RunDemo(const DemoOptions& options) {
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    HeldStops stops;
    EmulatedBench bench;
    DemoFolderRemoval folder(options, &bench);
    std::string error;
    if (!bench.Start(BenchOptions(options), &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        // Start may have got part of the way, so the bench is stopped before its folder is
        // removed.
        bench.Stop();
        folder.Now();
        return kExitUsage;
    }
    PrintBenchLine(options, bench);
    std::vector<RunLine> runs;
    int worst = RunDemoPlan(options, &bench, &runs);
    // Catches a stop signal that came after the last run had finished, which no run was there to
    // take.
    if (worst != kExitInterrupted && stops.Asked()) worst = kExitInterrupted;
    // The order of the tests matters: the new unit starts only when keep is set and the plan ended
    // without a setup error or an interruption. If the unit does not start, the bench is stopped
    // as in a demo without keep.
    bool keepRunning = options.keep && worst != kExitUsage && worst != kExitInterrupted &&
                       bench.StartUnit(DemoScenario(options.unit, false), &error);
    if (!keepRunning) bench.Stop();
    // Comes after Stop, so that the bench is not still working in the folder being deleted. With
    // keep set it does nothing.
    folder.Now();
    PrintSummary(runs, bench.Dir(), folder.Removes());
    if (keepRunning) HoldBenchForHandRuns(&bench);
    return worst;
}

PanelOptions BenchPanelOptions(EmulatedBench* bench, const std::string& unit) {
    PanelOptions panel;
    panel.settings.presets = DefaultPresets();
    panel.title = "emulated-bench";
    panel.supervisor.station = "emulated-bench";
    panel.supervisor.stationProgram = PartFor(bench->BinDir(), Part::Station);
    panel.supervisor.modulePath = PartFor(bench->BinDir(), Part::Module);
    panel.supervisor.resultsDir = bench->Dir() + "/results";
    panel.supervisor.logPath = bench->Dir() + "/panel-runs.log";
    // Holds the kind last asked for, starting with the M4 that the callers put on the bench. The
    // shared pointer gives copies of the hook one common value. After an M5 preset, another M5
    // preset changes nothing, while an M4 preset starts a new M4.
    auto m5 = std::make_shared<bool>(false);
    panel.supervisor.beforeRun = [bench, m5, unit](const Preset& preset, std::string* why) {
        bool wantM5 = preset.suite == 3;
        if (wantM5 == *m5) return true;
        *m5 = wantM5;
        return bench->StartUnit(DemoScenario(unit, wantM5), why);
    };
    return panel;
}

int ServeDemo(const DemoOptions& options) {
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    web::AccessSettings access;
    // Settled before the bench starts, so a wrong address or settings file leaves nothing to clean
    // up.
    if (!DemoPanelAccess(options, &access)) return kExitUsage;
    HoldStopSignals();
    EmulatedBench bench;
    std::string error;
    if (!bench.Start(BenchOptions(options), &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
    // The options carry a hook with a plain pointer to bench. The bench is therefore declared
    // before the panel and stopped after it.
    PanelOptions panel = BenchPanelOptions(&bench, options.unit);
    panel.settings.access = access;
    Panel server(panel);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("station demo: bench in %s, unit %s\npanel: %s\n", bench.Dir().c_str(), options.unit.c_str(),
                server.Url().c_str());
    std::fflush(stdout);
    WaitForStopSignal();
    server.Stop();
    bench.Stop();
    // A folder made for this demo goes with it.
    if (options.dir.empty() && !options.keep) {
        std::error_code ignored;
        // Leaves the folder before deleting it, in case it is the current one.
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(bench.Dir(), ignored);
    }
    return kExitPassed;
}

}  // namespace host
