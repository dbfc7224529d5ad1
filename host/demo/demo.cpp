#include "host/demo/demo.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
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

std::string DemoScenario(const std::string& unit, bool m5) {
    if (m5) return "{\n  \"model\": \"m5\"\n}\n";
    if (unit == "pro") return "{\n  \"model\": \"m4\",\n  \"pro\": true\n}\n";
    if (unit == "plain") return "{\n  \"model\": \"m4\",\n  \"pro\": false\n}\n";
    if (unit == "faulty")
        return "{\n  \"model\": \"m4\",\n  \"pro\": true,\n  \"features\": {\n"
               "    \"bench\": {\"digital\": {\"shorts\": [[5, 9]]}, \"jig\": {\"temperature_k\": 330.0}}\n  }\n}\n";
    return {};
}

int RunDemo(const DemoOptions& options) {
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    // SIGINT and SIGTERM wait while the bench starts and between runs: each run takes them
    // (its first test not started, or after the running one) and the demo then cleans up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    auto stopAsked = [&stopSignals] {
        timespec none{0, 0};
        return sigtimedwait(&stopSignals, nullptr, &none) > 0;
    };
    EmulatedBench bench;
    std::string error;
    std::error_code ec;
    std::filesystem::path home = std::filesystem::current_path(ec);
    // A folder made for this demo goes when the demo ends, also when a second signal ends it.
    bool removeDir = options.dir.empty() && !options.keep;
    bench.onAbort = [&bench, removeDir] {
        if (removeDir) {
            std::error_code ignored;
            std::filesystem::remove_all(bench.Dir(), ignored);
        }
    };
    auto removeFolder = [&] {
        if (!removeDir || bench.Dir().empty()) return;
        std::error_code ignored;
        std::filesystem::current_path(home.empty() ? std::filesystem::path("/") : home, ignored);
        std::filesystem::remove_all(bench.Dir(), ignored);
    };
    if (!bench.Start(BenchOptions(options), &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        bench.Stop();
        removeFolder();
        return kExitUsage;
    }
    if (options.timeScale == kVirtualTime)
        std::printf("station demo: bench in %s, on virtual time, unit %s\n", bench.Dir().c_str(), options.unit.c_str());
    else
        std::printf("station demo: bench in %s, %g bench seconds per second, unit %s\n", bench.Dir().c_str(),
                    options.timeScale, options.unit.c_str());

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
    std::vector<RunLine> runs;
    int worst = kExitPassed;
    for (const Planned& p : plan) {
        if (p.m5 && !bench.StartUnit(DemoScenario(options.unit, true), &error)) {
            std::fprintf(stderr, "station demo: %s\n", error.c_str());
            worst = kExitUsage;
            break;
        }
        std::printf("\n== %s: suite %d, %s\n", p.title, p.suite, RunFlagsText(p.flags).c_str());
        RunLine line{p.title, {}, 0, {}};
        line.exitCode = bench.Run(p.suite, p.flags, options.liveProgress, &line.outcome, &line.record);
        if (line.exitCode > worst) worst = line.exitCode;
        runs.push_back(std::move(line));
        if (runs.back().exitCode == kExitUsage || runs.back().exitCode == kExitInterrupted) break;
    }
    if (worst != kExitInterrupted && stopAsked()) worst = kExitInterrupted;
    bool keepRunning = options.keep && worst != kExitUsage && worst != kExitInterrupted &&
                       bench.StartUnit(DemoScenario(options.unit, false), &error);
    if (!keepRunning) bench.Stop();
    removeFolder();
    PrintSummary(runs, bench.Dir(), removeDir);
    if (keepRunning) {
        std::printf(
            "\nThe bench keeps running with a new M4 unit until this demo gets Ctrl-C or SIGTERM.\n"
            "To run the station on it by hand, in another shell:\n\n%s\n",
            bench.HandRunRecipe(2, kFirstRunFlags).c_str());
        std::fflush(stdout);
        HoldStopSignals();
        WaitForStopSignal();
        bench.Stop();
    }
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
    if (!DemoPanelAccess(options, &access)) return kExitUsage;
    HoldStopSignals();
    EmulatedBench bench;
    std::string error;
    if (!bench.Start(BenchOptions(options), &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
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
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(bench.Dir(), ignored);
    }
    return kExitPassed;
}

}  // namespace host
