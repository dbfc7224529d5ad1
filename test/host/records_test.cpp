// Records as files: UTF-8 kept, the journal read back, JUnit read by a JUnit reader, the
// history newest first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/commands/results_command.h"
#include "host/common/utf8_text.h"
#include "host/records/journal.h"
#include "host/records/junit.h"
#include "host/records/results.h"
#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

using station_test::FilesIn;
using station_test::kFake;
using station_test::kGatedFlags;
using station_test::ReadJson;
using station_test::RunStation;

// Each bad byte gives one replacement character: two for the overlong C0 AF, three for the
// surrogate ED A0 80. VisibleText also turns control characters into \x07 and the like, but keeps
// tab and newline, while ValidUtf8 leaves valid control characters alone.
TEST(Utf8Text, ValidTextStaysAndBadBytesBecomeTheReplacementCharacter) {
    struct Case {
        std::string in, valid, visible;
    } cases[] = {
        {"Prüfplatz", "Prüfplatz", "Prüfplatz"},
        {"\xE2\x82\xAC 5 \xF0\x9F\x94\xA7", "\xE2\x82\xAC 5 \xF0\x9F\x94\xA7", "\xE2\x82\xAC 5 \xF0\x9F\x94\xA7"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xC3", "cut \xEF\xBF\xBD", "cut \xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bell\x07 esc\x1b[0m\ttab\nline", "bell\x07 esc\x1b[0m\ttab\nline", "bell\\x07 esc\\x1B[0m\ttab\nline"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::ValidUtf8(c.in), c.valid) << c.in;
        EXPECT_EQ(host::VisibleText(c.in), c.visible) << c.in;
    }
}

TEST(Utf8Text, RoundTripThroughARunAndItsRecord) {
    support::TempFolder temp("station-utf8");
    const std::string folder = temp.Path();
    // A module kept under a path with a non-ASCII name must be recorded as that path.
    std::string moduleDir = folder + "/Modül";
    std::filesystem::create_directories(moduleDir);
    std::filesystem::copy_file(kFake, moduleDir + "/libfake_module.so");
    // The last argument holds a byte that is not UTF-8 and a control character. It comes back
    // below as the third test's result text, without its newline.
    auto [code, output] = RunStation(folder,
                                     {"run", "--suite", "2", "--flags", kGatedFlags, "--station", "Prüfplatz 3",
                                      "--module", moduleDir + "/libfake_module.so", "--junit", folder + "/run.xml"},
                                     "Prüfung \xff ok \x01 end\n");
    EXPECT_EQ(code, 0) << output;
    auto records = FilesIn(folder + "/results", ".json");
    ASSERT_EQ(records.size(), 1u) << output;
    auto record = ReadJson(records[0]);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["station"], "Prüfplatz 3");
    EXPECT_EQ(record["module"], moduleDir + "/libfake_module.so");
    // The recorded path must still open the file, so its bytes have to survive the way through
    // JSON unchanged.
    EXPECT_TRUE(std::filesystem::exists(record["module"].get<std::string>()));
    // Only the bad byte is replaced. The control character stays as it is: a record keeps valid
    // text and does not make it visible the way VisibleText does.
    EXPECT_EQ(record["tests"][2]["resultText"], "Prüfung \xEF\xBF\xBD ok \x01 end");
    // The unit's facts as the tests found them.
    EXPECT_EQ(record["mac"], "90.2E.87.00.21.05");
    EXPECT_DOUBLE_EQ(record["firmwareVersion"].get<double>(), 1.27);
    EXPECT_DOUBLE_EQ(record["bootloaderVersion"].get<double>(), 0.61);
    EXPECT_EQ(record["tests"][2]["console"], "waiting for the gate\n");
    // The control character is escaped in the record's JSON text.
    std::ifstream in(records[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ok \\u0001 end"), std::string::npos);
}

// The third line stops in the middle of a key and has no newline, as when the station dies while
// writing it.
TEST(Journal, TornLastLineIsDroppedAndTheRestRead) {
    support::TempFolder temp("journal-torn");
    const std::string folder = temp.Path();
    std::string path = folder + "/run.journal";
    std::ofstream(path) << R"({"type":"run","suite":2,"tests":["A","B","C"],"startTime":100})"
                           "\n"
                        << R"({"type":"test","index":0,"status":2,"resultText":"fine","unit":{"serialNumber":7}})"
                           "\n"
                        << R"({"type":"test","index":1,"status":5,"resu)";
    host::JournalContent content = host::ReadJournal(path);
    EXPECT_TRUE(content.torn);
    ASSERT_EQ(content.tests.size(), 1u);
    EXPECT_FALSE(content.end.has_value());
    // The header's list of names gives the record its three tests, so those without a line of
    // their own still appear. B lost its result with the torn line and has no start line either,
    // so it is not-run like C. Without an end line the run is incomplete.
    auto record = host::RunRecord(content);
    EXPECT_EQ(record["status"], "incomplete");
    EXPECT_EQ(record["serialNumber"], 7u);
    EXPECT_EQ(record["tests"][0]["status"], "Passed");
    EXPECT_EQ(record["tests"][1]["status"], "not-run");
    EXPECT_EQ(record["tests"][2]["status"], "not-run");
}

// An empty or torn first line means no run was ever recorded, so the journal is removed and found
// says why. A whole first line that is not the run's may stand before real results, so that
// journal is kept and reported as an error.
TEST(Journal, OneTornOrEmptyAtTheStartHoldsNoRunAndMakesNoRecord) {
    struct Case {
        const char* name;
        std::string text;
        const char* found;  // empty: refused, the journal kept
    } cases[] = {
        {"empty", "", "held no run (empty before its first line"},
        {"torn first line", R"({"type":"run","schema":1,"runId":"6f1c)", "held no run (torn in its first line"},
        {"no first line",
         R"({"type":"start","index":0,"startTime":100})"
         "\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder temp("journal-no-run");
        std::string path = temp.Path() + "/run-1.journal";
        std::ofstream(path) << c.text;
        std::string error, found;
        // The result is empty in all three cases; only error and found tell a journal without a
        // run from a refused one.
        EXPECT_EQ(host::FinaliseJournal(path, &error, &found), "");
        EXPECT_TRUE(FilesIn(temp.Path(), ".json").empty());
        if (*c.found) {
            EXPECT_EQ(error, "");
            EXPECT_NE(found.find(c.found), std::string::npos) << found;
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_NE(error.find("its first line, the run's, is missing"), std::string::npos) << error;
            EXPECT_TRUE(std::filesystem::exists(path));
        }
    }
}

TEST(Journal, TheStartedTestWithoutItsEndIsInterruptedWithItsStart) {
    host::JournalContent content;
    content.header = {{"type", "run"},
                      {"runId", "5d0e7c61-3b7e-4f5e-9a47-1c2d3e4f5a6b"},
                      {"suite", 2},
                      {"startTime", 100},
                      {"tests", {"Open", "Calibrate", "Report"}}};
    content.starts.push_back({{"type", "start"}, {"index", 0}, {"startTime", 100}});
    content.tests.push_back({{"type", "test"}, {"index", 0}, {"status", 2}, {"startTime", 100}});
    // Calibrate has a start but no test line, which makes it interrupted. Report has neither and
    // is not-run.
    content.starts.push_back({{"type", "start"}, {"index", 1}, {"startTime", 160}});
    auto record = host::RunRecord(content);
    EXPECT_EQ(record["runId"], "5d0e7c61-3b7e-4f5e-9a47-1c2d3e4f5a6b");
    EXPECT_EQ(record["status"], "incomplete");
    EXPECT_EQ(record["tests"][1]["status"], "interrupted");
    // 160 seconds after the epoch is 00:02:40 UTC.
    EXPECT_EQ(record["tests"][1]["startTime"], "1970-01-01T00:02:40Z");
    EXPECT_EQ(record["tests"][2]["status"], "not-run");
    // With no end line to give the time, the run ends at the latest time the journal knows, here
    // the second test's start at 160.
    EXPECT_EQ(record["endTime"], "1970-01-01T00:02:40Z");
}

TEST(Journal, TheNoteOfAFailedJournalBecomesTheRunsOneRecord) {
    support::TempFolder temp("journal-note");
    const std::string dir = temp.Path();
    const std::string id = "0b6f9a3c-2d41-4e8a-b7c5-9d1e2f3a4b5c";
    // The station died after its note took the record and before it removed the journal, which
    // lacks the line that failed (the one that gave the unit its serial).
    host::JournalContent content;
    content.header = {{"type", "run"}, {"runId", id}, {"suite", 2}, {"startTime", 100}, {"tests", {"Open", "Serial"}}};
    content.tests.push_back({{"type", "test"}, {"index", 0}, {"status", 2}});
    // Only the note knows serial 99. The journal written below stops after the first test, so a
    // record made from it would lack the serial.
    content.tests.push_back({{"type", "test"}, {"index", 1}, {"status", 2}, {"unit", {{"serialNumber", 99}}}});
    content.end = nlohmann::ordered_json{{"type", "end"}, {"status", "station-fault"}, {"endTime", 160}};
    // The note begins with a broken line, which must be passed over to reach the whole record on
    // the next one.
    std::ofstream(dir + "/.journal-failed") << "{\"torn\":\n" << host::RunRecord(content).dump() << "\n";
    // The journal has the same run id as the note. That id shows the two to be one run, which must
    // not end up as two records.
    std::ofstream(dir + "/run-1.journal") << nlohmann::ordered_json(content.header).dump() << "\n"
                                          << nlohmann::ordered_json(content.tests[0]).dump() << "\n";
    for (int pass = 0; pass < 2; ++pass) {  // a second pass finds nothing more to do
        std::string error;
        auto done = host::RecordNotedRuns(dir, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(done.size(), pass == 0 ? 1u : 0u);
    }
    // The run has one record, and its serial shows that it was taken from the note and not from
    // the shorter journal.
    auto records = FilesIn(dir, ".json");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ReadJson(records[0])["runId"], id);
    EXPECT_EQ(ReadJson(records[0])["serialNumber"], 99u);
    EXPECT_TRUE(FilesIn(dir, ".journal").empty());
    // The note is emptied, not deleted: file_size would throw if the file were gone.
    EXPECT_EQ(std::filesystem::file_size(dir + "/.journal-failed"), 0u);
}

// A UUID in text has 32 hex digits and four dashes, 36 characters in all.
TEST(Journal, RunIdsAreLowerCaseVersionFourUuids) {
    std::string a = host::NewRunId(), b = host::NewRunId();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-') << id;
            else EXPECT_TRUE(std::isdigit(id[k]) || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
        // Position 14 holds the version digit. Position 19 begins with the variant bits 10, which
        // leaves only 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

// An address is exactly six pairs. Five are too few, and seven are refused rather than cut to the
// first six. Text after a space does no harm, and a message that names MAC without an address
// gives an empty string.
TEST(Results, MacAsTheMacTestWritesIt) {
    struct Case {
        const char* text;
        const char* mac;
    } cases[] = {
        {"MAC Written: 90.2E.87.00.21.05", "90.2E.87.00.21.05"},
        {"Default MAC: 90.2E.87.00.00.00", "90.2E.87.00.00.00"},
        {"MAC: 90.2E.87.00.21.05 more", "90.2E.87.00.21.05"},
        {"Failed to get MAC from ZEVI", ""},
        {"MAC: 90.2E.87.00.21", ""},
        {"MAC: 90.2E.87.00.21.05.07", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(host::MacInText(c.text), c.mac) << c.text;
}

// A record with the given start, serial and status, written into dir.
void PutRecord(const std::string& dir, double start, uint64_t serial, const char* status) {
    host::JournalContent content;
    content.header = {{"type", "run"}, {"suite", 2}, {"startTime", start}, {"tests", {"Open", "Check"}}};
    // The serial is set the way a run sets it, through the unit of a test. Status 2 reads as
    // Passed and 5 as Failed, so the second test is the one a reader shows with its text.
    content.tests.push_back({{"type", "test"}, {"index", 0}, {"status", 2}, {"unit", {{"serialNumber", serial}}}});
    content.tests.push_back({{"type", "test"}, {"index", 1}, {"status", 5}, {"resultText", "out of limits"}});
    content.end = nlohmann::ordered_json{{"type", "end"}, {"status", status}, {"endTime", start + 60}};
    std::string error;
    ASSERT_FALSE(host::WriteRecord(host::RunRecord(content), dir, &error).empty()) << error;
}

// Days are chosen and shown in local time, so the start is built in local time too and the test
// holds in any time zone. Noon keeps well away from the change of day, and tm_isdst of -1 lets
// mktime find out whether summer time applies.
double LocalNoon(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

TEST(Results, NewestFirstFilteredBySerialAndDay) {
    support::TempFolder temp("results-history");
    const std::string dir = temp.Path();
    // Written in the order 1, 3, 2, so neither the order of writing nor its reverse gives the
    // expected newest first.
    PutRecord(dir, LocalNoon(2026, 12, 1), 11, "failed");
    PutRecord(dir, LocalNoon(2026, 12, 3), 22, "passed");
    PutRecord(dir, LocalNoon(2026, 12, 2), 11, "interrupted");
    // A file that cannot be parsed must not stop the search or show up as an entry.
    std::ofstream(dir + "/not-a-record.json") << "{ broken";
    struct Case {
        std::optional<uint64_t> serial;
        std::string since;
        std::vector<std::string> statuses;
    } cases[] = {
        {std::nullopt, "", {"passed", "interrupted", "failed"}},
        {11, "", {"interrupted", "failed"}},
        {std::nullopt, "2026-12-02", {"passed", "interrupted"}},
        {11, "2026-12-03", {}},
    };
    // The day given in since is included: 2026-12-02 keeps the run of that day. Serial and day
    // must both match, so unit 11 from 2026-12-03 gives an empty list, which is still a success
    // and not an error.
    for (const Case& c : cases) {
        host::ResultsQuery query{dir, c.serial, c.since};
        std::string error;
        auto entries = host::FindResults(query, &error);
        ASSERT_TRUE(entries) << error;
        std::vector<std::string> statuses;
        for (const auto& e : *entries) statuses.push_back(e.record["status"]);
        EXPECT_EQ(statuses, c.statuses) << c.since;
    }
    // The caller may leave out the error text when the search succeeds.
    auto entries = host::FindResults({dir, 22, ""}, nullptr);
    ASSERT_TRUE(entries && entries->size() == 1u);
    std::string shown = host::ResultText((*entries)[0]);
    EXPECT_NE(shown.find("2026-12-03 12:00:00  unit 22"), std::string::npos) << shown;
    // The failed test is shown by name with its result text.
    EXPECT_NE(shown.find("\n  Check: Failed  out of limits\n"), std::string::npos) << shown;
}

TEST(JUnit, ReadBackByAJUnitReader) {
    support::TempFolder temp("station-junit");
    const std::string folder = temp.Path();
    auto [code, output] = RunStation(folder, {"run", "--suite", "2", "--flags", "ShortSet", "--station", "bench 7",
                                              "--module", kFake, "--junit", folder + "/run.xml"});
    // Exit code 1 tells of a failed test, unlike the 0 of the passing run above.
    EXPECT_EQ(code, 1) << output;
    std::string script = folder + "/check.py";
    // Python's own XML parser reads the file, so a mistake in the writer cannot be hidden by a
    // matching one in a reader of ours. Of the five tests one fails and one is skipped; the
    // warning counts as passed and keeps its status in a property.
    std::ofstream(script) << R"py(import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suite = root.find("testsuite")
assert suite.get("tests") == "5" and suite.get("failures") == "1" and suite.get("skipped") == "1", suite.attrib
props = {p.get("name"): p.get("value") for p in suite.find("properties")}
assert props["serialNumber"] == "470010002" and props["runFlags"] == "0x800000", props
assert props["station"] == "bench 7" and props["status"] == "failed", props
cases = {c.get("name"): c for c in suite.findall("testcase")}
assert list(cases) == ["Untouched", "Inspect", "Warns", "Stops", "NeverRuns"], list(cases)
for c in cases.values():
    assert " " not in c.get("classname"), c.get("classname")
warns = cases["Warns"]
assert warns.find("failure") is None, "a warning counts as passed"
assert warns.find("properties/property").get("value") == "Warning"
assert warns.find("system-out").text.startswith("Warning: a;b{c}")
assert cases["Stops"].find("failure").get("message") == "Comm Error: (1228)"
assert cases["Inspect"].find("system-out").text.startswith("Passed: entry status 2")
assert cases["NeverRuns"].find("skipped") is not None
print("junit ok")
)py";
    // Python writes a failed assert to its error stream, which is joined to the output so that the
    // text lands in the test's message.
    std::string command = "/usr/bin/python3 " + script + " " + folder + "/run.xml 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::string said;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) said.append(buffer, n);
    // pclose gives the exit status of the command, and a failed assert ends the script with a
    // status other than 0. The pipe is read to its end first, so the script can write all it has
    // to say.
    EXPECT_EQ(pclose(pipe), 0) << said;
    // The script prints this last, so it proves that every assert before it was reached.
    EXPECT_NE(said.find("junit ok"), std::string::npos) << said;
}

}  // namespace
