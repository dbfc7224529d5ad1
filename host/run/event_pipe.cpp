/*
 * Turns a run's events into JSON objects, one per line, on a descriptor it was given. Each event
 * method builds its object and hands the dumped line to Write, which adds the newline and keeps
 * lines from different threads from mixing. Once a write fails, fd_ is -1 and later events are
 * dropped, while the run itself carries on. The last line of a run is a run-end, from RunEnded,
 * RunEndedAtOnce or StationFault.
 */
#include "host/run/event_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/common/utf8_text.h"
#include "host/run/checks.h"
#include "host/run/measurements.h"
#include "host/run/run_flags.h"
#include "host/run/runner.h"
#include "src/module/run_status.h"

namespace host {

void EventPipe::Write(const std::string& line) {
    std::string text = line + "\n";
    // Held for the whole line, not for each write: a line that takes several writes must not have
    // another thread's line inside it.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = 0;
    while (at < text.size() && fd_ >= 0) {
        ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The descriptor is given up but not closed; this class does not close what it was
            // handed.
            fd_ = -1;
            return;
        }
        at += static_cast<size_t>(n);
    }
}

void EventPipe::RunStarted(const RunOutcome& run) {
    nlohmann::json tests = nlohmann::json::array();
    // The JSON library's dump() throws on text that is not valid UTF-8, so names and printed text
    // go through ValidUtf8 first.
    for (const std::string& n : run.names) tests.push_back(ValidUtf8(n));
    std::string flags = RunFlagsHex(run.runFlags);
    Write(nlohmann::json{{"event", "run-start"},
                         {"suite", run.suite},
                         {"flags", flags},
                         {"flagNames", RunFlagsText(run.runFlags)},
                         {"version", ValidUtf8(run.versionText)},
                         {"tests", tests}}
              .dump());
}

void EventPipe::TestStarted(const RunOutcome& run, int32_t index) {
    // An index outside the listed names gives an empty name instead of a read past the list. The
    // sign is tested first, because a negative index would turn into a huge one in the cast.
    std::string name = index >= 0 && static_cast<size_t>(index) < run.names.size() ? run.names[index] : "";
    Write(nlohmann::json{{"event", "test-start"}, {"index", index}, {"name", ValidUtf8(name)}}.dump());
}

void EventPipe::TestOutput(int32_t index, std::string_view text) {
    Write(nlohmann::json{{"event", "test-output"}, {"index", index}, {"text", ValidUtf8(std::string(text))}}.dump());
}

void EventPipe::Measured(int32_t index, const Measurement& m) {
    // MeasurementsJson takes a list, so the single value is wrapped in one and its only element
    // taken out, then completed with the event's name and the test's index.
    nlohmann::json line = MeasurementsJson({m})[0];
    line["event"] = "measurement";
    line["index"] = index;
    Write(line.dump());
}

void EventPipe::TestEnded(const RunOutcome& run, const TestRecord& t) {
    Write(nlohmann::json{{"event", "test-end"},
                         {"index", t.index},
                         {"name", ValidUtf8(t.name)},
                         {"status", run_status::TestStatusName(t.status)},
                         {"text", ValidUtf8(t.resultText)},
                         {"duration", t.duration},
                         {"console", ValidUtf8(t.console)},
                         {"serial", run.serialNumber}}
              .dump());
}

void EventPipe::RunEnded(const RunOutcome& run) {
    nlohmann::json end = {{"event", "run-end"},
                          {"status", std::string(run.Status())},
                          {"serial", run.serialNumber},
                          {"firstFailing", ValidUtf8(FirstFailingTest(run))}};
    // Left out when empty, so a reader finds "reason" only if there is one.
    if (!run.stopReason.empty()) end["reason"] = ValidUtf8(run.stopReason);
    if (run.stationFault) {
        // The station failed while tests ran (its journal): which check, and after what.
        nlohmann::json failed = nlohmann::json::array();
        for (const CheckLine& c : run.failedChecks)
            failed.push_back({{"outcome", run_status::CheckOutcomeName(c.outcome)},
                              {"checked", ValidUtf8(c.checked)},
                              {"action", ValidUtf8(c.action)}});
        end["checks"] = failed;
        // Replaces a reason set above. With A and B as the recorded tests it reads "stopped after
        // B".
        end["reason"] = run.tests.empty() ? std::string("stopped before the first test")
                                          : "stopped after " + ValidUtf8(run.tests.back().name);
    }
    Write(end.dump());
}

// Carries the record's path in place of the serial number and first failing test that RunEnded
// sends.
void EventPipe::RunEndedAtOnce(const std::string& record) {
    Write(nlohmann::json{
        {"event", "run-end"}, {"status", run_status::kInterrupted}, {"atOnce", true}, {"record", ValidUtf8(record)}}
              .dump());
}

void EventPipe::StationFault(const RunOutcome&, const CheckReport& checks) {
    // Two lists from one pass: the "checks" line gets every check, warnings and passes included,
    // while the run-end after it gets the failed ones only.
    nlohmann::json all = nlohmann::json::array(), failed = nlohmann::json::array();
    for (const CheckLine& c : checks.lines) {
        nlohmann::json line = {{"outcome", run_status::CheckOutcomeName(c.outcome)},
                               {"checked", ValidUtf8(c.checked)},
                               {"action", ValidUtf8(c.action)}};
        all.push_back(line);
        if (c.outcome == CheckFailed) failed.push_back(line);
    }
    Write(nlohmann::json{{"event", "checks"}, {"checks", all}}.dump());
    Write(nlohmann::json{{"event", "run-end"}, {"status", run_status::kStationFault}, {"checks", failed}}.dump());
}

// Goes by the order of the records. Any status other than Passed counts, not just a failure; the
// result is empty when every recorded test passed or none was recorded.
std::string FirstFailingTest(const RunOutcome& outcome) {
    for (const TestRecord& t : outcome.tests) {
        if (t.status != Passed) return t.name;
    }
    return {};
}

}  // namespace host
