// The line's yield, Pareto and lost units from the uploaded runs, asked of either store in SQL:
// the vocabulary's counting rules (a station fault and an interrupted run are no attempt, a
// unit's first attempt at a step decides its first pass, runs of no known unit apart), and the
// values handed out that nothing ever showed again.
#include "testserver/dashboard/fleet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test/postgres/postgres_cluster.h"
#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/run_record.h"

namespace {

using namespace testserver;
using nlohmann::json;

constexpr int64_t kDay = 1798761600;  // 2027-01-01 00:00 UTC
constexpr uint64_t kS1 = 470020001, kS2 = 470020002, kS3 = 470020003, kS4 = 470020004, kS5 = 470020005, kS6 = 470020006;
constexpr uint64_t kM1 = 0x902E87002001, kM2 = 0x902E87002002;

std::string Iso(int64_t at) {
    char text[32];
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(at);
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

struct RunOf {
    int number;  // makes its runId
    std::optional<uint64_t> serial;
    std::string step;
    std::string status;
    int64_t at;
    std::vector<std::pair<std::string, std::string>> tests;  // name, status
    std::string mac = "";
    std::string fixture = "bench-1";
};

class Fleet : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "postgres") {
            cluster_ = std::make_unique<postgres_test::Cluster>();
            ASSERT_TRUE(cluster_->Running()) << "no PostgreSQL server could be started";
        }
        std::string error;
        store_ = OpenStore(cluster_ ? cluster_->Url() : dir_.Db(), "", &error);
        ASSERT_NE(store_, nullptr) << error;
    }

    void Upload(const RunOf& r) {
        char runId[40];
        std::snprintf(runId, sizeof runId, "0b8f7d0e-3c1a-4d5e-9f00-%012d", r.number);
        json tests = json::array();
        for (const auto& [name, status] : r.tests)
            tests.push_back({{"name", name}, {"status", status}, {"resultText", name + " " + status}});
        json record = {{"schema", 1},
                       {"runId", runId},
                       {"status", r.status},
                       {"step", r.step},
                       {"suite", 2},
                       {"fixture", r.fixture},
                       {"startTime", Iso(r.at)},
                       {"endTime", Iso(r.at + 200)},
                       {"tests", tests},
                       {"serialNumber", r.serial ? json(*r.serial) : json(470010000)},
                       {"mac", r.mac.empty() ? json(nullptr) : json(r.mac)}};
        UploadedRun run;
        std::string error;
        ASSERT_TRUE(ReadRunRecord(record.dump(), "line-1", "127.0.0.1:5000", r.at + 300, &run, &error)) << error;
        RunSaved saved;
        ASSERT_EQ(store_->SaveRun(run, &saved), StoreResult::Ok) << store_->LastError();
    }

    void Given(AllocationKind kind, uint64_t value, int64_t at) {
        ASSERT_TRUE(store_->BeginBatch());
        ASSERT_EQ(store_->Import({kind, value, "line-1", "127.0.0.1:5000", at}), StoreResult::Ok);
        ASSERT_TRUE(store_->CommitBatch());
    }

    testserver_process::Workdir dir_;
    std::unique_ptr<postgres_test::Cluster> cluster_;
    std::unique_ptr<Store> store_;
};

json Step(const json& yield, const std::string& step) {
    for (const json& s : yield["steps"])
        if (s["step"] == step) return s;
    return nullptr;
}

TEST_P(Fleet, ALineOfAFailedCalibrationAStationFaultAnInterruptedRunAndAPassedUnit) {
    const int64_t h = 3600;
    for (uint64_t s : {kS1, kS2, kS3, kS4, kS5, kS6}) Given(AllocationKind::Serial, s, kDay + 60);
    Given(AllocationKind::Mac, kM1, kDay + 4 * h);
    Given(AllocationKind::Mac, kM2, kDay + 5 * h);
    // S6 failed its calibration the day before, then passed: an attempt, not its first.
    Upload({1, kS6, "calibration", "failed", kDay - 2 * h, {{"Calibrate", "Failed"}}});
    Upload({2, kS6, "calibration", "passed", kDay + 30, {{"Calibrate", "Passed"}}});
    // S1: a failed calibration, then passed on a retest.
    Upload(
        {3,
         kS1,
         "calibration",
         "failed",
         kDay + h,
         {{"Connect", "Passed"}, {"Calibrate", "Failed"}, {"Vs and Current", "Warning"}, {"Ethernet MAC", "not-run"}}});
    Upload({4, kS1, "calibration", "passed", kDay + 2 * h, {{"Calibrate", "Passed"}}});
    // S2: a station fault (no attempt), then passed calibration and production with its MAC.
    Upload({5, kS2, "calibration", "station-fault", kDay + 3 * h, {{"Calibrate", "not-run"}}});
    Upload({6, kS2, "calibration", "passed", kDay + 4 * h, {{"Calibrate", "Passed"}}, "", "bench-2"});
    Upload({7, kS2, "production", "passed", kDay + 5 * h, {{"Ethernet MAC", "Passed"}}, "90.2E.87.00.20.01"});
    // S3: interrupted, its only run: no attempt, yet the unit was seen.
    Upload({8, kS3, "calibration", "interrupted", kDay + 6 * h, {{"Calibrate", "interrupted"}}});
    // A run of no known unit (the factory default serial): listed apart, counted in no step.
    Upload({9, std::nullopt, "calibration", "failed", kDay + 7 * h, {{"Calibrate", "Failed"}}});
    // S5 reached the server only as a report; S4 never came back at all.
    Report report{0, "test", kS5, "line-1", "127.0.0.1:5000", kDay + 8 * h, {}};
    ASSERT_TRUE(store_->BeginBatch());
    ASSERT_EQ(store_->SaveReport(&report), StoreResult::Ok);
    ASSERT_TRUE(store_->CommitBatch());

    const dashboard::Span day{kDay, kDay + 86400};
    json yield, pareto, lost, unit;
    std::string error;
    ASSERT_TRUE(dashboard::FleetYield(*store_, day, &yield, &error)) << error;
    EXPECT_EQ(yield["from"], "2027-01-01");
    EXPECT_EQ(yield["to"], "2027-01-01");
    json cal = Step(yield, "calibration");
    EXPECT_EQ(cal["runs"], 6);      // S6, S1 twice, S2's two, S3
    EXPECT_EQ(cal["attempts"], 4);  // without the station fault and the interrupted run
    EXPECT_EQ(cal["passed"], 3);
    EXPECT_EQ(cal["firstAttempts"], 2);  // S1 and S2; S6 first tried the day before, S3 never
    EXPECT_EQ(cal["firstPassed"], 1);    // S2
    EXPECT_EQ(cal["firstPassYield"], 50.0);
    json production = Step(yield, "production");
    EXPECT_EQ(production["firstAttempts"], 1);
    EXPECT_EQ(production["firstPassYield"], 100.0);
    EXPECT_EQ(yield["steps"].size(), 2u);
    EXPECT_EQ(yield["total"]["firstAttempts"], 3);
    EXPECT_EQ(yield["unidentified"]["count"], 1);
    ASSERT_EQ(yield["unidentified"]["runs"].size(), 1u);
    EXPECT_EQ(yield["unidentified"]["runs"][0]["runId"], "0b8f7d0e-3c1a-4d5e-9f00-000000000009");
    // By day, step, station and fixture: S2's calibration pass on bench-2 is a row of its own.
    ASSERT_EQ(yield["rows"].size(), 3u);
    EXPECT_EQ(yield["rows"][0]["fixture"], "bench-1");
    EXPECT_EQ(yield["rows"][1]["fixture"], "bench-2");
    EXPECT_EQ(yield["rows"][1]["firstPassed"], 1);
    EXPECT_EQ(yield["rows"][1]["day"], "2027-01-01");
    EXPECT_EQ(yield["rows"][1]["station"], "line-1");

    // The day before holds S6's failure alone: its first attempt, failed.
    json before;
    ASSERT_TRUE(dashboard::FleetYield(*store_, {kDay - 86400, kDay}, &before, &error)) << error;
    EXPECT_EQ(Step(before, "calibration")["firstAttempts"], 1);
    EXPECT_EQ(Step(before, "calibration")["firstPassed"], 0);

    // Failures: S1's Calibrate only (a warning passes, a test not run did not run, the unknown
    // unit's and the other day's are out).
    ASSERT_TRUE(dashboard::FleetPareto(*store_, day, &pareto, &error)) << error;
    EXPECT_EQ(pareto["failures"], 1);
    ASSERT_EQ(pareto["pareto"].size(), 1u);
    EXPECT_EQ(pareto["pareto"][0], json({{"test", "Calibrate"}, {"count", 1}, {"cumulativePercent", 100.0}}));

    // One unit lost: S4; and the MAC handed out that no record carries.
    ASSERT_TRUE(dashboard::LostUnits(*store_, day, &lost, &error)) << error;
    EXPECT_EQ(lost["serials"]["count"], 1);
    ASSERT_EQ(lost["serials"]["values"].size(), 1u);
    EXPECT_EQ(lost["serials"]["values"][0]["value"], std::to_string(kS4));
    EXPECT_EQ(lost["macs"]["count"], 1);
    ASSERT_EQ(lost["macs"]["values"].size(), 1u);
    EXPECT_EQ(lost["macs"]["values"][0]["value"], "90.2E.87.00.20.02");
    json lostBefore;
    ASSERT_TRUE(dashboard::LostUnits(*store_, {kDay - 86400, kDay}, &lostBefore, &error)) << error;
    EXPECT_EQ(lostBefore["serials"]["count"], 0);

    // S2's page: its three runs from both fixtures, oldest first, with tests and record; its MAC.
    ASSERT_TRUE(dashboard::UnitRuns(*store_, kS2, &unit, &error)) << error;
    ASSERT_EQ(unit["runs"].size(), 3u);
    EXPECT_EQ(unit["runs"][0]["status"], "station-fault");
    EXPECT_EQ(unit["runs"][1]["fixture"], "bench-2");
    EXPECT_EQ(unit["runs"][2]["tests"][0], json({{"name", "Ethernet MAC"},
                                                 {"status", "Passed"},
                                                 {"result", "Ethernet MAC Passed"},
                                                 {"duration", nullptr}}));
    EXPECT_EQ(unit["runs"][2]["record"]["runId"], "0b8f7d0e-3c1a-4d5e-9f00-000000000007");
    EXPECT_EQ(unit["macs"], json::array({"90.2E.87.00.20.01"}));
    ASSERT_TRUE(dashboard::UnitRuns(*store_, kS4, &unit, &error)) << error;
    EXPECT_TRUE(unit["runs"].empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, Fleet, ::testing::Values("sqlite", "postgres"));

}  // namespace
