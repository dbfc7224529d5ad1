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
        if (failed == 0) std::printf("all %zu checks passed\n", report.lines.size());
        else std::printf("%d of %zu checks failed\n", failed, report.lines.size());
    }
    return report.Failed() == 0 ? kExitPassed : kExitNotPassed;
}

nlohmann::ordered_json FailedChecksJson(const CheckReport& checks) {
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const CheckLine& c : checks.Failures())
        failed.push_back({{"checked", ValidUtf8(c.checked)}, {"action", ValidUtf8(c.action)}, {"from", c.from}});
    return failed;
}

int ReportStationFault(const Module& module, const RunOptions& options, const CheckReport& checks, RunOutcome* outcome,
                       std::string* recordPath) {
    std::string error;
    // The list, for the record's version and the tests that did not run; nothing touches the unit.
    if (!ListSuite(module, options.suite, options.runFlags, outcome, &error)) outcome->suite = options.suite;
    outcome->stationFault = true;
    outcome->failedChecks = checks.Failures();
    std::printf("station fault: %d check%s failed, no test was run\n", checks.Failed(),
                checks.Failed() == 1 ? "" : "s");
    if (options.events) options.events->StationFault(*outcome, checks);
    RunIdentity identity{StationName(options.station), module.Path(), options.preset};
    std::string written =
        RecordStationFault(*outcome, identity, FailedChecksJson(checks), options.targets.resultsDir, &error);
    if (written.empty()) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
    } else {
        std::printf("status: %s\nresults: %s\n", std::string(run_status::kStationFault).c_str(),
                    Quoted(written).c_str());
        std::ifstream in(written);
        auto record = nlohmann::json::parse(in, nullptr, false);
        if (!options.targets.junitPath.empty() && !record.is_discarded()) {
            if (WriteJUnit(record, options.targets.junitPath, &error))
                std::printf("junit: %s\n", Quoted(options.targets.junitPath).c_str());
            else std::fprintf(stderr, "station: %s\n", error.c_str());
        }
    }
    if (recordPath) *recordPath = written;
    std::fflush(stdout);
    return kExitStationFault;
}

}  // namespace host
