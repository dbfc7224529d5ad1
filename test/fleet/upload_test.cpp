// Records reaching the real test server: `station upload` and its exit codes, a second upload
// that stores nothing new, refusals kept aside and never sent again, and serve's uploads while
// the server is away, stopped mid-batch, killed and started again (on virtual time: the pauses
// between tries go by the test's clock).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "host/fleet/background_upload.h"
#include "host/fleet/upload_pass.h"
#include "host/run/checks.h"
#include "platform/clock.h"
#include "test/fleet/fleet_records.h"
#include "test/fleet/fleet_server.h"
#include "test/support/self_signed.h"

namespace {

namespace fs = std::filesystem;
using fleet_test::FleetServer;
using fleet_test::PlaceRecords;
using fleet_test::WaitingCount;

// `station upload` in folder, with its output and exit code.
int Upload(const support::TempFolder& folder, const std::string& args, std::string* out) {
    *out = fleet_test::Shell("cd '" + folder.Path() + "' && STATION_SETTINGS=station.toml '" + fleet_test::kBin +
                             "/station' upload " + args + " 2>&1; echo \"exit=$?\"");
    size_t at = out->rfind("exit=");
    return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + 5);
}

class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    void Settings(const std::string& extra, uint32_t password = fleet_test::kPassword) {
        char line[64];
        std::snprintf(line, sizeof line, "[server]\npassword = 0x%08X\n", password);
        station.Write("station.toml", line + server.SettingsText() + extra);
    }
    FleetServer server;
    support::TempFolder station{"fleet-station"};
};

TEST_F(Uploads, StationUploadSendsWhatWaitsOnceAndSaysHowMany) {
    Settings("");
    std::string results = station.Path("results");
    // One record from before runs had a runId, written before the station had a fleet.
    fs::create_directories(results);
    std::string error;
    std::string old = host::WriteRecord(fleet_test::RecordOf(470010099, 3000, "failed", false), results, &error);
    ASSERT_FALSE(old.empty()) << error;
    ASSERT_EQ(PlaceRecords(results, 3).size(), 3u);

    std::string out;
    EXPECT_EQ(Upload(station, "", &out), 0) << out;
    EXPECT_NE(out.find("uploaded 4 records"), std::string::npos) << out;
    EXPECT_NE(out.find("0 records still waiting"), std::string::npos) << out;
    EXPECT_EQ(server.Runs(), 4);
    EXPECT_EQ(WaitingCount(results), 0u);
    EXPECT_EQ(server.Query("SELECT count(*) FROM runs WHERE status = 'failed'"), "2");
    EXPECT_EQ(server.Query("SELECT station FROM runs GROUP BY station"), "line-1")
        << "the label of the station's credential, not the name the record declares";

    // The acknowledgements were lost: every record waits again; the server stores nothing new.
    for (const auto& e : fs::directory_iterator(results))
        if (e.path().extension() == ".json")
            fs::create_hard_link(e.path(), host::OutboxOf(results) + "/" + e.path().filename().string());
    ASSERT_EQ(WaitingCount(results), 4u);
    EXPECT_EQ(Upload(station, "--results results", &out), 0) << out;
    EXPECT_NE(out.find("4 of them the server had already"), std::string::npos) << out;
    EXPECT_EQ(server.Runs(), 4);
    EXPECT_EQ(WaitingCount(results), 0u);
    // The old record's derived runId is the same at every upload, and a v4 UUID.
    std::string derived = server.Query("SELECT run_id FROM runs WHERE serial = 470010099");
    EXPECT_EQ(derived.size(), 36u) << derived;
    EXPECT_EQ(derived[14], '4');

    // Nothing waits: nothing is sent, exit 0.
    EXPECT_EQ(Upload(station, "", &out), 0) << out;
    EXPECT_NE(out.find("uploaded 0 records"), std::string::npos) << out;
}

TEST_F(Uploads, ARefusedRecordIsKeptAsideAndNeverSentAgain) {
    Settings("");
    std::string results = station.Path("results");
    std::vector<std::string> paths = PlaceRecords(results, 2);
    ASSERT_EQ(paths.size(), 2u);
    std::string out;
    ASSERT_EQ(Upload(station, "", &out), 0) << out;

    // Another body under a runId the server holds: 409. And a record too large for it: 413.
    auto changed = nlohmann::ordered_json::parse(station.Read("results/" + fs::path(paths[0]).filename().string()));
    changed["status"] = "passed";
    changed["note"] = "edited by hand";
    station.Write("results/outbox/unit-470010200-suite2-20270101T090000Z.json", changed.dump(2));
    auto big = fleet_test::RecordOf(470010201, 4000, "passed");
    big["tests"][0]["resultText"] = std::string(1100 * 1024, 'x');
    station.Write("results/outbox/unit-470010201-suite2-20270101T090100Z.json", big.dump(2));
    ASSERT_EQ(WaitingCount(results), 2u);

    EXPECT_EQ(Upload(station, "", &out), 0) << out;
    EXPECT_NE(out.find("2 records refused"), std::string::npos) << out;
    EXPECT_NE(out.find("409"), std::string::npos) << out;
    EXPECT_NE(out.find("413"), std::string::npos) << out;
    EXPECT_EQ(WaitingCount(results), 0u);
    EXPECT_TRUE(fs::exists(station.Path("results/outbox/refused/unit-470010200-suite2-20270101T090000Z.json")));
    EXPECT_NE(station.Read("results/outbox/refused/unit-470010200-suite2-20270101T090000Z.json.why").find("409"),
              std::string::npos);
    EXPECT_EQ(server.Runs(), 2);
    // The next upload does not send them again.
    EXPECT_EQ(Upload(station, "", &out), 0) << out;
    EXPECT_NE(out.find("uploaded 0 records"), std::string::npos) << out;
    EXPECT_EQ(out.find("409"), std::string::npos) << out;

    // The station's check says so.
    host::CheckReport report;
    host::CheckTargets targets;
    targets.resultsDir = results;
    ::setenv("STATION_SETTINGS", station.Path("station.toml").c_str(), 1);
    host::CheckHost(targets, &report);
    ::unsetenv("STATION_SETTINGS");
    std::string lines = host::CheckLinesText(report, true);
    EXPECT_NE(lines.find("2 records were refused by the fleet server"), std::string::npos) << lines;
}

TEST_F(Uploads, WhatTheServerDoesNotTakeStaysWaiting) {
    std::string results = station.Path("results");
    ASSERT_EQ(PlaceRecords(results, 3).size(), 3u);
    std::string out;
    // Not the server's password: 401, every record still waits, exit 1.
    Settings("", 0x7);
    EXPECT_EQ(Upload(station, "", &out), 1) << out;
    EXPECT_NE(out.find("401"), std::string::npos) << out;
    EXPECT_EQ(out.find("A1B2C3D4"), std::string::npos) << "the password is never shown";
    EXPECT_EQ(WaitingCount(results), 3u);
    // The server away: exit 1, all still waiting.
    Settings("");
    server.Stop();
    EXPECT_EQ(Upload(station, "", &out), 1) << out;
    EXPECT_NE(out.find("3 records still waiting"), std::string::npos) << out;
    EXPECT_EQ(WaitingCount(results), 3u);
    // No [fleet]; an unreadable folder: exit 3. A stray argument: 2.
    station.Write("station.toml", "[server]\npassword = 7\n");
    EXPECT_EQ(Upload(station, "", &out), 3) << out;
    EXPECT_NE(out.find("no [fleet] url"), std::string::npos) << out;
    Settings("");
    EXPECT_EQ(Upload(station, "--results nowhere", &out), 3) << out;
    EXPECT_EQ(Upload(station, "now", &out), 2) << out;
}

TEST_F(Uploads, CheckWarnsOfRecordsThatWaitedMoreThanADay) {
    Settings("");
    std::string results = station.Path("results");
    std::vector<std::string> paths = PlaceRecords(results, 2);
    ASSERT_EQ(paths.size(), 2u);
    auto check = [&] {
        host::CheckReport report;
        host::CheckTargets targets;
        targets.resultsDir = results;
        ::setenv("STATION_SETTINGS", station.Path("station.toml").c_str(), 1);
        host::CheckHost(targets, &report);
        ::unsetenv("STATION_SETTINGS");
        return host::CheckLinesText(report, true);
    };
    EXPECT_NE(check().find("ok    records go to the fleet at " + server.Url() + " (2 waiting)"), std::string::npos)
        << check();
    // One written 25 hours ago (the files' own times say when).
    struct timeval times[2] = {{std::time(nullptr) - 25 * 3600, 0}, {std::time(nullptr) - 25 * 3600, 0}};
    ASSERT_EQ(utimes(paths[1].c_str(), times), 0);
    std::string lines = check();
    EXPECT_NE(lines.find("WARN  1 of 2 records waiting for the fleet have waited more than a day"), std::string::npos)
        << lines;
}

// Serve's uploads: the server stopped while 20 records come into the outbox, then started
// again: all 20 stored once, after pauses that grow while it is away.
TEST_F(Uploads, ServeUploadsEveryRecordOnceWhenTheServerComesBack) {
    std::string results = station.Path("results");
    server.Stop();
    ASSERT_EQ(PlaceRecords(results, 20).size(), 20u);
    platform::VirtualClock clock;
    std::atomic<size_t> told{0};
    host::BackgroundUpload uploads({{results, server.Fleet(), [&](size_t n) { told = n; }}}, &clock,
                                   [](const std::string&) {});
    uploads.Start();
    ASSERT_TRUE(uploads.WaitForPause(1, std::chrono::seconds(20)));
    EXPECT_EQ(uploads.Waiting(0), 20u);
    EXPECT_EQ(told.load(), 20u);
    EXPECT_EQ(uploads.PauseSeconds(), host::BackgroundUpload::kFirstPauseSeconds);
    // Still away: each pause twice the last.
    for (double pause : {2.0, 4.0}) {
        clock.Advance(pause / 2);
        ASSERT_TRUE(uploads.WaitForPause(pause == 2.0 ? 2 : 3, std::chrono::seconds(20)));
        EXPECT_EQ(uploads.PauseSeconds(), pause);
    }
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    clock.Advance(4);
    ASSERT_TRUE(uploads.WaitForPause(4, std::chrono::seconds(30)));
    EXPECT_EQ(uploads.Waiting(0), 0u);
    EXPECT_EQ(told.load(), 0u);
    EXPECT_EQ(WaitingCount(results), 0u);
    EXPECT_EQ(server.Runs(), 20);
    EXPECT_EQ(server.Query("SELECT count(DISTINCT run_id) FROM runs"), "20");
    EXPECT_EQ(uploads.PauseSeconds(), host::BackgroundUpload::kIdlePollSeconds) << "all well: back to the slow poll";
    uploads.Stop();
}

// The server stopped (SIGSTOP) after it stored K records of a batch, then killed and started
// again: every record stored once, the outbox empty.
TEST_F(Uploads, AServerStoppedMidBatchThenKilledLosesAndDoublesNothing) {
    constexpr size_t kBatch = 20, kStoredFirst = 7;
    std::string results = station.Path("results");
    ASSERT_EQ(PlaceRecords(results, kBatch).size(), kBatch);
    platform::VirtualClock clock;
    std::atomic<size_t> stored{0};
    // A stopped server answers nothing, and the try of the next record ends on its limit: short,
    // yet long enough that a loaded machine's pause does not end a try the server answers.
    host::BackgroundUpload uploads({{results, server.Fleet(2), nullptr}}, &clock, [&](const std::string& line) {
        if (line.find(": stored") != std::string::npos && ++stored == kStoredFirst) server.Signal(SIGSTOP);
    });
    uploads.Start();
    ASSERT_TRUE(uploads.WaitForPause(1, std::chrono::seconds(30)));
    EXPECT_EQ(stored.load(), kStoredFirst);
    EXPECT_EQ(uploads.Waiting(0), kBatch - kStoredFirst);
    server.Kill();
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    clock.Advance(host::BackgroundUpload::kFirstPauseSeconds);
    ASSERT_TRUE(uploads.WaitForPause(2, std::chrono::seconds(30)));
    uploads.Stop();
    EXPECT_EQ(WaitingCount(results), 0u);
    EXPECT_EQ(server.Runs(), static_cast<int>(kBatch));
    EXPECT_EQ(server.Query("SELECT count(DISTINCT run_id) FROM runs"), std::to_string(kBatch));
}

// Over TLS the server's certificate is checked against [fleet] ca_certificate, its name too:
// a certificate of another host, or one no CA given vouches for, takes nothing.
TEST(FleetTls, TheServersCertificateAndNameAreChecked) {
    support::TempFolder dir("fleet-tls");
    support::WriteCertificate(dir.Path("right.pem"), dir.Path("right.key"), "127.0.0.1");
    support::WriteCertificate(dir.Path("other.pem"), dir.Path("other.key"), "fleet.example");
    struct Case {
        const char* serves;  // the server's certificate
        const char* trusts;  // the station's ca_certificate ("": the system's CAs)
        bool taken;
    } cases[] = {{"right", "right", true}, {"other", "other", false}, {"right", "", false}, {"right", "other", false}};
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serves) + " trusted by " + c.trusts);
        FleetServer server(dir.Path("fleet.db"));
        std::string error;
        ASSERT_TRUE(server.Start(&error, {"--http-tls-certificate", dir.Path(std::string(c.serves) + ".pem"),
                                          "--http-tls-key", dir.Path(std::string(c.serves) + ".key")}))
            << error;
        ASSERT_EQ(server.Url().rfind("https://127.0.0.1:", 0), 0u) << server.Url();
        host::FleetSettings fleet = server.Fleet();
        if (*c.trusts) fleet.caCertificate = dir.Path(std::string(c.trusts) + ".pem");
        std::string results = dir.Path(std::string("results-") + c.serves + c.trusts);
        ASSERT_EQ(PlaceRecords(results, 1).size(), 1u);
        host::UploadTally tally = host::UploadWaiting(results, fleet, [](const std::string&) {});
        EXPECT_EQ(tally.stored, c.taken ? 1u : 0u) << tally.problem;
        EXPECT_EQ(tally.waiting, c.taken ? 0u : 1u);
        if (!c.taken) {
            EXPECT_TRUE(tally.serverAway);
            EXPECT_NE(tally.problem.find("certificate"), std::string::npos) << tally.problem;
        }
        stored += c.taken;
        EXPECT_EQ(server.Runs(), stored);
    }
}

}  // namespace
