/*
 * Runs the station's set-up checks, with no test after them, and turns the result into an exit
 * code. The locks come first, then the module with its suite, then the checks; a failure at either
 * of the first two steps ends the command with a message on stderr. The finished report goes to
 * stdout as JSON or as text.
 */
#include "host/commands/check_command.h"

#include <cstdio>
#include <fstream>

#include "host/common/durable_file.h"
#include "host/common/folder_lock.h"
#include "host/common/utf8_text.h"
#include "host/records/junit.h"
#include "host/records/results.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "src/module/run_status.h"

namespace host {

int CheckCommand(const CheckOptions& options) {
    std::string error;
    // The checks talk to the meter and open the unit: not while a run does.
    StationLocks locks;
    if (!locks.Take(&error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitStationFault;
    }
    Module module;
    if (!LoadModuleWithSuite(options.modulePath, options.suite, &module, &error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
    }
    CheckReport report = CheckStation(module, options.suite, options.runFlags, options.targets);
    if (options.json) {
        std::fputs(CheckReportJson(report, options.suite, options.runFlags).c_str(), stdout);
    } else {
        std::printf("station checks for suite %d, flags %s (%s)%s\n", options.suite,
                    RunFlagsHex(options.runFlags).c_str(), RunFlagsText(options.runFlags).c_str(),
                    report.moduleChecked ? "" : "; the test module has no checks of its own");
        std::fputs(CheckLinesText(report, true).c_str(), stdout);
        int failed = report.Failed();
        // Warnings are not failures, so they are counted among the passed checks here.
        if (failed == 0) std::printf("all %zu checks passed\n", report.lines.size());
        else std::printf("%d of %zu checks failed\n", failed, report.lines.size());
    }
    return report.Failed() == 0 ? kExitPassed : kExitNotPassed;
}

}  // namespace host
