// station: the test-executive host. Loads the test module, selects a suite's tests by run
// flags and runs them on one unit.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "host/module.h"
#include "host/run_flags.h"
#include "host/runner.h"

namespace {

constexpr int kExitPassed = 0;
constexpr int kExitNotPassed = 1;
constexpr int kExitUsage = 2;

struct SuiteOptions {
    int32_t suite = 2;
    std::string flags;
    std::string module;
};

void AddSuiteOptions(CLI::App* command, SuiteOptions* options) {
    command->add_option("--suite", options->suite, "suite number: 2 (M4 production) or 3 (M5 calibration)")
        ->required();
    command->add_option("--flags", options->flags,
                        "run flags: names joined by commas (FullSet,JigAttached,UseServer,CalibrationRun) or a "
                        "number (0x70080)")
        ->required();
    command->add_option("--module", options->module, "test module to load (default: the one beside this program)");
}

bool Prepare(const SuiteOptions& options, host::Module* module, uint32_t* flags) {
    std::string error;
    auto parsed = host::ParseRunFlags(options.flags, &error);
    if (!parsed) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return false;
    }
    *flags = *parsed;
    std::string path = options.module.empty() ? host::DefaultModulePath() : options.module;
    if (!module->Load(path, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return false;
    }
    if (!module->Find(options.suite)) {
        std::fprintf(stderr, "station: the test module has no suite %d\n", options.suite);
        return false;
    }
    return true;
}

int List(const SuiteOptions& options) {
    host::Module module;
    uint32_t flags = 0;
    if (!Prepare(options, &module, &flags)) return kExitUsage;
    host::RunOutcome outcome;
    std::string error;
    if (!host::ListSuite(module, options.suite, flags, &outcome, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("%s, suite %d, flags 0x%X (%s)\n", outcome.versionText.c_str(), options.suite, flags,
                host::RunFlagsText(flags).c_str());
    for (size_t k = 0; k < outcome.names.size(); ++k) {
        std::printf("%2zu  %s%s\n", k, outcome.names[k].c_str(),
                    static_cast<int32_t>(k) == outcome.reportIndex ? "  (reports the run)" : "");
    }
    std::printf("%d tests", outcome.testCount);
    if (options.suite == 2) {
        if (outcome.reportIndex == NoReportIndex)
            std::printf(", no reporting test");
        else
            std::printf(", report index %d", outcome.reportIndex);
    }
    std::printf("\n");
    return kExitPassed;
}

class PrintingObserver : public host::RunObserver {
public:
    void OnTestEnd(const host::TestRecord& r) override {
        std::printf("%2d  %-26s %-8s %s\n", r.index, r.name.c_str(), host::StatusName(r.status), r.resultText.c_str());
        std::fflush(stdout);
    }
};

int Run(const SuiteOptions& options) {
    host::Module module;
    uint32_t flags = 0;
    if (!Prepare(options, &module, &flags)) return kExitUsage;
    host::RunOutcome outcome;
    PrintingObserver observer;
    std::string error;
    if (!host::RunSuite(module, options.suite, flags, &observer, &outcome, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
    }
    size_t passed = 0;
    for (const auto& t : outcome.tests) passed += t.status == Passed;
    std::printf("%zu of %d tests passed%s\n", passed, outcome.testCount, outcome.stopped ? ", run stopped" : "");
    return outcome.AllPassed() ? kExitPassed : kExitNotPassed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"station: runs the test module's suites on a unit"};
    app.require_subcommand(1);
    SuiteOptions listOptions, runOptions;
    CLI::App* list = app.add_subcommand("list", "show the tests that the run flags select");
    AddSuiteOptions(list, &listOptions);
    CLI::App* run = app.add_subcommand("run", "run the selected tests on the attached unit");
    AddSuiteOptions(run, &runOptions);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (*list) return List(listOptions);
    if (*run) return Run(runOptions);
    return kExitUsage;
}
