/*
 * Turns a run's journal into its finished JSON record, stores that record under a name derived
 * from it, and finds it again later. RunRecord lines up the header's list of tests with the
 * journal's start lines, result lines and end line, and takes the unit from the latest test that
 * describes one. WriteRecord and FindRecordOfRun build file names through the same two helpers, so
 * a change to the naming has to stay in those helpers or written records are no longer found.
 * Times pass through the record as UTC text in whole seconds, and the file name is computed back
 * from that text.
 */
#include "host/records/results.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "host/common/durable_file.h"
#include "host/common/utf8_text.h"
#include "host/fleet/outbox.h"
#include "host/run/run_flags.h"
#include "platform/clock.h"
#include "src/module/run_status.h"
#include "src/module/test_module.h"

namespace host {

namespace {
// Reads one value without letting a bad journal stop the record: a missing key, a non-object or a
// value of the wrong type all give the fallback. For example, a "suite" written as the text "2"
// read as an int gives the fallback, not 2.
template <typename T>
T Field(const nlohmann::ordered_json& object, const char* key, T fallback) {
    if (!object.is_object() || !object.contains(key)) return fallback;
    try {
        return object.at(key).get<T>();
    } catch (const nlohmann::json::exception&) { return fallback; }
}

// The last test's account of the unit, or the empty one.
nlohmann::ordered_json LatestUnit(const JournalContent& journal) {
    // Walks backwards so that the newest account wins. Tests without a unit object are stepped
    // over, so a unit described by test 3 still counts when tests 4 and 5 say nothing of it.
    for (auto it = journal.tests.rbegin(); it != journal.tests.rend(); ++it)
        if (it->contains("unit") && (*it)["unit"].is_object()) return (*it)["unit"];
    return nlohmann::ordered_json::object();
}

// The end it records, never before its start or the end of a test it holds.
double EndOf(const JournalContent& journal) {
    // Takes the latest moment the journal shows. With a start at 100, a test begun at 105 that
    // took 20 seconds and an end line at 110, the result is 125. Without an end line the last sign
    // of life serves as the end.
    double end = Field(journal.header, "startTime", 0.0);
    for (const auto& s : journal.starts) end = std::max(end, Field(s, "startTime", 0.0));
    for (const auto& t : journal.tests)
        end = std::max(end, Field(t, "startTime", 0.0) + Field(t, "durationSeconds", 0.0));
    if (journal.end) end = std::max(end, Field(*journal.end, "endTime", 0.0));
    return end;
}
}  // namespace

// The cast drops fractions of a second, so a time read back with ParseIsoTime can be up to a
// second earlier than the journal's.
std::string IsoTime(double seconds) {
    return platform::UtcTimeText(static_cast<std::time_t>(seconds), "%Y-%m-%dT%H:%M:%SZ");
}
std::string CompactTime(double seconds) {
    return platform::UtcTimeText(static_cast<std::time_t>(seconds), "%Y%m%dT%H%M%SZ");
}

double ParseIsoTime(const std::string& text) {
    std::tm tm{};
    // sscanf returns how many numbers it filled in; fewer than six means the text is no such time,
    // and -1 tells that apart from the epoch itself, which is 0.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the result by the station's time zone.
    return static_cast<double>(timegm(&tm));
}

std::string MacInText(const std::string& text) {
    // Six pairs of upper-case hex digits joined by dots, as the MAC test writes them.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    // Tries each position for 17 characters: six pairs and five dots. The bound is written as a
    // sum because size() - 17 would wrap round for a shorter text.
    for (size_t at = 0; at + 17 <= text.size(); ++at) {
        bool match = true;
        // Within the 17 characters the dots stand at offsets 2, 5, 8, 11 and 14, which are those
        // with k % 3 == 2.
        for (size_t k = 0; k < 17 && match; ++k) match = (k % 3 == 2) ? text[at + k] == '.' : hex(text[at + k]);
        bool bounded = at + 17 == text.size() || !(hex(text[at + 17]) || text[at + 17] == '.');
        // A match has to start the text or follow a space, and no hex digit or dot may come after
        // it. Seven joined pairs therefore give no MAC, neither from their first pair nor from
        // their second.
        if (match && bounded && (at == 0 || text[at - 1] == ' ')) return text.substr(at, 17);
    }
    return {};
}

// Builds the record from whatever the journal holds, so a run that died half way gets one as well.
// The header's list of tests sets the length and order of the result.
nlohmann::ordered_json RunRecord(const JournalContent& journal) {
    const nlohmann::ordered_json& header = journal.header;
    nlohmann::ordered_json unit = LatestUnit(journal);
    std::string status = journal.end ? Field<std::string>(*journal.end, "status", "") : "";
    // Without an end line, or with a status this build does not know, the run counts as
    // incomplete.
    if (!run_status::IsRunStatus(status)) status = std::string(run_status::kIncomplete);
    uint32_t flags = Field(header, "runFlags", 0u);
    std::string flagText = RunFlagsHex(flags);

    nlohmann::ordered_json names =
        header.is_object() && header.contains("tests") ? header["tests"] : nlohmann::ordered_json::array();
    // -1 matches no test, so a missing end line or a missing runningTest marks nothing as
    // interrupted.
    int32_t running = journal.end ? Field(*journal.end, "runningTest", -1) : -1;
    // One slot per listed test, pointing into the journal rather than copying from it; the journal
    // must stay unchanged while these are in use.
    std::vector<const nlohmann::ordered_json*> ran(names.size(), nullptr), started(names.size(), nullptr);
    for (const auto& t : journal.tests) {
        int32_t index = Field(t, "index", -1);
        // A line whose index is missing or outside the list is dropped. When two lines share an
        // index, the later one wins.
        if (index >= 0 && static_cast<size_t>(index) < ran.size()) ran[index] = &t;
    }
    for (const auto& s : journal.starts) {
        int32_t index = Field(s, "index", -1);
        if (index >= 0 && static_cast<size_t>(index) < started.size()) started[index] = &s;
    }
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    bool stopped = false;
    std::string mac;
    // A result line counts before a start line. With three tests listed, a result for 0 and just a
    // start for 1, the record shows 0 with its result, 1 as interrupted and 2 as not run.
    for (size_t k = 0; k < names.size(); ++k) {
        nlohmann::ordered_json test;
        test["index"] = k;
        test["name"] = names[k];
        if (const nlohmann::ordered_json* t = ran[k]) {
            test["status"] = run_status::TestStatusName(Field(*t, "status", static_cast<int32_t>(NotRun)));
            test["resultText"] = Field<std::string>(*t, "resultText", "");
            test["startTime"] = IsoTime(Field(*t, "startTime", 0.0));
            test["durationSeconds"] = Field(*t, "durationSeconds", 0.0);
            test["returned"] = Field(*t, "returned", 0);
            if (t->contains("console")) test["console"] = (*t)["console"];
            if (t->contains("measurements")) test["measurements"] = (*t)["measurements"];
            // A test that returned 1 marks the run as stopped, even when the journal has no end
            // line to say so.
            stopped = stopped || Field(*t, "returned", 0) == 1;
            if (names[k] == "Ethernet MAC") mac = MacInText(test["resultText"].get<std::string>());
        } else if (started[k] || static_cast<int32_t>(k) == running) {
            // It started and its end never came: the run ended while it ran.
            test["status"] = std::string(run_status::kTestInterrupted);
            // The start time is left out when the end line's runningTest is the sole evidence that
            // the test began.
            if (started[k]) test["startTime"] = IsoTime(Field(*started[k], "startTime", 0.0));
        } else {
            test["status"] = std::string(run_status::kTestNotRun);
        }
        tests.push_back(std::move(test));
    }

    stopped = stopped || (journal.end && Field(*journal.end, "stopped", false));
    nlohmann::ordered_json record;
    record["schema"] = run_status::kRecordSchema;
    // FindRecordOfRun recognises a run by this id, so a record without one cannot be found again
    // that way.
    if (header.is_object() && header.contains("runId")) record["runId"] = header["runId"];
    record["status"] = status;
    record["station"] = Field<std::string>(header, "station", "");
    record["suite"] = Field(header, "suite", 0);
    record["runFlags"] = flagText;
    record["runFlagNames"] = RunFlagsText(flags);
    record["module"] = Field<std::string>(header, "module", "");
    record["moduleVersion"] = Field<std::string>(header, "moduleVersion", "");
    record["serialNumber"] = Field(unit, "serialNumber", static_cast<uint64_t>(0));
    // A run that showed no MAC states null, so the key is present either way.
    record["mac"] = mac.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mac);
    record["firmwareVersion"] = Field(unit, "firmwareVersion", 0.0);
    record["bootloaderVersion"] = Field(unit, "bootloaderVersion", 0.0);
    record["startTime"] = IsoTime(Field(header, "startTime", 0.0));
    record["endTime"] = IsoTime(EndOf(journal));
    record["testCount"] = names.size();
    record["stopped"] = stopped;
    // Derived from the status, so the two cannot contradict each other.
    record["passed"] = status == run_status::kPassed;
    if (header.is_object() && header.contains("preset")) record["preset"] = header["preset"];
    // Who ran which unit where, and the step of the process it was.
    record["step"] = std::string(run_status::RunStep(record["suite"].get<int32_t>(), flags));
    for (const char* key : {"operator", "fixture", "scannedSerial"})
        record[key] = header.is_object() && header.contains(key) ? header[key] : nlohmann::ordered_json(nullptr);
    // Why the run ended as it did: the failed checks of a station fault; the signal, last test
    // and reason of a run whose process died.
    for (const char* key : {"checks", "signal", "lastTest", "reason"}) {
        if (journal.end && journal.end->contains(key)) record[key] = (*journal.end)[key];
    }
    if (journal.torn) record["note"] = "the journal's last line was cut short and is left out";
    record["tests"] = std::move(tests);
    return record;
}

namespace {
// A record's path in dir without its ending: its unit, suite and start. Two runs in the same
// second keep both records, the second one's name ending "-2".
std::string RecordPathBase(const nlohmann::ordered_json& record, const std::string& dir) {
    // The start comes from the record's own text, so a record alone is enough to work out its
    // name. Unit 7, suite 2, started 2026-12-18T22:45:29Z gives "unit-7-suite2-20261218T224529Z".
    // A missing or unreadable start is taken as 0, the epoch.
    double start = ParseIsoTime(Field<std::string>(record, "startTime", ""));
    return dir + "/unit-" + std::to_string(Field(record, "serialNumber", static_cast<uint64_t>(0))) + "-suite" +
           std::to_string(Field(record, "suite", 0)) + "-" + CompactTime(start < 0 ? 0 : start);
}

std::string RecordPath(const std::string& base, int n) {
    return n == 1 ? base + ".json" : base + "-" + std::to_string(n) + ".json";
}
}  // namespace

std::string FindRecordOfRun(const nlohmann::ordered_json& record, const std::string& dir) {
    std::string runId = Field<std::string>(record, "runId", "");
    if (runId.empty()) return {};
    std::string base = RecordPathBase(record, dir);
    // Tries the plain name, then "-2", "-3" and so on, and ends at the first number that does not
    // exist.
    for (int n = 1; std::filesystem::exists(RecordPath(base, n)); ++n) {
        std::ifstream in(RecordPath(base, n));
        // With exceptions turned off, a broken file parses to a discarded value, which is no
        // object, so the search moves on to the next number.
        auto found = nlohmann::json::parse(in, nullptr, false);
        if (found.is_object() && found.value("runId", "") == runId) return RecordPath(base, n);
    }
    return {};
}

std::string WriteRecord(const nlohmann::ordered_json& record, const std::string& dir, std::string* error) {
    // A station with a fleet keeps each record in its outbox too, until the fleet server has it.
    std::string outbox = OutboxOf(dir);
    std::error_code ec;
    // The outbox folder's existence is what switches uploading on. The error_code form makes a
    // failed check count as no outbox instead of throwing.
    bool uploads = std::filesystem::is_directory(outbox, ec);
    auto waiting = [&](const std::string& path) {
        return uploads ? outbox + "/" + std::filesystem::path(path).filename().string() : std::string();
    };
    std::string base = RecordPathBase(record, dir);
    std::string path = RecordPath(base, 1);
    // The name has to be free in both folders. A record gone from dir may still wait in the
    // outbox, and reusing its name would make the two collide there.
    for (int n = 2; std::filesystem::exists(path) || (uploads && std::filesystem::exists(waiting(path))); ++n)
        path = RecordPath(base, n);
    // Test texts may hold bytes that are not valid UTF-8. The replace handler swaps them for a
    // replacement character, where dump would otherwise throw and the record would be lost.
    std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!WriteFileWhole(path, text, error, false, waiting(path))) return {};
    return path;
}

std::string FailedTestsRecap(const nlohmann::json& record) {
    std::string recap;
    if (!record.contains("tests") || !record["tests"].is_array()) return recap;
    for (const auto& t : record["tests"]) {
        std::string status = t.value("status", "");
        // Tests that never ran are left out as well as passed ones, while an interrupted test is
        // listed. A test without a status is listed too, with nothing after its name's colon.
        if (status == run_status::kTestPassed || status == run_status::kTestNotRun) continue;
        std::string text = t.value("resultText", "");
        recap += "  " + VisibleText(t.value("name", "")) + ": " + status;
        if (!text.empty()) recap += "  " + VisibleText(text);
        recap += "\n";
    }
    return recap;
}

}  // namespace host
