// station: the test-executive host. Loads the test module, selects a suite's tests by run
// flags and runs them on one unit.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include "host/commands/check_command.h"
#include "host/commands/results_command.h"
#include "host/commands/run_command.h"
#include "host/commands/upload_command.h"
#include "host/demo/demo.h"
#include "host/demo/demo_fixtures.h"
#include "host/demo/shift.h"
#include "host/panel/panel.h"
#include "host/run/event_pipe.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "host/run/runner.h"
#include "platform/command_line.h"

namespace {

using host::kExitPassed;
using host::kExitUsage;

// What the command line says about a suite, still as text. Choose parses the flags later. The
// default suite counts only for check, since list and run require --suite.
struct SuiteOptions {
    int32_t suite = 2;
    std::string flags;
    std::string module;
};

// Shared by list and run, where suite and flags are required; check adds its own, as both are
// optional there. The parser keeps pointers into *options and fills them during parsing, so the
// object must outlive that.
void AddSuiteOptions(CLI::App* command, SuiteOptions* options) {
    command->add_option("--suite", options->suite, "suite number: 2 (M4 production) or 3 (M5 calibration)")->required();
    command
        ->add_option("--flags", options->flags,
                     "run flags: names joined by commas (FullSet,JigAttached,UseServer,CalibrationRun) or a "
                     "number (0x70080)")
        ->required();
    command->add_option("--module", options->module, "test module to load (default: the station's own)");
}

// What a list, a run or a check is of, from its command line; false, with the message printed,
// when the run flags are not understood.
bool Choose(const SuiteOptions& options, const std::string& runFlags, host::SuiteRun* out) {
    std::string error;
    auto flags = host::ParseRunFlags(runFlags, &error);
    if (!flags) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return false;
    }
    // Written only after the flags have parsed, so a failure leaves *out as it was. Check and Run
    // pass their larger option types here, which derive from SuiteRun; just the part they share is
    // set.
    out->suite = options.suite;
    out->runFlags = *flags;
    out->modulePath = options.module;
    return true;
}

// Chooses first and loads second, so a mistyped flag is reported before any code of the test
// module runs. *flags is set even when the load then fails; use it only after true.
bool Prepare(const SuiteOptions& options, host::Module* module, uint32_t* flags) {
    host::SuiteRun chosen;
    if (!Choose(options, options.flags, &chosen)) return false;
    *flags = chosen.runFlags;
    std::string error;
    if (!host::LoadModuleWithSuite(chosen.modulePath, chosen.suite, module, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Prints the tests the flags select. Errors go to stderr, so stdout carries nothing but the
// listing.
int List(const SuiteOptions& options, bool json) {
    host::Module module;
    uint32_t flags = 0;
    if (!Prepare(options, &module, &flags)) return kExitUsage;
    host::RunOutcome outcome;
    std::string error;
    if (!host::ListSuite(module, options.suite, flags, &outcome, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
    }
    // Returns before the text listing, so that stdout holds one JSON document and nothing else.
    // The replace handler puts a substitute character in place of bytes that are not valid UTF-8,
    // where dump would otherwise throw.
    if (json) {
        std::printf("%s\n",
                    host::ListJson(outcome).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return kExitPassed;
    }
    std::printf("%s, suite %d, flags %s (%s)\n", outcome.versionText.c_str(), options.suite,
                host::RunFlagsHex(flags).c_str(), host::RunFlagsText(flags).c_str());
    // Positions count from 0, as reportIndex does: with a reportIndex of 3, the fourth name gets
    // the mark. The cast makes the comparison one of signed values.
    for (size_t k = 0; k < outcome.names.size(); ++k) {
        std::printf("%2zu  %s%s\n", k, outcome.names[k].c_str(),
                    static_cast<int32_t>(k) == outcome.reportIndex ? "  (reports the run)" : "");
    }
    std::printf("%d tests", outcome.testCount);
    // Only suite 2 gets a remark about its reporting test, such as "12 tests, report index 11".
    // For another suite the line ends after the count.
    if (options.suite == 2) {
        if (outcome.reportIndex == NoReportIndex) std::printf(", no reporting test");
        else std::printf(", report index %d", outcome.reportIndex);
    }
    std::printf("\n");
    return kExitPassed;
}

// A check without --suite and --flags covers the widest run of suite 2: a calibration run on
// the jig with the server, assigning serial and MAC and restoring factory settings.
constexpr const char* kWidestRun = "FullSet,JigAttached,UseServer,CalibrationRun,AssignSerial,AssignMac,RestoreFactory";

// Takes check by value, so that Choose can complete this copy with suite, flags and module before
// it is handed on.
int Check(const SuiteOptions& options, host::CheckOptions check) {
    // Empty flags give the widest run whatever the suite: with --suite 3 and no --flags the same
    // names are used.
    if (!Choose(options, options.flags.empty() ? kWidestRun : options.flags, &check)) return kExitUsage;
    return host::CheckCommand(check);
}

int Run(const SuiteOptions& options, host::RunOptions run, int eventsFd) {
    // The events of the run also go to whoever started it (the panel), on its descriptor; a
    // reader that goes away must not end the run.
    std::unique_ptr<host::EventPipe> pipe;
    // A negative descriptor means that nobody asked for events. With SIGPIPE ignored, a write to a
    // closed pipe returns an error instead of ending the process. run.events is a plain pointer,
    // so pipe must live until RunCommand has returned, which is why it is declared outside this
    // block.
    if (eventsFd >= 0) {
        signal(SIGPIPE, SIG_IGN);
        pipe = std::make_unique<host::EventPipe>(eventsFd);
        run.events = pipe.get();
    }
    if (!Choose(options, options.flags, &run)) return kExitUsage;
    return host::RunCommand(run);
}

}  // namespace

int main(int argc, char** argv) {
    // A file grown past the size limit is a write that fails (and a record kept elsewhere), not
    // the station's death.
    signal(SIGXFSZ, SIG_IGN);
    // The options are bound to variables of main, which hold their defaults now and the user's
    // values only after ParseCommandLine. capture_default_str copies the value a variable has when
    // it is called, so a default must be set before its option is added.
    CLI::App app{"station: runs the test module's suites on a unit"};
    app.set_version_flag("--version", "station " STATION_VERSION);
    // Exactly one subcommand must be given, so at most one of the branches after parsing can
    // apply.
    app.require_subcommand(1);
    // One object for each subcommand, so that their options do not write to the same fields.
    SuiteOptions listOptions, runOptions, checkOptions;
    CLI::App* list = app.add_subcommand("list", "show the tests that the run flags select");
    AddSuiteOptions(list, &listOptions);
    bool listJson = false;
    list->add_flag("--json", listJson, "print the selected tests as JSON");
    CLI::App* run = app.add_subcommand("run", "run the selected tests on the attached unit");
    AddSuiteOptions(run, &runOptions);
    // Holds the options that only run has. Its suite, flags and module stay unset here, and Choose
    // fills them from runOptions.
    host::RunOptions runExtras;
    run->add_option("--results", runExtras.targets.resultsDir, "folder for the JSON record of the run")
        ->capture_default_str();
    run->add_option("--junit", runExtras.targets.junitPath, "also write the run as JUnit XML to this file");
    run->add_option("--station", runExtras.station, "station name in the records (default: the host name)");
    // Stands for "not given". The check on the option looks only at values from the command line,
    // so this default passes while a typed -1 is refused.
    int eventsFd = -1;
    run->add_option("--events-fd", eventsFd, "also write the run's events as JSON lines to this open descriptor")
        ->check(CLI::NonNegativeNumber);
    run->add_option("--preset", runExtras.preset, "name of the panel preset that started the run (kept in the record)");
    run->add_option("--operator", runExtras.operatorName, "who runs it (kept in the record)");
    run->add_option("--fixture", runExtras.fixture, "the fixture of the station it runs on (kept in the record)");
    // A serial is limited to 32 bits and cannot be 0. The bounds are 64-bit, so 4294967296 is read
    // in full and refused rather than wrapped to 0.
    run->add_option("--scanned-serial", runExtras.scannedSerial,
                    "the serial on the unit's label: kept in the record; a unit that reports another stops the run")
        ->check(CLI::Range(uint64_t{1}, uint64_t{0xFFFFFFFF}));
    host::ResultsQuery resultsQuery;
    uint64_t serialWanted = 0;
    CLI::App* results = app.add_subcommand("results", "show the runs recorded in the results folder, newest first");
    results->add_option("--results", resultsQuery.dir, "folder of the records")->capture_default_str();
    results->add_option("--serial", serialWanted, "only the runs of this unit's serial number");
    results->add_option("--since", resultsQuery.since, "only the runs from this day on (YYYY-MM-DD, local time)");
    bool resultsJson = false;
    results->add_flag("--json", resultsJson,
                      "print the runs as JSON, with the highest serial number and MAC they hold");
    // Nothing is required here: what is left out is filled by the default in SuiteOptions or by
    // Check. The suite options and the remaining ones go to separate objects, which Check joins.
    CLI::App* check = app.add_subcommand("check", "check the station's set-up for a suite without touching the unit");
    check->add_option("--suite", checkOptions.suite, "suite number (default 2)");
    check->add_option("--flags", checkOptions.flags, "run flags (default: the widest run of suite 2)");
    check->add_option("--module", checkOptions.module, "test module to load (default: the station's own)");
    host::CheckOptions checkExtras;
    check->add_option("--results", checkExtras.targets.resultsDir, "results folder the run would write")
        ->capture_default_str();
    check->add_option("--junit", checkExtras.targets.junitPath, "JUnit file the run would write");
    check->add_flag("--json", checkExtras.json, "print the checks as JSON");
    host::DemoOptions demoOptions;
    CLI::App* demo =
        app.add_subcommand("demo", "run a whole emulated bench: M4 calibration and production runs, then an M5");
    demo->add_option("--dir", demoOptions.dir, "working folder of the bench (default: a new one under /tmp)");
    demo->add_flag("--keep", demoOptions.keep,
                   "keep the bench running and its folder after the runs, and show how to run the station on it");
    // Zero and negative scales are refused while parsing, before a bench is started.
    demo->add_option("--time-scale", demoOptions.timeScale,
                     "a real-time bench at this many bench seconds per real second (1: real bench timing); "
                     "without it the bench runs on virtual time")
        ->check(CLI::PositiveNumber);
    demo->add_option(
            "--unit", demoOptions.unit,
            "the M4 unit: pro, plain or faulty (one per fixture: pro,faulty; with --shift the units' kinds in turn)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                // A validator returns an empty string to accept and a message to refuse. The
                // parsed kinds are dropped, as this only tests the text; demoOptions.unit receives
                // the text, not the list.
                std::vector<std::string> kinds;
                return host::ParseUnitKinds(text, &kinds) ? std::string()
                                                          : "must be pro, plain or faulty, or a list of them";
            },
            "KIND[,KIND...]"));
    demo->add_flag("--serve", demoOptions.serve, "serve the operator panel on the bench instead of running it once");
    demo->add_option("--listen", demoOptions.listen, "the panel's address with --serve")->capture_default_str();
    demo->add_option("--fixtures", demoOptions.fixtures,
                     "with --serve: this many fixtures, each with its own unit, jig and meter; --unit may then "
                     "name a kind per fixture (pro,faulty); with --shift: the fixtures the shift's units go to")
        ->check(CLI::Range(1, 8));
    // excludes looks up --serve at once, so that option must already have been added above. As 1
    // is the lowest value accepted, the test for shift > 0 after parsing holds whenever the option
    // was given.
    demo->add_option("--shift", demoOptions.shift,
                     "a shift of this many units of an emulated lot, each through a calibration run and a "
                     "production run on the next free fixture, reporting to one test server and its dashboard; "
                     "--unit then names the units' kinds in turn (pro,pro,faulty)")
        ->check(CLI::Range(1, 100000))
        ->excludes("--serve");
    // The path is tested while parsing, so a mistyped name ends the program before a bench starts.
    demo->add_option("--panel-settings", demoOptions.panelSettings,
                     "with --serve: a settings file whose [panel] gives the panel's token, TLS files and sign-in hours")
        ->check(CLI::ExistingFile);
    host::ServeOptions serveOptions;
    CLI::App* serve =
        app.add_subcommand("serve", "serve the operator panel of this fixture: runs started from a browser");
    serve->add_option("--dir", serveOptions.dir, "the fixture's working folder")->capture_default_str();
    serve->add_option("--listen", serveOptions.listen, "ADDRESS:PORT (default: [panel] listen, else 127.0.0.1:8080)");
    serve->add_option("--station", serveOptions.station, "station name in the records (default: the host name)");
    // The initial value is the default folder, and capture_default_str shows it in the help.
    std::string uploadResults = "results";
    CLI::App* upload = app.add_subcommand(
        "upload", "send the records waiting for the fleet server ([fleet] url) and say how many still wait");
    upload->add_option("--results", uploadResults, "folder of the records")->capture_default_str();
    // A value here means that the program ends now with that exit code. Otherwise the bound
    // variables are filled, and nothing may read them earlier.
    if (auto exitCode = platform::ParseCommandLine(app, argc, argv)) return *exitCode;
    // A subcommand converts to true when it was given on the command line.
    if (*list) return List(listOptions, listJson);
    if (*run) return Run(runOptions, runExtras, eventsFd);
    if (*results) {
        // Set only when the option was typed, so that a serial of 0 that was asked for differs
        // from no filter at all.
        if (results->count("--serial")) resultsQuery.serial = serialWanted;
        return host::ResultsCommand(resultsQuery, resultsJson);
    }
    if (*check) return Check(checkOptions, checkExtras);
    // The three demo lines depend on their order, each taking what the one before let through. A
    // plain "demo" passes the shift test and ends in RunDemo; "demo --serve --fixtures 3" passes
    // both and reaches ServeDemoFixtures.
    if (*demo && demoOptions.shift > 0) return host::ShiftDemo(demoOptions);
    if (*demo && !demoOptions.serve) return host::RunDemo(demoOptions);
    if (*demo) return demoOptions.fixtures > 1 ? host::ServeDemoFixtures(demoOptions) : host::ServeDemo(demoOptions);
    if (*serve) return host::ServeCommand(serveOptions);
    if (*upload) return host::UploadCommand(uploadResults);
    // Not reached while require_subcommand(1) holds and each subcommand has its branch; one added
    // without a branch would end here.
    return kExitUsage;
}
