/*
 * Turns a run's callbacks into JSON lines on a file descriptor, and can forward callbacks to
 * several observers. Each event becomes one JSON object, its free texts cleaned first, and Write
 * sends the whole line before returning. A failed write sets fd_ to -1; later events are then
 * dropped without an error, so a lost reader never stops the run.
 */
#include "host/event_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/run_flags.h"

namespace host {

namespace {
// Texts from a unit may hold any byte; the JSON library wants UTF-8.
std::string Clean(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') ? static_cast<char>(c) : '?';
    return out;
}
}  // namespace

void EventPipeObserver::Write(const std::string& line) {
    std::string text = line + "\n";
    size_t at = 0;
    // A pipe may take only part of the line, so the loop goes on from `at` until all is sent.
    while (at < text.size() && fd_ >= 0) {
        ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fd_ = -1;   // the reader went away; the run goes on and keeps its record
            return;
        }
        at += static_cast<size_t>(n);
    }
}

void EventPipeObserver::OnRunStart(const RunOutcome& o) {
    // Made an array outright: a default json value is null, which a run without tests would then
    // report instead of [].
    nlohmann::json tests = nlohmann::json::array();
    for (const std::string& n : o.names) tests.push_back(Clean(n));
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", o.runFlags);
    Write(nlohmann::json{{"event", "run-start"}, {"suite", o.suite}, {"flags", flags},
                         {"flagNames", RunFlagsText(o.runFlags)}, {"version", Clean(o.versionText)}, {"tests", tests}}
              .dump());
}

void EventPipeObserver::OnTestStart(int32_t index, const std::string& name) {
    Write(nlohmann::json{{"event", "test-start"}, {"index", index}, {"name", Clean(name)}}.dump());
}

void EventPipeObserver::OnTestEnd(const TestRecord& r) {
    Write(nlohmann::json{{"event", "test-end"},
                         {"index", r.index},
                         {"name", Clean(r.name)},
                         {"status", StatusName(r.status)},
                         {"text", Clean(r.resultText)},
                         {"duration", r.duration},
                         {"console", Clean(r.console)}}
              .dump());
}

// Called on this class directly, as ObserverFanOut does not forward a run's end.
void EventPipeObserver::OnRunEnd(const std::string& status, uint64_t serial, const std::string& recordPath,
                                 const std::string& firstFailing) {
    Write(nlohmann::json{{"event", "run-end"},
                         {"status", status},
                         {"serial", serial},
                         {"record", Clean(recordPath)},
                         {"firstFailing", Clean(firstFailing)}}
              .dump());
}

void ObserverFanOut::OnRunStart(const RunOutcome& o) {
    for (RunObserver* r : observers_) r->OnRunStart(o);
}
void ObserverFanOut::OnTestStart(int32_t index, const std::string& name) {
    for (RunObserver* r : observers_) r->OnTestStart(index, name);
}
void ObserverFanOut::OnTestEnd(const TestRecord& record) {
    for (RunObserver* r : observers_) r->OnTestEnd(record);
}

std::string FirstFailingTest(const RunOutcome& outcome) {
    for (const TestRecord& t : outcome.tests) {
        // Any status other than Passed counts here, not just a failed one.
        if (t.status != Passed) return t.name;
    }
    return {};
}

}  // namespace host
