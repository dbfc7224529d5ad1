// `station demo`: a whole emulated bench in one command. Builds a working folder, starts the
// bench emulator (unit, jig, meter on a pseudo-terminal) and the test server, runs suite 2 as
// a calibration run and a production run on one M4, then suite 3 on an M5, and stops all it
// started.
#pragma once

#include <cstdint>
#include <string>

#include "host/demo/demo_folder.h"
#include "host/panel/panel.h"

namespace host {

struct DemoOptions {
    std::string dir;                  // empty: a new folder under /tmp, removed at the end unless keep
    bool keep = false;                // leave the bench running and its folder in place after the runs
    double timeScale = kVirtualTime;  // bench seconds per real second, or virtual time
    std::string unit = "pro";         // pro, plain or faulty (a list: per fixture, or the shift's units in turn)
    std::string binDir;               // where corvane-sim and testserver are; empty: beside this program
    bool liveProgress = true;
    bool serve = false;                  // the panel on the bench instead of one pass of runs
    std::string listen = "127.0.0.1:0";  // the panel's address
    int fixtures = 1;                    // with serve: this many fixtures, a unit, jig and meter each
    std::string panelSettings;           // with serve: a station.toml whose [panel] gives token, TLS, sign-in hours
    int shift = 0;                       // this many units of the lot through calibration and production
};

// 0 when every run passed, 1 when a test did not pass or a run stopped, 2 when the bench could
// not be set up.
int RunDemo(const DemoOptions& options);

// Starts the bench and serves the operator panel on it until SIGINT or SIGTERM. Prints the
// panel's address. One fixture: several are ServeDemoFixtures' (demo_fixtures.h).
int ServeDemo(const DemoOptions& options);

class EmulatedBench;
// The panel on an emulated bench: the default presets, runs of the bench's module into its
// records folder; one unit sits on the bench at a time, so an M5 preset swaps in an M5 (and
// an M4 preset back a new M4 of the kind given).
PanelOptions BenchPanelOptions(EmulatedBench* bench, const std::string& unit);

// The panel's access of a served demo: its address (--listen) and, from --panel-settings, the
// [panel] token, TLS files and sign-in hours. False, with the message printed, when the address
// is not ADDRESS:PORT or the file's [panel] is wrong.
bool DemoPanelAccess(const DemoOptions& options, web::AccessSettings* access);

// The scenario file text of a unit kind; empty for an unknown kind.
std::string DemoScenario(const std::string& unit, bool m5);

// Unit `unit` of an emulated production lot (the scenario's "lot" section of the bench), and
// the value that drifts through the lot when one does.
struct LotUnit {
    uint32_t unit = 0;
    uint64_t seed = 1;
    std::string drift;  // a lot drift's value name (sim/README.md); empty: none
    double perUnit = 0.0;
    uint32_t driftFrom = 0;
};
// The scenario of a unit of the kind drawn from the lot, as it comes to the station: its serial
// blank, the factory's MAC. Empty for an unknown kind.
std::string LotUnitScenario(const std::string& unit, const LotUnit& lot);

}  // namespace host
