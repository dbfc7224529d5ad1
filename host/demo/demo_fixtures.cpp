/*
 * Serves one operator panel over several emulated benches, one per fixture. FixtureBenches::Start
 * makes a common folder, starts a bench in a subfolder for each fixture, then starts the units and
 * writes the station.toml that describes them. MakePanel reads that file back and ties each
 * fixture's column to its bench, so it needs a Start that succeeded. benches_ and units_ run in
 * parallel, with index 0 for fixture-1. ServeDemoFixtures checks the options, joins these steps
 * and takes them down in reverse.
 */
#include "host/demo/demo_fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "host/commands/run_command.h"
#include "host/common/durable_file.h"
#include "host/demo/working_folder.h"
#include "host/panel/fixture_columns.h"
#include "host/panel/fixture_settings.h"

namespace host {

// Splits at commas and checks each name exactly as written: "pro,faulty" gives two kinds, while
// "pro, faulty" fails on the space and "pro,,plain" on the empty name. An empty text gives no
// kinds and fails too. The output is untouched on failure.
bool ParseUnitKinds(const std::string& text, std::vector<std::string>* out) {
    std::vector<std::string> kinds;
    std::stringstream list(text);
    std::string kind;
    while (std::getline(list, kind, ',')) {
        if (DemoScenario(kind, false).empty()) return false;
        kinds.push_back(kind);
    }
    if (kinds.empty()) return false;
    *out = std::move(kinds);
    return true;
}

bool FixtureBenches::Start(const Options& options, std::string* error) {
    if (!MakeWorkingFolder(options.dir, "/tmp", "station-fixtures", &dir_, error)) return false;
    std::string settings = "# The fixtures of this station; each folder holds its own station.toml.\n";
    for (int k = 1; k <= options.fixtures; ++k) {
        std::string name = "fixture-" + std::to_string(k);
        EmulatedBench::Options bench;
        bench.dir = dir_ + "/" + name;
        bench.timeScale = options.timeScale;
        bench.binDir = options.binDir;
        bench.serialBlock = k - 1;
        // Stored before it is started, so that Stop also reaches a bench that failed half way. The
        // pointer keeps its address steady while the vector grows.
        benches_.push_back(std::make_unique<EmulatedBench>());
        if (!benches_.back()->Start(bench, error)) return false;
        // The last kind covers the remaining fixtures: pro,faulty on three fixtures gives pro,
        // faulty, faulty.
        units_.push_back(options.units.empty() ? "pro"
                                               : options.units[std::min<size_t>(k - 1, options.units.size() - 1)]);
        settings += "\n[[fixture]]\nname = \"" + name + "\"\ndir = \"" + name + "\"\nusb_bus = \"" + name + "/usb\"\n";
    }
    // Every bench set the shared clock origin in turn; the units start now, on the last one.
    for (size_t k = 0; k < benches_.size(); ++k) {
        if (!benches_[k]->StartUnit(DemoScenario(units_[k], false), error)) return false;
    }
    if (!WriteFileWhole(dir_ + "/station.toml", settings, error)) return false;
    if (::chdir(dir_.c_str()) != 0) {
        *error = "cannot enter " + dir_;
        return false;
    }
    ::setenv("STATION_SETTINGS", (dir_ + "/station.toml").c_str(), 1);
    return true;
}

bool FixtureBenches::MakePanel(PanelOptions* out, std::string* error) {
    std::vector<Fixture> fixtures;
    if (!LoadFixtures(dir_ + "/station.toml", &fixtures, error)) return false;
    PanelOptions panel = BenchPanelOptions(benches_.at(0).get(), units_.at(0));
    // The options come from the first bench, so its hook would swap that bench's unit for
    // whichever fixture ran. It is cleared here and set per fixture below.
    panel.supervisor.beforeRun = nullptr;
    if (!FixtureColumns(fixtures, panel.supervisor, &panel.fixtures, error)) return false;
    for (size_t k = 0; k < panel.fixtures.size() && k < benches_.size(); ++k) {
        EmulatedBench* bench = benches_[k].get();
        SupervisorOptions& s = panel.fixtures[k].supervisor;
        // A separate call per bench gives each hook its own record of the unit kind, so a swap on
        // one fixture does not affect another.
        s.beforeRun = BenchPanelOptions(bench, units_[k]).supervisor.beforeRun;
        // Copied before the member is replaced; calling s.environment from inside the new function
        // would call itself.
        auto fixtureEnvironment = s.environment;
        // The unit's Ethernet port changes when the bench swaps its unit: read it at each start.
        s.environment = [fixtureEnvironment, bench] {
            auto all = fixtureEnvironment();
            all["CVM_TCP_PORT"] = std::to_string(bench->TcpPort());
            return all;
        };
    }
    *out = std::move(panel);
    return true;
}

void FixtureBenches::Stop() {
    for (auto& bench : benches_) bench->Stop();
}

int ServeDemoFixtures(const DemoOptions& options) {
    FixtureBenches::Options benches;
    if (!ParseUnitKinds(options.unit, &benches.units)) {
        std::fprintf(stderr, "station demo: --unit must be pro, plain or faulty, or one per fixture (pro,faulty)\n");
        return kExitUsage;
    }
    web::AccessSettings access;
    if (!DemoPanelAccess(options, &access)) return kExitUsage;
    benches.dir = options.dir;
    benches.fixtures = options.fixtures;
    benches.timeScale = options.timeScale;
    benches.binDir = options.binDir;
    HoldStopSignals();
    FixtureBenches station;
    PanelOptions panel;
    std::string error;
    if (!station.Start(benches, &error) || !station.MakePanel(&panel, &error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        // Start may fail with some benches already up, and Stop goes through those stored so far.
        station.Stop();
        return kExitUsage;
    }
    panel.settings.access = access;
    host::Panel server(panel);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "station demo: %s\n", error.c_str());
        station.Stop();
        return kExitUsage;
    }
    std::printf("station demo: %d fixtures in %s, units %s\npanel: %s\n", options.fixtures, station.Dir().c_str(),
                options.unit.c_str(), server.Url().c_str());
    std::fflush(stdout);
    WaitForStopSignal();
    // The panel goes first, because its hooks hold plain pointers to the benches.
    server.Stop();
    station.Stop();
    return kExitPassed;
}

}  // namespace host
