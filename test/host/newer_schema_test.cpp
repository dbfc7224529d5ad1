// Records of a newer schema than this station reads: every reader of records refuses them with
// a message naming both versions, reads the rest, and changes nothing on disk.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/records/history.h"
#include "host/records/journal.h"
#include "host/records/records_folder.h"
#include "host/records/results.h"
#include "host/records/today.h"
#include "src/module/run_status.h"
#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

// Both texts are built from the station's own schema number, so these tests still hold when it is
// raised. With schema 1 they are "schema 2" and "schema 1".
const std::string kNewer = "schema " + std::to_string(run_status::kRecordSchema + 1);
const std::string kOurs = "schema " + std::to_string(run_status::kRecordSchema);

// Looks only for the two version texts, so each reader may word the rest of its message as it
// likes.
bool NamesBothSchemas(const std::string& text) {
    return text.find(kNewer) != std::string::npos && text.find(kOurs) != std::string::npos;
}

// A folder of unit 7's records of today: one this station wrote, one of the next schema (whose
// layout this station does not know: no "tests"), and a journal a station of the next schema
// left when it died.
class NewerSchema : public ::testing::Test {
protected:
    // The time is taken once, so the three files and the day asked for later share one start.
    void SetUp() override {
        now = std::time(nullptr);
        host::JournalContent content;
        content.header = {{"type", "run"}, {"suite", 2}, {"startTime", now}, {"tests", {"Open"}}};
        // The serial sits in the test's unit object, and RunRecord lifts it to the record itself.
        content.tests.push_back({{"type", "test"}, {"index", 0}, {"status", Passed}, {"unit", {{"serialNumber", 7}}}});
        content.end = nlohmann::ordered_json{{"type", "end"}, {"status", run_status::kPassed}, {"endTime", now + 1}};
        std::string error;
        // This record goes through the station's own writer. Its name is taken from the returned
        // path, so no test has to know how it is formed.
        ours = host::WriteRecord(host::RunRecord(content), dir, &error);
        ASSERT_FALSE(ours.empty()) << error;

        const std::string stamp = host::CompactTime(static_cast<double>(now));
        // The name has to carry unit 7, because the unit page finds a refused record by its file
        // name.
        newer = "unit-7-suite2-" + stamp + "-9.json";
        // The exact text is kept, so ExpectUntouched can compare the file byte for byte.
        newerText = nlohmann::json{{"schema", run_status::kRecordSchema + 1},
                                   {"status", run_status::kPassed},
                                   {"serialNumber", 7},
                                   {"startTime", host::IsoTime(static_cast<double>(now))},
                                   {"steps", nlohmann::json::array()}}
                        .dump();
        std::ofstream(dir + "/" + newer) << newerText;
        journal = "run-" + stamp + "-9" + host::kJournalSuffix;
        // One whole line with its newline and no end line: a run cut short, but not a torn
        // journal. The refusal can then come only from the schema number.
        journalText = nlohmann::json{{"type", "run"},
                                     {"schema", run_status::kRecordSchema + 1},
                                     {"suite", 2},
                                     {"startTime", now},
                                     {"tests", {"Open"}}}
                          .dump() +
                      "\n";
        std::ofstream(dir + "/" + journal) << journalText;
    }

    // The folder holds what it held: a reader never rewrites what it refused.
    void ExpectUntouched() {
        // Listing the whole folder catches a file that was added, such as a record made from the
        // journal, as well as one removed. Both lists are sorted because a directory is read in no
        // fixed order.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {std::filesystem::path(ours).filename().string(), newer, journal};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        auto read = [&](const std::string& name) {
            std::ifstream in(dir + "/" + name);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_EQ(read(newer), newerText);
        EXPECT_EQ(read(journal), journalText);
    }

    // Expects exactly the newer record and the journal, in any order, each with its own reason.
    // The fixture is the name of the records folder they came from, or empty for the station's own
    // day. A failed ASSERT leaves only this helper, and the calling test goes on.
    void ExpectRefused(const nlohmann::json& refused, const std::string& fixture) {
        ASSERT_TRUE(refused.is_array()) << refused;
        std::vector<std::string> names;
        for (const auto& r : refused) {
            names.push_back(r["record"]);
            EXPECT_TRUE(NamesBothSchemas(r["reason"])) << r;
            EXPECT_EQ(r["fixture"], fixture) << r;
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {journal, newer};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }

    // Must stay above dir: members are initialised in the order they are declared, and dir asks
    // temp for its path.
    support::TempFolder temp{"newer-schema"};
    const std::string dir = temp.Path();
    std::time_t now = 0;
    std::string ours, newer, newerText, journal, journalText;
};

TEST_F(NewerSchema, StationResultsNamesBothVersionsAndListsTheRest) {
    // Refused files do not make the command fail: it still exits with 0.
    auto [code, output] = station_test::RunStation(dir, {"results", "--results", dir});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find(std::filesystem::path(ours).filename().string()), std::string::npos) << output;
    for (const std::string& name : {newer, journal}) {
        // Cuts the output from the file's name to the end of its line, so both versions must stand
        // beside that name and not just somewhere in the output. Without a final newline the
        // length is simply larger than what is left, and substr stops at the end.
        size_t at = output.find(name);
        ASSERT_NE(at, std::string::npos) << output;
        std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_TRUE(NamesBothSchemas(line)) << line;
    }
    // The refused are no runs: the one run of the folder is ours.
    EXPECT_EQ(output.find("no runs in"), std::string::npos) << output;
    ExpectUntouched();
}

TEST_F(NewerSchema, ThePanelsDayCountsOnlyWhatItReads) {
    // Only the record this station can read counts as a run; the other two appear under refused
    // and leave the count at 1.
    host::DaySummary day = host::ReadDay(dir, now);
    ASSERT_EQ(day.runs.size(), 1u);
    EXPECT_EQ(day.runs[0].record, std::filesystem::path(ours).filename().string());
    nlohmann::json json = host::DayJson(day);
    EXPECT_EQ(json["count"], 1);
    ExpectRefused(json["refused"], "");
    ExpectUntouched();
}

TEST_F(NewerSchema, HistoryAndTheUnitPageNameWhatTheyRefused) {
    std::vector<host::RecordsFolder> folders = {{"fixture-1", dir}};
    std::vector<host::RefusedRecord> refused;
    // The refused files come back through the second argument, apart from the runs, and carry the
    // name of their folder.
    auto runs = host::ReadHistory(folders, &refused);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, run_status::kPassed);
    ExpectRefused(host::RefusedJson(refused), "fixture-1");
    // The unit's page: its refused record by the file's name (the journal names no unit).
    nlohmann::json unit = host::UnitJson(folders, 7);
    EXPECT_EQ(unit["runs"].size(), 1u);
    ASSERT_EQ(unit["refused"].size(), 1u) << unit["refused"];
    EXPECT_EQ(unit["refused"][0]["record"], newer);
    EXPECT_TRUE(NamesBothSchemas(unit["refused"][0]["reason"]));
    // Another unit's page must show neither the refused record of unit 7 nor the journal.
    EXPECT_TRUE(host::UnitJson(folders, 8)["refused"].empty());
    ExpectUntouched();
}

TEST_F(NewerSchema, ANewerJournalIsNotMadeIntoARecordOfThisSchema) {
    std::string error;
    // An empty result means no record was made. The journal must stay as it was, so that a station
    // of the newer schema can still finish it.
    EXPECT_TRUE(host::FinaliseJournal(dir + "/" + journal, &error).empty());
    EXPECT_TRUE(NamesBothSchemas(error)) << error;
    EXPECT_NE(error.find(journal), std::string::npos) << error;
    ExpectUntouched();
}

// The number is compared by its value. A half above ours would pass if cut to an integer, the
// largest unsigned 64-bit number would turn into -1 as a signed one, and 1e300 fits no integer
// type. All three must count as newer, while an equal, lower or absent number is read.
TEST(SchemaRefusal, OnlyANewerNumberIsRefused) {
    struct Case {
        nlohmann::json record;
        bool refused;
    } cases[] = {
        {{{"schema", run_status::kRecordSchema}}, false},
        {{{"schema", run_status::kRecordSchema - 1}}, false},
        {{{"status", "passed"}}, false},  // older than the schema field
        {{{"schema", run_status::kRecordSchema + 1}}, true},
        {{{"schema", run_status::kRecordSchema + 0.5}}, true},
        {{{"schema", 18446744073709551615ull}}, true},
        {{{"schema", 1e300}}, true},
    };
    for (const Case& c : cases) {
        std::string refusal = host::SchemaRefusal(c.record);
        EXPECT_EQ(!refusal.empty(), c.refused) << c.record;
        // The message shows the number as the record's JSON has it, so a fraction is not rounded
        // to a version that looks readable.
        if (c.refused) { EXPECT_NE(refusal.find(c.record["schema"].dump()), std::string::npos) << refusal; }
    }
}

}  // namespace
