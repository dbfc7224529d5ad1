// The outbox on disk: every record written while it exists waits there under a second name,
// the records from before a fleet join it once, and what is sent for a record is the same at
// every upload (a record without a runId gets the same derived one each time).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "host/fleet/fleet_settings.h"
#include "host/fleet/outbox.h"
#include "host/records/results.h"
#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// An empty runId leaves the key out altogether instead of writing an empty string; that is how the
// tests make a record that has none. ordered_json keeps the order of insertion, so a given runId
// comes second, right after schema, and the upload test below expects a derived one in that same
// place.
nlohmann::ordered_json Record(uint64_t serial, const std::string& start, const std::string& runId) {
    nlohmann::ordered_json r;
    r["schema"] = 1;
    if (!runId.empty()) r["runId"] = runId;
    r["status"] = "passed";
    r["serialNumber"] = serial;
    r["suite"] = 2;
    r["startTime"] = start;
    return r;
}

// Names without their folder, so a test can compare them with names taken from the results folder.
// A listing that fails is reported but does not end the test: gtest's ASSERT macros need a void
// function, so this one uses EXPECT.
std::vector<std::string> WaitingNames(const std::string& results) {
    std::vector<host::WaitingRecord> waiting;
    std::string error;
    EXPECT_TRUE(host::WaitingRecords(results, &waiting, &error)) << error;
    std::vector<std::string> names;
    for (const auto& w : waiting) names.push_back(fs::path(w.path).filename().string());
    return names;
}

// Hard links to one file share its inode number, which is how a test tells a second name from a
// copy. A failed stat gives 0, so two missing paths compare equal too: check separately that the
// files are there, as the count of waiting names does.
ino_t Inode(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Only lower-case digits match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(Outbox, RecordsWrittenWhileItIsThereWaitInItAsTheSameFile) {
    support::TempFolder dir("outbox");
    std::string results = dir.Path("results");
    std::string error;
    fs::create_directories(results);
    // Written before OpenOutbox, so only the opening can bring this record into the outbox.
    std::string before = host::WriteRecord(Record(470010005, "2027-01-01T10:00:00Z", ""), results, &error);
    ASSERT_FALSE(before.empty()) << error;
    ASSERT_TRUE(host::OpenOutbox(results, &error)) << error;
    // The record from before the fleet waits too; journals and other files do not.
    dir.Write("results/run-20270101T100000-1.journal", "{}\n");
    dir.Write("results/notes.txt", "x");
    EXPECT_EQ(WaitingNames(results), std::vector<std::string>{fs::path(before).filename().string()});

    std::string after = host::WriteRecord(Record(470010006, "2027-01-01T11:00:00Z", "x"), results, &error);
    ASSERT_FALSE(after.empty()) << error;
    std::string waiting = host::OutboxOf(results) + "/" + fs::path(after).filename().string();
    EXPECT_EQ(Inode(waiting), Inode(after)) << "one file, two names: nothing is copied";
    EXPECT_EQ(WaitingNames(results).size(), 2u);

    // Acknowledged: the outbox name goes, the record stays; opening again adds nothing back.
    ASSERT_TRUE(host::Acknowledge(waiting, &error)) << error;
    // Removing one hard link leaves the data reachable by the other, so an acknowledgement costs
    // the station nothing of its own records.
    EXPECT_TRUE(fs::exists(after));
    ASSERT_TRUE(host::OpenOutbox(results, &error)) << error;
    // Both record files still lie in results, but only the one never acknowledged waits. An
    // opening that linked in every record it found would give 2 here, and the acknowledged one
    // would be sent again.
    EXPECT_EQ(WaitingNames(results).size(), 1u);

    // Set aside: out of the waiting ones, kept beside a note of why.
    std::string other = host::OutboxOf(results) + "/" + fs::path(before).filename().string();
    // SetAside is given the name in the outbox, not the one in results. The reason goes into a
    // file of the same name plus .why, with a line end added.
    ASSERT_TRUE(host::SetAside(other, "refused: HTTP 409", &error)) << error;
    EXPECT_TRUE(WaitingNames(results).empty());
    std::string aside = host::OutboxOf(results) + "/refused/" + fs::path(before).filename().string();
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_EQ(dir.Read("results/outbox/refused/" + fs::path(before).filename().string() + ".why"),
              "refused: HTTP 409\n");
}

TEST(Outbox, WithoutItRecordsAreWrittenAsBefore) {
    support::TempFolder dir("outbox");
    std::string error;
    std::string written = host::WriteRecord(Record(470010005, "2027-01-01T10:00:00Z", "y"), dir.Path(), &error);
    ASSERT_FALSE(written.empty()) << error;
    EXPECT_FALSE(fs::exists(host::OutboxOf(dir.Path())));
    // An outbox that does not exist counts as an empty list, not as an error: WaitingNames also
    // expects the listing to succeed.
    EXPECT_TRUE(WaitingNames(dir.Path()).empty());
}

TEST(Outbox, ANameTheOutboxHoldsIsNotTakenAgain) {
    // The record file went (removed by hand) while its outbox name waits: a new record of the
    // same unit and second gets a name of its own, and the waiting one is left as it is.
    support::TempFolder dir("outbox");
    std::string error;
    ASSERT_TRUE(host::OpenOutbox(dir.Path(), &error)) << error;
    auto record = Record(470010005, "2027-01-01T10:00:00Z", "a");
    std::string first = host::WriteRecord(record, dir.Path(), &error);
    fs::remove(first);
    record["runId"] = "b";
    // Serial, suite and start are the same as in the first record; only the runId differs. Looking
    // for a free name in the results folder alone would find the first one free again and clash
    // with the name still waiting.
    std::string second = host::WriteRecord(record, dir.Path(), &error);
    ASSERT_FALSE(second.empty()) << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(WaitingNames(dir.Path()).size(), 2u);
}

// The two files have equal content and differ in name, so the derived id cannot come from the
// content alone. It must also stay fixed between calls, or a repeated upload of one record would
// look like a new run.
TEST(Outbox, ARecordWithoutRunIdIsSentWithTheSameDerivedOneEachTime) {
    support::TempFolder dir("outbox");
    std::string error;
    dir.Write("outbox/unit-470010005-suite2-20270101T100000.json",
              Record(470010005, "2027-01-01T10:00:00Z", "").dump(2));
    dir.Write("outbox/unit-470010005-suite2-20270101T100000-2.json",
              Record(470010005, "2027-01-01T10:00:00Z", "").dump(2));
    std::string body1, body2, other, id1, id2, idOther;
    ASSERT_TRUE(host::UploadBody(dir.Path("outbox/unit-470010005-suite2-20270101T100000.json"), &body1, &id1, &error));
    ASSERT_TRUE(host::UploadBody(dir.Path("outbox/unit-470010005-suite2-20270101T100000.json"), &body2, &id2, &error));
    ASSERT_TRUE(
        host::UploadBody(dir.Path("outbox/unit-470010005-suite2-20270101T100000-2.json"), &other, &idOther, &error));
    EXPECT_TRUE(std::regex_match(id1, kUuidV4)) << id1;
    EXPECT_EQ(body1, body2);
    EXPECT_EQ(id1, id2);
    EXPECT_NE(id1, idOther) << "two records of one second are two runs";
    auto sent = nlohmann::ordered_json::parse(body1);
    EXPECT_EQ(sent["runId"], id1);
    // Parsing into ordered_json keeps the order of the body's text, so these checks see where the
    // runId was really put.
    EXPECT_EQ(sent.begin().key(), "schema");
    EXPECT_EQ(std::next(sent.begin()).key(), "runId");
    EXPECT_EQ(sent["serialNumber"], 470010005u);
    // The file itself is left as it was.
    EXPECT_EQ(nlohmann::json::parse(dir.Read("outbox/unit-470010005-suite2-20270101T100000.json")).count("runId"), 0u);

    // A record with its runId is sent byte for byte as written.
    std::string text = Record(470010007, "2027-01-01T10:00:00Z", "0b7e6a52-5b0e-4c43-9d1e-0b8e0f3a9a11").dump(2);
    dir.Write("outbox/unit-470010007-suite2-20270101T100000.json", text);
    std::string body, id;
    ASSERT_TRUE(host::UploadBody(dir.Path("outbox/unit-470010007-suite2-20270101T100000.json"), &body, &id, &error));
    // Compared as text, not as parsed JSON: a body parsed and written out again with other spacing
    // would fail here.
    EXPECT_EQ(body, text);
    EXPECT_EQ(id, "0b7e6a52-5b0e-4c43-9d1e-0b8e0f3a9a11");
}

// https is allowed to any host, plain http only to loopback, which takes in all of 127.x.x.x,
// [::1] and localhost. "127.0.0.1.example.com" begins like a loopback address but is a DNS name,
// so comparing prefixes is not enough. A URL without a host or without a scheme is refused too.
TEST(FleetSettings, UrlsThatMayCarryTheRecordsAndThePassword) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://fleet.example:8443", true},
        {"https://10.1.2.3/fleet/", true},
        {"http://127.0.0.1:8090", true},
        {"http://127.8.9.10", true},
        {"http://[::1]:8090", true},
        {"http://localhost:8090", true},
        {"http://10.1.2.3:8090", false},
        {"http://fleet.example", false},
        {"http://127.0.0.1.example.com", false},
        {"ftp://127.0.0.1", false},
        {"https://", false},
        {"127.0.0.1:8090", false},
    };
    for (const Case& c : cases) {
        // New for each URL, so a message left by an earlier refusal cannot pass for this one's.
        std::string error;
        EXPECT_EQ(host::FleetUrlAllowed(c.url, &error), c.allowed) << c.url << ": " << error;
        if (!c.allowed) { EXPECT_FALSE(error.empty()) << c.url; }
    }
}

TEST(FleetSettings, ReadFromTheFileTheRunsRead) {
    support::TempFolder dir("fleet-settings");
    std::string error;
    host::FleetSettings fleet;
    dir.Write("none.toml", "[server]\npassword = 7\n");
    // No [fleet] table, and on the next line no file at all, both mean a station without a fleet,
    // which is kept apart from Invalid.
    EXPECT_EQ(host::LoadFleetSettings(dir.Path("none.toml"), &fleet, &error), host::FleetSetup::NotConfigured);
    EXPECT_EQ(host::LoadFleetSettings(dir.Path("missing.toml"), &fleet, &error), host::FleetSetup::NotConfigured);

    dir.Write("fleet.toml",
              "[server]\npassword = 0xA1B2C3D4\n[fleet]\nurl = \"https://fleet.example\"\n"
              "ca_certificate = \"ca.pem\"\n");
    ASSERT_EQ(host::LoadFleetSettings(dir.Path("fleet.toml"), &fleet, &error), host::FleetSetup::Configured) << error;
    // The file sets neither a timeout nor a station name, so 5 and the name below are the
    // defaults. The password comes from [server], not from [fleet].
    EXPECT_EQ(fleet.timeoutSeconds, 5);
    EXPECT_EQ(fleet.password, 0xA1B2C3D4u);
    EXPECT_EQ(fleet.stationName, "ZORedoD4");
    EXPECT_EQ(fleet.caCertificate, dir.Path("ca.pem")) << "beside the settings file, wherever the program runs";

    struct Case {
        const char* text;
        const char* named;  // the message names this
    } wrong[] = {
        {"[server]\npassword = 7\n[fleet]\nurl = \"http://10.0.0.1\"\n", "loopback"},
        {"[server]\npassword = 7\n[fleet]\nurl = \"https://f\"\ntimeout_seconds = 0\n", "timeout_seconds"},
        {"[server]\npassword = 7\n[fleet]\nurl = 5\n", "url"},
        {"[fleet]\nurl = \"https://f\"\n", "[server] password"},
    };
    for (const Case& c : wrong) {
        dir.Write("wrong.toml", c.text);
        // The string is shared by all the rounds; without this, a message from an earlier case
        // could satisfy the search below.
        error.clear();
        EXPECT_EQ(host::LoadFleetSettings(dir.Path("wrong.toml"), &fleet, &error), host::FleetSetup::Invalid) << c.text;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

}  // namespace
