/*
 * Turns the outcome of a finished run into a JSON record and a JUnit XML report and writes them to
 * disk. Both are built completely in memory and then go through WriteFileWhole, which puts the
 * text in a temporary file and renames it into place. WriteRunRecord first lets NewRecordPath
 * create the folder and choose an unused name, while WriteJUnit writes to the path it is given.
 * Texts from the unit and station pass through Printable, directly or within XmlEscape, before
 * they reach either format.
 */
#include "host/results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/console_capture.h"
#include "host/run_flags.h"

namespace host {

namespace {
std::string UtcText(double seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Room for the longer of the two formats in use, 20 characters and the terminator. strftime
    // leaves the buffer's contents undefined when the text does not fit, so a longer format needs
    // a larger buffer.
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string IsoTime(double seconds) { return UtcText(seconds, "%Y-%m-%dT%H:%M:%SZ"); }
std::string CompactTime(double seconds) { return UtcText(seconds, "%Y%m%dT%H%M%SZ"); }

double RunStart(const RunOutcome& outcome) { return outcome.startTime; }

// Result texts come from the unit's tests and may hold any byte; JSON wants valid UTF-8.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += ((c >= 0x20 && c < 0x7F) || c == '\n') ? static_cast<char>(c) : '?';
    return out;
}

std::string XmlEscape(const std::string& text) {
    std::string out;
    // Printable runs first because XML 1.0 forbids most control characters even when escaped. One
    // pass over the cleaned text means the '&' of an inserted "&lt;" is not escaped again.
    for (char c : Printable(text)) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

// The ordered JSON type keeps the keys in the order they are set here, which is the order a reader
// sees in the file.
std::string RunRecordJson(const RunOutcome& outcome, const RunIdentity& identity) {
    nlohmann::ordered_json record;
    record["station"] = Printable(identity.station);
    record["suite"] = outcome.suite;
    // 32 bits of flags need at most "0xFFFFFFFF", ten characters and the terminator.
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", outcome.runFlags);
    record["runFlags"] = flags;
    record["runFlagNames"] = RunFlagsText(outcome.runFlags);
    record["module"] = Printable(identity.modulePath);
    if (!identity.preset.empty()) record["preset"] = Printable(identity.preset);
    record["moduleVersion"] = Printable(outcome.versionText);
    record["serialNumber"] = outcome.serialNumber;
    record["startTime"] = IsoTime(RunStart(outcome));
    record["testCount"] = outcome.testCount;
    record["stopped"] = outcome.stopped;
    record["passed"] = outcome.AllPassed();
    // A status is written for station faults alone. For other records of this form RecordStatus
    // judges by "passed", so that key has to stay.
    if (outcome.stationFault) {
        record["status"] = "station-fault";
        nlohmann::ordered_json checks = nlohmann::ordered_json::array();
        for (const CheckLine& c : outcome.failedChecks)
            checks.push_back({{"checked", Printable(c.checked)}, {"action", Printable(c.action)}, {"from", c.from}});
        record["checks"] = checks;
    }
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    // Lists the tests that have a record; testCount above gives the full number, so the difference
    // shows how many never ran.
    for (const TestRecord& t : outcome.tests) {
        nlohmann::ordered_json test;
        test["index"] = t.index;
        test["name"] = Printable(t.name);
        test["status"] = StatusName(t.status);
        test["resultText"] = Printable(t.resultText);
        test["startTime"] = IsoTime(t.startTime);
        test["durationSeconds"] = t.duration;
        test["returned"] = t.returned;
        if (!t.console.empty()) test["console"] = Printable(SettledText(t.console));
        tests.push_back(test);
    }
    record["tests"] = tests;
    // dump throws on invalid UTF-8, which is why the texts above are passed through Printable.
    return record.dump(2) + "\n";
}

// The temporary lies beside the target because rename replaces a file in one step within a single
// file system. A reader of path sees the old file or the complete new one. The process id keeps
// two processes from sharing a temporary.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error, bool privateFile) {
    std::string temporary = path + ".part-" + std::to_string(::getpid());
    {
        // The inner block closes the stream before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Made private before a byte of it is written.
        bool refused = privateFile && out && ::chmod(temporary.c_str(), 0600) != 0;
        if (!refused) out << text;
        // Flushed before the check, since a full disk may not show until the buffered bytes are
        // handed over.
        out.flush();
        if (!out || refused) {
            *error = "cannot write " + temporary + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        // Removed after the message is made, because remove can change errno.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string NewRecordPath(const RunOutcome& outcome, const std::string& dir, std::string* error) {
    std::error_code ec;
    // Creates missing parent folders too; a folder that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create results folder " + dir + ": " + ec.message();
        return {};
    }
    std::string base = dir + "/unit-" + std::to_string(outcome.serialNumber) + "-suite" +
                       std::to_string(outcome.suite) + "-" + CompactTime(RunStart(outcome));
    // Two runs in the same second keep both records.
    std::string path = base + ".json";
    // The first run of a second gets the plain name, the next one "-2", then "-3".
    for (int n = 2; std::filesystem::exists(path); ++n) path = base + "-" + std::to_string(n) + ".json";
    return path;
}

std::string WriteRunRecord(const RunOutcome& outcome, const RunIdentity& identity, const std::string& dir,
                           std::string* error) {
    std::string path = NewRecordPath(outcome, dir, error);
    // An empty path stops before anything is written and leaves the message from NewRecordPath in
    // place.
    if (path.empty() || !WriteFileWhole(path, RunRecordJson(outcome, identity), error)) return {};
    return path;
}

std::string RunJUnitXml(const RunOutcome& outcome, const RunIdentity& identity) {
    int failures = 0;
    double total = 0.0;
    for (const TestRecord& t : outcome.tests) {
        // Each recorded test that did not pass counts as a failure, whatever its status.
        failures += t.status != Passed;
        total += t.duration;
    }
    // With 10 tests listed, 7 recorded and 1 of those failed, the suite shows 10 tests, 1 failure
    // and 3 skipped.
    int skipped = outcome.testCount - static_cast<int>(outcome.tests.size());
    std::string suiteName = "suite" + std::to_string(outcome.suite);
    char head[512];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
                  "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\" "
                  "timestamp=\"%s\" hostname=\"%s\">\n",
                  suiteName.c_str(), outcome.testCount, failures, skipped, total,
                  IsoTime(RunStart(outcome)).c_str(), XmlEscape(identity.station).c_str());
    std::string xml = head;
    std::string className = XmlEscape(outcome.versionText) + ".unit" + std::to_string(outcome.serialNumber);
    // Goes by the listed names, so tests that never ran appear as well. Names and records are
    // matched by position, which relies on the records being in list order without gaps.
    for (size_t k = 0; k < outcome.names.size(); ++k) {
        xml += "    <testcase classname=\"" + className + "\" name=\"" + XmlEscape(outcome.names[k]) + "\"";
        // Past the last record, the test is reported as skipped with the reason the run ended
        // early.
        if (k >= outcome.tests.size()) {
            xml += std::string("><skipped message=\"not run: ") +
                   (outcome.stationFault ? "station fault" : "the run stopped") + "\"/></testcase>\n";
            continue;
        }
        const TestRecord& t = outcome.tests[k];
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", t.duration);
        xml += std::string(" time=\"") + time + "\"";
        if (t.status == Passed) {
            xml += "/>\n";
        } else {
            xml += "><failure type=\"" + std::string(StatusName(t.status)) + "\" message=\"" +
                   XmlEscape(t.resultText) + "\"/></testcase>\n";
        }
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

// Creates no folder, unlike WriteRunRecord, so the one in path must exist already.
bool WriteJUnit(const RunOutcome& outcome, const RunIdentity& identity, const std::string& path, std::string* error) {
    return WriteFileWhole(path, RunJUnitXml(outcome, identity), error);
}

}  // namespace host
