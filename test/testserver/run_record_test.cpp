// A record uploaded by a station, read into the row the stores keep: what it must hold, and
// every other field read only when it is there and of its kind.
#include "testserver/run_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using testserver::ReadRunRecord;
using testserver::UploadedRun;

// Checks how the text of an uploaded record becomes a run row. The first test hands raw bodies to
// ReadRunRecord and matches each refusal against a piece of its error message. The second goes
// through Read, which dumps a json value to text, and examines the row: fields of the wrong kind
// left empty, the step worked out when none is stated, and the choice between two serials. The
// tests share no changing state, so either can run alone.
constexpr const char* kRunId = "0b8f7d0e-3c1a-4d5e-9f00-1234567890ab";

// The fixed label, peer and receipt time come from the caller, not from the record; the second
// test expects them back in the row.
bool Read(const json& record, UploadedRun* run, std::string* error) {
    return ReadRunRecord(record.dump(), "line-1", "127.0.0.1:4000", 1798761700, run, error);
}

// The runId without dashes is padded to 36 characters, the length of kRunId, so a length check
// alone would let it through. The oversized body is 1048577 spaces, which is no JSON either, so
// its expected message requires the size to be reported ahead of the parse failure.
TEST(RunRecord, OnlyARunIdAndARunStatusAreRequired) {
    struct Case {
        const char* what;
        // Text rather than a json value, because dump() could not produce trailing bytes.
        std::string body;
        const char* says;  // empty: taken
    } cases[] = {
        {"the least a record holds", json{{"runId", kRunId}, {"status", "incomplete"}}.dump(), ""},
        {"a number", "7", "not a JSON object"},
        {"null", "null", "not a JSON object"},
        {"trailing bytes", json{{"runId", kRunId}, {"status", "passed"}}.dump() + "x", "not a JSON object"},
        {"a NUL inside a string", std::string("{\"runId\":\"") + kRunId + "\",\"status\":\"passed\",\"x\":\"a\0b\"}",
         "not a JSON object"},
        {"no status", json{{"runId", kRunId}}.dump(), "status"},
        {"a test's status as the run's", json{{"runId", kRunId}, {"status", "Passed"}}.dump(), "status"},
        {"a runId with a brace", json{{"runId", std::string("{") + kRunId + "}"}, {"status", "passed"}}.dump(),
         "runId"},
        {"a runId without dashes", json{{"runId", "0b8f7d0e3c1a4d5e9f001234567890ab0000"}, {"status", "passed"}}.dump(),
         "runId"},
        {"schema 1.5", json{{"runId", kRunId}, {"status", "passed"}, {"schema", 1.5}}.dump(), "newer than schema 1"},
        {"an older schema", json{{"runId", kRunId}, {"status", "passed"}, {"schema", 0}}.dump(), ""},
        {"one byte over a mebibyte", std::string(testserver::kMaxRecordBytes + 1, ' '), "at most 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadedRun run;
        std::string error;
        bool taken = ReadRunRecord(c.body, "line-1", "p", 1, &run, &error);
        EXPECT_EQ(taken, std::string(c.says).empty()) << error;
        // A refusal of a body that should be taken is caught by the check above; here an empty
        // text is found at position 0 and passes.
        if (!taken) { EXPECT_NE(error.find(c.says), std::string::npos) << error; }
    }
}

TEST(RunRecord, FieldsOfAnotherKindAreLeftOutAndAnOlderRecordGetsItsStep) {
    UploadedRun run;
    std::string error;
    ASSERT_TRUE(Read({{"runId", kRunId},
                      {"status", "failed"},
                      {"station", "someone-else"},
                      {"suite", "2"},
                      {"runFlags", 7},
                      {"serialNumber", -1},
                      {"scannedSerial", 470010002},
                      {"mac", nullptr},
                      {"fixture", 3},
                      {"startTime", "2027-13-01T08:00:00Z"},
                      {"endTime", "2027-01-01T08:00:00"},
                      {"tests", {7, {{"name", 3}, {"durationSeconds", "x"}}, {{"name", "Connect"}}}}},
                     &run, &error))
        << error;
    EXPECT_EQ(run.station, "line-1") << "the label the credential gave";
    // The record sends no operator at all; the other fields are there but unusable, such as a
    // month 13 or an end time without its Z.
    EXPECT_FALSE(run.suite || run.serial || run.mac || run.fixture || run.operatorName || run.startedAt || run.endedAt);
    EXPECT_EQ(run.unit, 470010002u) << "the scanned serial when the unit reported none";
    EXPECT_EQ(run.step, "no-jig") << "flags 7 hold no jig";
    // Dropping the 7 moves the others down, so index 0 is the object with the numeric name: it
    // stays, with an empty name.
    ASSERT_EQ(run.tests.size(), 2u) << "a test that is no object is left out";
    EXPECT_EQ(run.tests[0].name, "");
    EXPECT_FALSE(run.tests[0].duration);
    EXPECT_EQ(run.tests[1].name, "Connect");
    EXPECT_EQ(run.receivedAt, 1798761700);
    EXPECT_EQ(run.peer, "127.0.0.1:4000");

    struct StepCase {
        json fields;
        const char* step;
    } steps[] = {
        {{{"step", "production"}, {"suite", 3}}, "production"},  // stated: taken as it is
        {{{"suite", 3}}, "m5-calibration"},
        {{{"runFlags", "0x00020080"}}, "calibration"},  // the jig attached, a calibration run
        {{{"runFlags", 0x20080}}, "calibration"},
        {json::object(), "no-jig"},
    };
    for (const StepCase& c : steps) {
        json record = {{"runId", kRunId}, {"status", "passed"}};
        // Lays the case's fields over the least a record holds.
        record.update(c.fields);
        ASSERT_TRUE(Read(record, &run, &error)) << error;
        // The row is reused between cases, so the last one also shows that an earlier
        // "calibration" does not linger.
        EXPECT_EQ(run.step, c.step) << c.fields.dump();
    }
    ASSERT_TRUE(Read({{"runId", kRunId},
                      {"status", "passed"},
                      {"serialNumber", 470010321},
                      {"scannedSerial", 470010002},
                      {"startTime", "2027-01-01T08:00:00Z"}},
                     &run, &error));
    EXPECT_EQ(run.unit, 470010321u) << "the serial the unit reported comes first";
    EXPECT_EQ(run.serial, 470010321u);
    // Midnight UTC of that day is 1798761600, and eight hours add 28800.
    EXPECT_EQ(run.startedAt, 1798790400);
}

}  // namespace
