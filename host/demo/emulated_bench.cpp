/*
 * Runs a test server and a bench emulator as child processes around one folder, and runs the
 * station module against them. Start must come first: it settles folder, secrets, clock and
 * server, then writes the settings that name the server's port. StartUnit then puts a unit on the
 * bench, and can be repeated for the next one. Ports are chosen by the system and read back from
 * the lines the children print, so the later steps depend on those lines having arrived.
 */
#include "host/demo/emulated_bench.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "host/commands/run_command.h"
#include "host/common/durable_file.h"
#include "host/demo/working_folder.h"
#include "host/run/run_flags.h"
#include "platform/bench_clock.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace host {

namespace {
// Granted to each awaited line separately, so starting a child that is waited on twice can take up
// to double this.
constexpr std::chrono::seconds kStartTimeout{20};
}  // namespace

bool EmulatedBench::MakeFolder(const Options& options, std::string* error) {
    if (!MakeWorkingFolder(options.dir, "/tmp", "station-bench", &dir_, error)) return false;
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/usb", ec);
    if (ec) {
        *error = "cannot make " + dir_ + "/usb: " + ec.message();
        return false;
    }
    return true;
}

bool EmulatedBench::Start(const Options& options, std::string* error) {
    // Zero and negative scales both end up as exactly kVirtualTime, which the equality tests here
    // and in StationSettingsText rely on.
    timeScale_ = options.timeScale > 0 ? options.timeScale : kVirtualTime;
    binDir_ = options.binDir.empty() ? BesideThisProgram() : options.binDir;
    database_ = options.database;
    processWide_ = options.processWide;
    if (!MakeFolder(options, error)) return false;
    // A borrowed server knows only the password its own bench wrote to stations.txt, so this bench
    // must take over the same secrets. The other bench must have been started already, or its port
    // below would still be 0.
    secrets_ = options.serverOf ? options.serverOf->secrets_ : NewSecrets();
    // The station and the emulator keep one bench time: on virtual time the emulator's, which
    // starts afresh with the folder; else scaled from a shared origin.
    std::error_code ec;
    // A page left from an earlier use of the folder would carry its old bench time over. A page
    // that does not exist is no error, and ec is not looked at.
    std::filesystem::remove(platform::BenchClockPagePath(platform::BenchClockPath(dir_ + "/station.toml")), ec);
    // The origin goes into this process's environment even when processWide_ is false. On virtual
    // time an inherited value is removed, so it also stays out of HandRunRecipe.
    if (timeScale_ == kVirtualTime) {
        ::unsetenv(platform::kClockOriginVariable);
    } else {
        char origin[64];
        std::snprintf(origin, sizeof origin, "%.6f", platform::RealClock().Now());
        ::setenv(platform::kClockOriginVariable, origin, 1);
    }
    if (processWide_) {
        ::setenv("CVM_USB_BUS", (dir_ + "/usb").c_str(), 1);
        ::setenv("STATION_SETTINGS", (dir_ + "/station.toml").c_str(), 1);
    }
    if (options.serverOf) {
        serverPort_ = options.serverOf->serverPort_;
        httpUrl_ = options.serverOf->httpUrl_;
    } else if (!StartServer(options, error)) {
        return false;
    }
    // Written only now because the server's port and URL are unknown until it has reported them.
    // If httpUrl_ is empty, upload leaves fleetUrl empty and the settings get no [fleet] section.
    DemoFolderOptions folder;
    folder.dir = dir_;
    folder.timeScale = timeScale_;
    folder.serverPort = serverPort_;
    folder.meterPort = dir_ + "/meter";
    folder.serialFile = options.serialFile;
    if (options.upload) folder.fleetUrl = httpUrl_;
    if (!WriteDemoFolder(folder, secrets_, error)) return false;
    // The module reads its station files from the working folder.
    if (processWide_ && ::chdir(dir_.c_str()) != 0) {
        *error = "cannot enter " + dir_;
        return false;
    }
    return true;
}

namespace {
// The port of an endpoint line ("listening on 127.0.0.1:40321"); 0 when it names none.
int EndpointPort(const std::optional<std::string>& endpoint) {
    std::string host;
    uint16_t port = 0;
    // No line at all, as after a timeout, and an unreadable one both give 0, which the callers
    // treat as a failed start.
    if (!endpoint || !platform::ParseHostPort(*endpoint, nullptr, &host, &port)) return 0;
    return port;
}
}  // namespace

bool EmulatedBench::StartServer(const Options& options, std::string* error) {
    char stations[128];
    std::snprintf(stations, sizeof stations, "# name password label\nZORedoD4 0x%08X bench\n", secrets_.password);
    std::string stationsPath = dir_ + "/stations.txt";
    if (!WriteFileWhole(stationsPath, stations, error)) return false;
    ::chmod(stationsPath.c_str(), 0600);
    // Port 0 lets the system pick a free one, so several benches can run side by side.
    std::vector<std::string> arguments = {"--db",       database_.empty() ? dir_ + "/server.db" : database_,
                                          "--listen",   "127.0.0.1:0",
                                          "--stations", stationsPath};
    // Block 1 starts at serial 470110002 and MAC 0x902E87012001. Blocks lie 100000 serials but
    // only 65536 MACs apart, so the MACs set how many units fit in a block.
    if (options.serialBlock > 0) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "0x%llX",
                      0x902E87002001ULL + 0x10000ULL * static_cast<unsigned>(options.serialBlock));
        arguments.insert(
            arguments.end(),
            {"--serial-first", std::to_string(470010002ULL + 100000ULL * options.serialBlock), "--mac-first", mac});
    }
    if (options.http) arguments.insert(arguments.end(), {"--http", "127.0.0.1:0"});
    if (!server_.Start(PartFor(binDir_, Part::TestServer), arguments, dir_ + "/testserver.log", error)) return false;
    serverPort_ = EndpointPort(server_.WaitFor("listening on ", kStartTimeout));
    if (serverPort_ <= 0) {
        *error = "the test server did not start; see " + dir_ + "/testserver.log";
        return false;
    }
    // Without --http no dashboard line was asked for, so waiting for one would only use up the
    // timeout.
    if (!options.http) return true;
    auto url = server_.WaitFor("dashboard ", kStartTimeout);
    if (!url) {
        *error = "the test server's HTTP listener did not start; see " + dir_ + "/testserver.log";
        return false;
    }
    httpUrl_ = *url;
    while (!httpUrl_.empty() && httpUrl_.back() == '/') httpUrl_.pop_back();
    return true;
}

bool EmulatedBench::StartUnit(const std::string& scenario, std::string* error) {
    // The old emulator must be gone first, since the new one takes over the same usb folder and
    // meter link.
    unit_.Stop();
    // Counting up gives every unit a scenario file of its own, and the earlier ones stay in the
    // folder for a later look.
    std::string scenarioPath = dir_ + "/scenario-" + std::to_string(++unitCount_) + ".json";
    if (!WriteFileWhole(scenarioPath, scenario, error)) return false;
    if (!unit_.Start(PartFor(binDir_, Part::Emulator),
                     {"--scenario", scenarioPath, "--usb-bus", dir_ + "/usb", "--tcp", "127.0.0.2:0", "--settings",
                      dir_ + "/station.toml", "--meter-pty", dir_ + "/meter"},
                     dir_ + "/corvane-sim.log", error))
        return false;
    // The unit's Ethernet port: the device library reaches its address on this port.
    tcpPort_ = EndpointPort(unit_.WaitFor("tcp ", kStartTimeout));
    if (tcpPort_ <= 0) {
        *error = "the bench emulator did not start; see " + dir_ + "/corvane-sim.log";
        return false;
    }
    // The port is new with every unit, so a RunEnvironment map taken before this call is out of
    // date after it.
    if (processWide_) ::setenv("CVM_TCP_PORT", std::to_string(tcpPort_).c_str(), 1);
    if (!unit_.WaitFor("meter ", kStartTimeout)) {
        *error = "the bench emulator gave no meter; see " + dir_ + "/corvane-sim.log";
        return false;
    }
    return true;
}

std::map<std::string, std::string> EmulatedBench::RunEnvironment() const {
    return {{"CVM_USB_BUS", dir_ + "/usb"},
            {"STATION_SETTINGS", dir_ + "/station.toml"},
            {"CVM_TCP_PORT", std::to_string(tcpPort_)}};
}

int EmulatedBench::Run(int32_t suite, uint32_t runFlags, bool liveProgress, RunOutcome* outcome,
                       std::string* recordPath) {
    RunOptions run;
    run.suite = suite;
    run.runFlags = runFlags;
    run.modulePath = PartFor(binDir_, Part::Module);
    run.targets.resultsDir = dir_ + "/results";
    run.station = "emulated-bench";
    run.liveProgress = liveProgress;
    // Taken over at the start of the run, so onAbort has to be set before Run is called.
    run.onAbort = onAbort;
    return RunCommand(run, outcome, recordPath);
}

std::string EmulatedBench::HandRunRecipe(int32_t suite, uint32_t runFlags) const {
    std::string recipe;
    for (const char* name : {"CVM_USB_BUS", "CVM_TCP_PORT", "STATION_SETTINGS", platform::kClockOriginVariable}) {
        const char* value = std::getenv(name);
        // Variables that are not set are left out, such as the clock origin on virtual time. The
        // values come from this process, so the recipe fits a bench started with processWide.
        if (value) recipe += std::string("export ") + name + "=" + Quoted(value) + "\n";
    }
    recipe += "cd " + Quoted(dir_) + " && " + Quoted(PartFor(binDir_, Part::Station)) + " run --suite " +
              std::to_string(suite) + " --flags " + RunFlagsText(runFlags) + " --module " +
              Quoted(PartFor(binDir_, Part::Module)) + "\n";
    return recipe;
}

void EmulatedBench::Stop() {
    unit_.Stop();
    server_.Stop();
}

}  // namespace host
