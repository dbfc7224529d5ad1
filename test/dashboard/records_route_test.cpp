// POST /api/records on both stores: a station's run stored once under its own label, its
// repeats and the refusals, each with its reply, and what the tables hold after them.
#include "testserver/dashboard/records_route.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test/postgres/postgres_cluster.h"
#include "test/support/self_signed.h"
#include "test/testserver/server_process.h"
#include "testserver/dashboard/dashboard.h"
#include "testserver/open_store.h"
#include "testserver/run_record.h"

namespace {

using nlohmann::json;
using testserver::UploadedRun;

// A record as the station writes it (its fields, indented, a line end last).
json With(json record, const json& patch) {
    record.merge_patch(patch);
    return record;
}

json RecordJson(const std::string& runId, const std::string& status = "failed") {
    return With(json::parse(R"({
  "schema": 1, "status": "failed", "station": "ZORedoD4", "suite": 2, "runFlags": "0x00070080",
  "module": "libzoredod4.so", "moduleVersion": "0.65", "serialNumber": 470010321, "mac": "90.2E.87.00.20.01",
  "startTime": "2027-01-01T08:00:00Z", "endTime": "2027-01-01T08:03:20Z", "testCount": 3, "stopped": true,
  "passed": false, "step": "calibration", "operator": "Ana", "fixture": "bench-1", "scannedSerial": null,
  "tests": [
    {"index": 0, "name": "Connect", "status": "Passed", "resultText": "", "durationSeconds": 1.5},
    {"index": 1, "name": "Calibrate", "status": "Failed", "resultText": "IS 200uA out of tolerance",
     "durationSeconds": 190.25},
    {"index": 2, "name": "Ethernet MAC", "status": "not-run"}
  ]})"),
                {{"runId", runId}, {"status", status}});
}

std::string Body(const json& record) { return record.dump(2) + "\n"; }

constexpr const char* kRunA = "0b8f7d0e-3c1a-4d5e-9f00-1234567890ab";
constexpr const char* kRunB = "5c2e1a44-9d3b-4f7a-a1c2-0f1e2d3c4b5a";

// A server's dashboard with the stations' route on a store of either kind, on virtual time.
class RecordsRoute : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (Postgres()) {
            cluster_ = std::make_unique<postgres_test::Cluster>();
            ASSERT_TRUE(cluster_->Running()) << "no PostgreSQL server could be started";
        }
        std::string error;
        ASSERT_TRUE(testserver::Stations::Load(dir_.Stations(), &stations_, &error)) << error;
        ASSERT_NE(testserver::OpenStore(Location(), "", &error), nullptr) << error;  // the line server's, first
    }
    bool Postgres() const { return std::string(GetParam()) == "postgres"; }
    std::string Location() const { return Postgres() ? cluster_->Url() : dir_.Db(); }

    void Serve(web::AccessSettings access = {}) {
        std::string error;
        board_ = dashboard::Dashboard::Start(
            {access, Location(), "", &stations_, [this](const std::string& line) { log_ += line + "\n"; }, &clock_},
            &error);
        ASSERT_NE(board_, nullptr) << error;
        const std::string url = board_->Url();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    }

    httplib::Result Post(const std::string& body, const std::string& password = "A1B2C3D4",
                         const std::string& name = "ZORedoD4") {
        httplib::Headers headers;
        if (!password.empty()) headers.insert(httplib::make_basic_authentication_header(name, password));
        return client_->Post("/api/records", headers, body, "application/json");
    }

    std::vector<UploadedRun> Runs() {
        std::string error;
        auto store = testserver::OpenStore(Location(), "", &error, testserver::StoreAccess::ReadOnly);
        std::vector<UploadedRun> runs;
        EXPECT_TRUE(store && store->Runs(&runs, &error)) << error;
        return runs;
    }

    // Makes every write of a run fail, or lets them through again.
    void BreakStore(bool broken) {
        if (Postgres()) {
            ASSERT_TRUE(broken ? cluster_->Stop() : cluster_->Start());
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.Db().c_str(), &db), SQLITE_OK);
        const char* sql =
            broken ? "CREATE TRIGGER broken BEFORE INSERT ON runs BEGIN SELECT RAISE(ABORT, 'disk gone'); END"
                   : "DROP TRIGGER broken";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    testserver_process::Workdir dir_;
    std::unique_ptr<postgres_test::Cluster> cluster_;
    testserver::Stations stations_;
    platform::VirtualClock clock_;
    std::unique_ptr<dashboard::Dashboard> board_;
    std::unique_ptr<httplib::Client> client_;
    std::string log_;
};

TEST_P(RecordsRoute, EachReplyOfTheTableAndOneRowARun) {
    Serve();
    const std::string a = Body(RecordJson(kRunA));
    std::string invalidUtf8 = Body(RecordJson(kRunB));
    invalidUtf8.replace(invalidUtf8.find("Ana"), 3, "A\xC3\x28");
    json arrayOfIt = json::array({RecordJson(kRunB)});
    json noRunId = RecordJson(kRunB);
    noRunId.erase("runId");
    struct Case {
        const char* what;
        std::string body;
        std::string password;
        int status;
        const char* says;  // in the body
    } cases[] = {
        {"a run", a, "A1B2C3D4", 200, R"({"runId":"0b8f7d0e-3c1a-4d5e-9f00-1234567890ab","stored":true})"},
        {"the same again", a, "A1B2C3D4", 200, R"({"runId":"0b8f7d0e-3c1a-4d5e-9f00-1234567890ab","stored":false})"},
        {"again with its password as the stations file has it", a, "0xa1b2c3d4", 200, R"("stored":false)"},
        {"the same runId, another body", Body(RecordJson(kRunA, "passed")), "A1B2C3D4", 409, "another record"},
        {"the same runId from another station, another body", Body(RecordJson(kRunA, "interrupted")), "7", 409,
         "another record"},
        {"not JSON", "{\"runId\": ", "A1B2C3D4", 400, "not a JSON object"},
        {"not an object", arrayOfIt.dump(), "A1B2C3D4", 400, "not a JSON object"},
        {"bytes that are not UTF-8", invalidUtf8, "A1B2C3D4", 400, "not a JSON object"},
        {"empty", "", "A1B2C3D4", 400, "not a JSON object"},
        {"no runId", Body(noRunId), "A1B2C3D4", 400, "runId"},
        {"an upper-case runId", Body(RecordJson("5C2E1A44-9D3B-4F7A-A1C2-0F1E2D3C4B5A")), "A1B2C3D4", 400, "runId"},
        {"a version 1 UUID", Body(RecordJson("5c2e1a44-9d3b-1f7a-a1c2-0f1e2d3c4b5a")), "A1B2C3D4", 400, "runId"},
        {"a runId not of the variant", Body(RecordJson("5c2e1a44-9d3b-4f7a-c1c2-0f1e2d3c4b5a")), "A1B2C3D4", 400,
         "runId"},
        {"a runId of a number", Body(With(RecordJson(kRunB), {{"runId", 7}})), "A1B2C3D4", 400, "runId"},
        {"a status no run has", Body(RecordJson(kRunB, "fine")), "A1B2C3D4", 400, "status"},
        {"a newer record schema", Body(With(RecordJson(kRunB), {{"schema", 2}})), "A1B2C3D4", 400,
         "newer than schema 1"},
        {"no credential", Body(RecordJson(kRunB)), "", 401, "Authorization: Basic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Post(c.body, c.password);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        if (c.status == 401) { EXPECT_NE(r->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos); }
    }
    EXPECT_NE(log_.find("run 0b8f7d0e-3c1a-4d5e-9f00-1234567890ab from line-2 (127.0.0.1:"), std::string::npos)
        << "a conflict is logged with the station and its peer: " << log_;

    // A second station's run keeps that station's label, whatever name the record declares.
    auto b = Post(Body(With(RecordJson(kRunB, "station-fault"), {{"station", "line-1"}})), "00000007");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200) << b->body;

    std::vector<UploadedRun> runs = Runs();
    ASSERT_EQ(runs.size(), 2u) << "one row a run, whatever was sent again";
    EXPECT_EQ(runs[0].runId, kRunA);
    EXPECT_EQ(runs[0].station, "line-1");
    EXPECT_EQ(runs[0].record, a) << "the record is kept as sent";
    EXPECT_EQ(runs[0].sha256, testserver::Sha256Hex(a));
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].step, "calibration");
    EXPECT_EQ(runs[0].fixture, "bench-1");
    EXPECT_EQ(runs[0].operatorName, "Ana");
    EXPECT_EQ(runs[0].unit, 470010321u);
    EXPECT_EQ(runs[0].mac, "90.2E.87.00.20.01");
    EXPECT_EQ(runs[0].startedAt, 1798790400);
    EXPECT_EQ(runs[0].endedAt, 1798790600);
    EXPECT_EQ(runs[0].receivedAt, static_cast<int64_t>(clock_.Now()));
    EXPECT_EQ(runs[0].peer.rfind("127.0.0.1:", 0), 0u) << runs[0].peer;
    ASSERT_EQ(runs[0].tests.size(), 3u);
    EXPECT_EQ(runs[0].tests[1].name, "Calibrate");
    EXPECT_EQ(runs[0].tests[1].status, "Failed");
    EXPECT_EQ(runs[0].tests[1].result, "IS 200uA out of tolerance");
    EXPECT_EQ(runs[0].tests[1].duration, 190.25);
    EXPECT_FALSE(runs[0].tests[2].duration);
    EXPECT_EQ(runs[1].station, "line-2");
    EXPECT_EQ(runs[1].status, "station-fault");
}

TEST_P(RecordsRoute, ARecordOfOneMebibyteIsTakenAndOneByteMoreIsTooLarge) {
    Serve();
    std::string body = Body(RecordJson(kRunA));
    body.insert(body.size() - 2, testserver::kMaxRecordBytes - body.size(), ' ');  // blanks inside the object
    ASSERT_EQ(body.size(), testserver::kMaxRecordBytes);
    std::string over = Body(RecordJson(kRunB));
    over.insert(over.size() - 2, testserver::kMaxRecordBytes + 1 - over.size(), ' ');
    auto tooLarge = Post(over);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 413);
    auto whole = Post(body);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200) << whole->body;
    std::vector<UploadedRun> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].record.size(), testserver::kMaxRecordBytes);
}

TEST_P(RecordsRoute, WhileTheStoreIsDownTheRunIsRefusedForLaterAndThenStored) {
    Serve();
    BreakStore(true);
    auto down = Post(Body(RecordJson(kRunA)));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503) << down->body;
    EXPECT_NE(down->body.find("cannot store the run now"), std::string::npos) << down->body;
    EXPECT_NE(log_.find("run 0b8f7d0e-3c1a-4d5e-9f00-1234567890ab from line-1"), std::string::npos) << log_;
    if (!Postgres()) { EXPECT_NE(log_.find("not stored: record the run: disk gone"), std::string::npos) << log_; }
    EXPECT_EQ(down->body.find(Postgres() ? "dbname" : "disk gone"), std::string::npos) << "nor told: " << down->body;
    BreakStore(false);
    // A database server come back is reconnected to at most every 250 ms (real time): until
    // then the answer stays 503.
    int status = 0;
    std::string body;
    for (int i = 0; i < 300; ++i) {
        auto back = Post(Body(RecordJson(kRunA)));
        ASSERT_TRUE(back);
        status = back->status;
        body = back->body;
        if (status != 503 || !Postgres()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find(R"("stored":true)"), std::string::npos) << body;
    EXPECT_EQ(Runs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordsRoute, ::testing::Values("sqlite", "postgres"),
                         [](const auto& case_info) { return std::string(case_info.param); });

// Wrong passwords are slowed per address as on the line protocol (250 ms, doubling): while the
// address waits, even the right password is not looked at.
TEST(RecordsRouteGuessing, AWrongPasswordMakesTheAddressWaitAndTheWaitDoubles) {
    testserver_process::Workdir dir;
    testserver::Stations stations;
    std::string error;
    ASSERT_TRUE(testserver::Stations::Load(dir.Stations(), &stations, &error)) << error;
    platform::VirtualClock clock;
    auto board = dashboard::Dashboard::Start({web::AccessSettings{}, dir.Db(), "", &stations, {}, &clock}, &error);
    ASSERT_EQ(board, nullptr) << "the dashboard never makes the database";
    ASSERT_NE(testserver::OpenStore(dir.Db(), "", &error), nullptr) << error;
    board = dashboard::Dashboard::Start({web::AccessSettings{}, dir.Db(), "", &stations, {}, &clock}, &error);
    ASSERT_NE(board, nullptr) << error;
    const std::string url = board->Url();
    httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    auto post = [&](const std::string& runId, const std::string& name, const std::string& password) {
        return client.Post("/api/records", {httplib::make_basic_authentication_header(name, password)},
                           Body(RecordJson(runId)), "application/json");
    };
    struct Step {
        const char* what;
        double advance;  // seconds, before the request
        const char* name;
        const char* password;
        int status;
        int64_t retryAfterMs;  // in the body of a refusal unchecked; -1: none
    } steps[] = {
        {"a wrong password", 0, "ZORedoD4", "A1B2C3D5", 401, -1},
        {"the right one at once", 0, "ZORedoD4", "A1B2C3D4", 401, 250},
        {"the right one after the wait", 0.25, "ZORedoD4", "A1B2C3D4", 200, -1},
        {"an unknown station", 0, "ZORedoD5", "A1B2C3D4", 401, -1},
        {"not a password", 0.25, "ZORedoD4", "not-hex", 401, -1},
        {"the right one within the doubled wait", 0.25, "ZORedoD4", "A1B2C3D4", 401, 250},
        {"the right one after it", 0.25, "ZORedoD4", "A1B2C3D4", 200, -1},
    };
    const char* ids[] = {kRunA, kRunB, "6d3f2b55-ae4c-4a8b-b2d3-1a2b3c4d5e6f", "7e4a3c66-bf5d-4b9c-83e4-2b3c4d5e6f70"};
    size_t nextId = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.Advance(s.advance);
        auto r = post(s.status == 200 ? ids[nextId++] : ids[3], s.name, s.password);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, s.status) << r->body;
        if (s.status != 401) continue;
        EXPECT_NE(r->get_header_value("Retry-After"), "");
        json body = json::parse(r->body);
        EXPECT_EQ(body.value("retryAfterMs", int64_t{-1}), s.retryAfterMs) << r->body;
    }
}

// With the dashboard's token set (and TLS, as any address beyond loopback has it), the stations'
// route asks for a station's credential, not the token: neither lets in what the other guards.
TEST(RecordsRouteAccess, OverTlsTheRouteTakesTheStationsCredentialNotTheDashboardsToken) {
    testserver_process::Workdir dir;
    testserver::Stations stations;
    std::string error;
    ASSERT_TRUE(testserver::Stations::Load(dir.Stations(), &stations, &error)) << error;
    ASSERT_NE(testserver::OpenStore(dir.Db(), "", &error), nullptr) << error;
    web::AccessSettings access;
    access.token = "a-token-of-twenty-chars-or-more";
    access.tlsCertificate = (dir.path / "cert.pem").string();
    access.tlsKey = (dir.path / "key.pem").string();
    support::WriteCertificate(access.tlsCertificate, access.tlsKey);
    auto board = dashboard::Dashboard::Start({access, dir.Db(), "", &stations}, &error);
    ASSERT_NE(board, nullptr) << error;
    const std::string url = board->Url();
    ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
    httplib::SSLClient client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    client.set_ca_cert_path(access.tlsCertificate.c_str());
    client.enable_server_certificate_verification(true);
    auto station = httplib::make_basic_authentication_header("ZORedoD4", "A1B2C3D4");
    httplib::Headers bearer = {{"Authorization", "Bearer a-token-of-twenty-chars-or-more"}};
    auto stored = client.Post("/api/records", {station}, Body(RecordJson(kRunA)), "application/json");
    ASSERT_TRUE(stored) << httplib::to_string(stored.error());
    EXPECT_EQ(stored->status, 200) << stored->body;
    auto withToken = client.Post("/api/records", bearer, Body(RecordJson(kRunB)), "application/json");
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->status, 401) << withToken->body;
    auto yieldAsStation = client.Get("/api/yield", {station});
    ASSERT_TRUE(yieldAsStation);
    EXPECT_EQ(yieldAsStation->status, 401);
    auto read = client.Get("/api/records", bearer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 405) << "the route only takes records";
}

}  // namespace

namespace {

// The program puts it together: `testserver --http` takes a station's runs beside the line
// protocol, on the database the line protocol keeps.
TEST(RecordsRouteProgram, TheServerTakesAStationsRunOnItsHttpListener) {
    testserver_process::Workdir dir;
    testserver_process::ServerProcess server(dir, {"--http", "127.0.0.1:0"});
    ASSERT_TRUE(server.Running());
    ASSERT_NE(server.HttpPort(), 0);
    httplib::Client client("127.0.0.1", server.HttpPort());
    const std::string body = Body(RecordJson(kRunA, "interrupted"));
    for (bool stored : {true, false}) {
        auto r = client.Post("/api/records", {httplib::make_basic_authentication_header("ZORedoD4", "00000007")}, body,
                             "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body), (json{{"runId", kRunA}, {"stored", stored}}));
    }
    testserver_process::Station station(server.Port());
    EXPECT_TRUE(station.Identify());
    server.Kill(SIGTERM);
    std::string error;
    auto store = testserver::OpenStore(dir.Db(), "", &error, testserver::StoreAccess::ReadOnly);
    ASSERT_NE(store, nullptr) << error;
    std::vector<UploadedRun> runs;
    ASSERT_TRUE(store->Runs(&runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].station, "line-2");
    EXPECT_EQ(runs[0].status, "interrupted");
}

}  // namespace
