#include "host/demo.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/child_process.h"
#include "host/demo_folder.h"
#include "host/module.h"
#include "host/results.h"
#include "host/run_command.h"
#include "host/run_flags.h"
#include "platform/clock.h"

namespace host {

namespace {

constexpr std::chrono::seconds kStartTimeout{20};

struct Bench {
    std::string dir;
    std::string binDir;
    double timeScale;
    DemoSecrets secrets;
    ChildProcess server;
    ChildProcess unit;
    int serverPort = 0;
};

std::string BesideThisProgram() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

bool Fail(const std::string& message) {
    std::fprintf(stderr, "station demo: %s\n", message.c_str());
    return false;
}

bool StartServer(Bench* bench) {
    char stations[128];
    std::snprintf(stations, sizeof stations, "# name password label\nZORedoD4 0x%08X demo-bench\n",
                  bench->secrets.password);
    std::string error;
    std::string stationsPath = bench->dir + "/stations.txt";
    if (!WriteFileWhole(stationsPath, stations, &error)) return Fail(error);
    ::chmod(stationsPath.c_str(), 0600);
    if (!bench->server.Start(bench->binDir + "/testserver",
                             {"--db", bench->dir + "/server.db", "--listen", "127.0.0.1:0", "--stations", stationsPath},
                             bench->dir + "/testserver.log", &error))
        return Fail(error);
    auto endpoint = bench->server.WaitFor("listening on ", kStartTimeout);
    if (!endpoint) return Fail("the test server did not start; see " + bench->dir + "/testserver.log");
    bench->serverPort = std::atoi(endpoint->substr(endpoint->rfind(':') + 1).c_str());
    return bench->serverPort > 0 || Fail("the test server printed no port");
}

// Writes the settings (which name the server's port) and the station files.
bool WriteFolder(Bench* bench) {
    DemoFolderOptions folder;
    folder.dir = bench->dir;
    folder.timeScale = bench->timeScale;
    folder.serverPort = bench->serverPort;
    folder.meterPort = bench->dir + "/meter";
    std::string error;
    return WriteDemoFolder(folder, bench->secrets, &error) || Fail(error);
}

bool StartUnit(Bench* bench, const std::string& unit, bool m5) {
    bench->unit.Stop();
    std::string error;
    std::string scenarioPath = bench->dir + (m5 ? "/scenario-m5.json" : "/scenario-m4.json");
    if (!WriteFileWhole(scenarioPath, DemoScenario(unit, m5), &error)) return Fail(error);
    if (!bench->unit.Start(bench->binDir + "/corvane-sim",
                           {"--scenario", scenarioPath, "--usb-bus", bench->dir + "/usb", "--tcp", "127.0.0.2:0",
                            "--settings", bench->dir + "/station.toml", "--meter-pty", bench->dir + "/meter"},
                           bench->dir + "/corvane-sim.log", &error))
        return Fail(error);
    std::string seen;
    auto tcp = bench->unit.WaitFor("tcp ", kStartTimeout, &seen);
    if (!tcp) return Fail("the bench emulator did not start; see " + bench->dir + "/corvane-sim.log");
    // The unit's Ethernet port: the device library reaches its address on this port.
    ::setenv("CVM_TCP_PORT", tcp->substr(tcp->rfind(':') + 1).c_str(), 1);
    if (!bench->unit.WaitFor("meter ", kStartTimeout, &seen))
        return Fail("the bench emulator gave no meter; see " + bench->dir + "/corvane-sim.log");
    return true;
}

struct RunLine {
    std::string title;
    RunOutcome outcome;
    int exitCode;
    std::string record;
};

void PrintSummary(const std::vector<RunLine>& runs, const Bench& bench) {
    std::printf("\n%-34s %6s %6s %6s %6s  %s\n", "run", "tests", "passed", "other", "exit", "record");
    for (const RunLine& r : runs) {
        int passed = 0;
        for (const auto& t : r.outcome.tests) passed += t.status == Passed;
        int other = static_cast<int>(r.outcome.tests.size()) - passed;
        std::printf("%-34s %6d %6d %6d %6d  %s\n", r.title.c_str(), r.outcome.testCount, passed, other, r.exitCode,
                    r.record.c_str());
    }
    std::printf("\nworking folder: %s\nresults:        %s/results\ntest server:    testserver report --db %s/server.db\n",
                bench.dir.c_str(), bench.dir.c_str(), bench.dir.c_str());
}

}  // namespace

std::string DemoScenario(const std::string& unit, bool m5) {
    if (m5) return "{\n  \"model\": \"m5\"\n}\n";
    if (unit == "pro") return "{\n  \"model\": \"m4\",\n  \"pro\": true\n}\n";
    if (unit == "plain") return "{\n  \"model\": \"m4\",\n  \"pro\": false\n}\n";
    if (unit == "faulty")
        return "{\n  \"model\": \"m4\",\n  \"pro\": true,\n  \"features\": {\n"
               "    \"digital\": {\"shorts\": [[5, 9]]},\n"
               "    \"analog\": {\"supply_volts\": 4.1}\n  }\n}\n";
    return {};
}

int RunDemo(const DemoOptions& options) {
    if (DemoScenario(options.unit, false).empty()) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty\n");
        return kExitUsage;
    }
    Bench bench;
    bench.timeScale = options.timeScale > 0 ? options.timeScale : 1.0;
    bench.binDir = options.binDir.empty() ? BesideThisProgram() : options.binDir;
    if (options.dir.empty()) {
        char pattern[] = "/tmp/station-demo-XXXXXX";
        if (!mkdtemp(pattern)) return Fail("cannot make a working folder under /tmp"), kExitUsage;
        bench.dir = pattern;
    } else {
        bench.dir = std::filesystem::absolute(options.dir).string();
    }
    std::error_code ec;
    std::filesystem::create_directories(bench.dir + "/usb", ec);
    bench.secrets = NewSecrets();
    StopChildrenOnSignal();

    // The station and the emulator keep one bench time.
    char origin[64];
    std::snprintf(origin, sizeof origin, "%.6f", platform::RealClock().Now());
    ::setenv(platform::kClockOriginVariable, origin, 1);
    ::setenv("CVM_USB_BUS", (bench.dir + "/usb").c_str(), 1);
    ::setenv("STATION_SETTINGS", (bench.dir + "/station.toml").c_str(), 1);

    std::printf("station demo: bench in %s, %g bench seconds per second, unit %s\n", bench.dir.c_str(),
                bench.timeScale, options.unit.c_str());
    if (!StartServer(&bench) || !WriteFolder(&bench) || !StartUnit(&bench, options.unit, false)) return kExitUsage;
    // The module reads its station files from the working folder.
    if (::chdir(bench.dir.c_str()) != 0) return Fail("cannot enter " + bench.dir), kExitUsage;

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
        if (p.m5 && !StartUnit(&bench, options.unit, true)) return kExitUsage;
        std::printf("\n== %s: suite %d, %s\n", p.title, p.suite, RunFlagsText(p.flags).c_str());
        RunOptions run;
        run.suite = p.suite;
        run.runFlags = p.flags;
        run.modulePath = bench.binDir + "/libzoredod4.so";
        run.resultsDir = bench.dir + "/results";
        run.station = "demo-bench";
        run.liveProgress = options.liveProgress;
        RunLine line{p.title, {}, 0, {}};
        line.exitCode = RunCommand(run, &line.outcome, &line.record);
        if (line.exitCode > worst) worst = line.exitCode;
        runs.push_back(std::move(line));
        if (worst == kExitUsage) break;
    }
    bench.unit.Stop();
    bench.server.Stop();
    PrintSummary(runs, bench);
    return worst;
}

}  // namespace host
