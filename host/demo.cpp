/*
 * Runs the station against an emulated bench, either as a fixed plan of three runs or behind the
 * operator panel. RunDemo starts the bench and a unit, works through the plan, stops the bench and
 * prints a table of outcomes. ServeDemo sets up the same bench but hands it to a Panel, whose
 * beforeRun hook swaps the unit to suit the chosen preset. DemoScenario supplies the unit
 * descriptions to both, and its empty result marks a kind that is not known.
 */
#include "host/demo.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "host/child_process.h"
#include "host/demo_fixtures.h"
#include "host/emulated_bench.h"
#include "host/panel.h"
#include "host/run_command.h"
#include "host/run_flags.h"

namespace host {

namespace {

struct RunLine {
    std::string title;
    RunOutcome outcome;
    int exitCode;
    std::string record;
};

void PrintSummary(const std::vector<RunLine>& runs, const std::string& dir) {
    std::printf("\n%-34s %6s %6s %6s %6s  %s\n", "run", "tests", "passed", "other", "exit", "record");
    for (const RunLine& r : runs) {
        int passed = 0;
        for (const auto& t : r.outcome.tests) passed += t.status == Passed;
        // Counted from the outcome's list of tests, while the tests column prints the separate
        // testCount, so passed and other need not add up to it.
        int other = static_cast<int>(r.outcome.tests.size()) - passed;
        std::printf("%-34s %6d %6d %6d %6d  %s\n", r.title.c_str(), r.outcome.testCount, passed, other, r.exitCode,
                    r.record.c_str());
    }
    std::printf("\nworking folder: %s\nresults:        %s/results\ntest server:    testserver report --db %s/server.db\n",
                dir.c_str(), dir.c_str(), dir.c_str());
}

}  // namespace

// With m5 set the kind is ignored and an M5 comes back for whatever name is given. Otherwise the
// kind picks an M4; faulty is the pro one with a digital short and a jig temperature of 330 K
// added.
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
    // Asked with m5 false, because the M5 scenario is returned even for an unknown kind and would
    // hide a mistyped one. Nothing has been started yet, so there is nothing to undo.
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    StopChildrenOnSignal();
    EmulatedBench bench;
    EmulatedBench::Options benchOptions;
    benchOptions.dir = options.dir;
    benchOptions.timeScale = options.timeScale;
    benchOptions.binDir = options.binDir;
    std::string error;
    if (!bench.Start(benchOptions, &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("station demo: bench in %s, %g bench seconds per second, unit %s\n", bench.Dir().c_str(),
                options.timeScale, options.unit.c_str());

    struct Planned {
        const char* title;
        int32_t suite;
        uint32_t flags;
        bool m5;
    } plan[] = {
        // The first run of a new unit also gives it a serial number and a MAC address.
        {"M4 calibration run", 2, FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac, false},
        {"M4 production run", 2, FullSet | JigAttached | UseServer, false},
        {"M5 calibration", 3, FullSet | CalibrationRun, true},
    };
    std::vector<RunLine> runs;
    int worst = kExitPassed;
    for (const Planned& p : plan) {
        // The M4 stays on the bench for the first two runs and is replaced just before the M5 run.
        // If that fails, the runs done so far still reach the summary.
        if (p.m5 && !bench.StartUnit(DemoScenario(options.unit, true), &error)) {
            std::fprintf(stderr, "station demo: %s\n", error.c_str());
            worst = kExitUsage;
            break;
        }
        std::printf("\n== %s: suite %d, %s\n", p.title, p.suite, RunFlagsText(p.flags).c_str());
        RunLine line{p.title, {}, 0, {}};
        line.exitCode = bench.Run(p.suite, p.flags, options.liveProgress, &line.outcome, &line.record);
        // Relies on a larger exit code being the worse one: runs ending 0, 1, 0 give 1.
        if (line.exitCode > worst) worst = line.exitCode;
        runs.push_back(std::move(line));
        // A run that could not be set up ends the plan; failed tests do not.
        if (worst == kExitUsage) break;
    }
    bench.Stop();
    PrintSummary(runs, bench.Dir());
    return worst;
}

PanelOptions BenchPanelOptions(EmulatedBench* bench, const std::string& unit) {
    PanelOptions panel;
    panel.settings.presets = DefaultPresets();
    panel.title = "emulated-bench";
    panel.supervisor.station = "emulated-bench";
    panel.supervisor.stationProgram = bench->BinDir() + "/station";
    panel.supervisor.modulePath = bench->BinDir() + "/libzoredod4.so";
    panel.supervisor.resultsDir = bench->Dir() + "/results";
    panel.supervisor.logPath = bench->Dir() + "/panel-runs.log";
    // The kind of unit last asked for, false at first because the callers start an M4. It sits
    // behind a shared pointer so that copies of the hook see one value. Presets of suites 2, 3, 3,
    // 2 start an M5 before the second run and a new M4 before the fourth.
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
    // Goes ahead of the kind check, which takes a single name and would refuse a list such as
    // pro,faulty.
    if (options.fixtures > 1) return ServeDemoFixtures(options);
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    std::string host;
    int port = 0;
    if (!ParseListenAddress(options.listen, &host, &port)) {
        std::fprintf(stderr, "station demo: --listen must be ADDRESS:PORT\n");
        return kExitUsage;
    }
    HoldStopSignals();
    EmulatedBench bench;
    EmulatedBench::Options benchOptions;
    benchOptions.dir = options.dir;
    benchOptions.timeScale = options.timeScale;
    benchOptions.binDir = options.binDir;
    std::string error;
    if (!bench.Start(benchOptions, &error) || !bench.StartUnit(DemoScenario(options.unit, false), &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
    // The hook inside these options keeps a plain pointer to bench, so the bench must outlive the
    // panel. That is why it is declared first and stopped last.
    PanelOptions panel = BenchPanelOptions(&bench, options.unit);
    panel.settings.access.host = host;
    panel.settings.access.port = port;
    Panel server(panel);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("station demo: bench in %s, unit %s\npanel: %s\n", bench.Dir().c_str(), options.unit.c_str(),
                server.Url().c_str());
    // The process now waits for a signal; without the flush the panel's address could sit in the
    // buffer when stdout is a pipe.
    std::fflush(stdout);
    WaitForStopSignal();
    server.Stop();
    bench.Stop();
    return kExitPassed;
}

}  // namespace host
