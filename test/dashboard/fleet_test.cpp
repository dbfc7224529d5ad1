// The line's yield, Pareto and lost units from the uploaded runs, asked of either store in SQL:
// the vocabulary's counting rules (a station fault and an interrupted run are no attempt, a
// unit's first attempt at a step decides its first pass, runs of no known unit apart), and the
// values handed out that nothing ever showed again.
#include "testserver/dashboard/fleet.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

#include "platform/clock.h"

#include "src/module/run_status.h"
#include "test/postgres/postgres_cluster.h"
#include "test/testserver/server_process.h"
#include "testserver/dashboard/exports.h"
#include "testserver/dashboard/yield.h"
#include "testserver/open_store.h"
#include "testserver/raise.h"
#include "testserver/run_record.h"
#include "testserver/schema.h"

namespace {

using namespace testserver;
using nlohmann::json;

constexpr int64_t kDay = 1798761600;  // 2027-01-01 00:00 UTC
constexpr uint64_t kS1 = 470020001, kS2 = 470020002, kS3 = 470020003, kS4 = 470020004, kS5 = 470020005, kS6 = 470020006;
constexpr uint64_t kM1 = 0x902E87002001, kM2 = 0x902E87002002;

std::string Iso(int64_t at) { return platform::UtcTimeText(static_cast<std::time_t>(at), "%Y-%m-%dT%H:%M:%SZ"); }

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

    void Upload(const RunOf& r, RunSaved* result = nullptr) {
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
        if (result) *result = saved;
    }

    void Reopen() {
        store_.reset();
        std::string error;
        store_ = OpenStore(cluster_ ? cluster_->Url() : dir_.Db(), "", &error);
        ASSERT_NE(store_, nullptr) << error;
    }

    // Takes the database back to the schema before the aggregates (their tables, indexes and
    // marks gone, and the measurements' tables of the version after them; the rows kept), as a
    // server of then left it.
    void BackToVersion4() {
        store_.reset();
        const std::string sql =
            "DROP TABLE run_measurements; DROP TABLE measurement_days; DROP TABLE blocks; DROP INDEX "
            "allocations_unseen; DROP INDEX runs_unidentified; DROP INDEX "
            "reports_by_kind; DROP TABLE "
            "yield_cells; DROP TABLE "
            "unknown_runs; DROP TABLE fail_cells; DROP TABLE first_attempts; DROP TABLE report_cells; DROP TABLE "
            "report_fail_cells; ALTER TABLE allocations DROP COLUMN "
            "seen; UPDATE schema_version SET version = 4;";
        if (cluster_) {
            std::string out;
            ASSERT_TRUE(cluster_->Sql(sql, &out)) << out;
        } else {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir_.Db().c_str(), &db), SQLITE_OK);
            char* message = nullptr;
            const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
            const std::string why = message ? message : "";
            sqlite3_free(message);
            sqlite3_close(db);
            ASSERT_EQ(rc, SQLITE_OK) << why;
        }
        Reopen();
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

// A line drawn at random, its runs uploaded out of order and some twice, against the same
// questions counted here from the runs as they were made: the aggregates kept as runs arrive,
// and those the upgrade to them builds from the rows, say the same.
struct Drawn {
    RunOf run;
    std::optional<int64_t> order;  // of storing: its id's rank
};

json Percented(int64_t part, int64_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

struct Reference {
    std::vector<RunOf> runs;  // in the order they were stored
    std::vector<Allocation> given;
    std::set<uint64_t> reported;

    json Yield(const dashboard::Span& span) const {
        struct C {
            int64_t runs = 0, attempts = 0, passed = 0, firstAttempts = 0, firstPassed = 0;
        };
        std::map<std::tuple<int64_t, std::string, std::string, std::string>, C> cells;
        std::map<std::string, C> steps;
        C all;
        int64_t unknown = 0;
        json unknownRuns = json::array();
        for (size_t i = 0; i < runs.size(); ++i) {
            const RunOf& r = runs[i];
            if (r.at < span.from || r.at >= span.to) continue;
            if (!r.serial) {
                ++unknown;
                continue;
            }
            auto attempt = [](const RunOf& x) { return x.status != "station-fault" && x.status != "interrupted"; };
            bool first = attempt(r);
            for (size_t j = 0; j < runs.size() && first; ++j) {
                const RunOf& p = runs[j];
                if (j != i && p.serial == r.serial && p.step == r.step && attempt(p) &&
                    (p.at < r.at || (p.at == r.at && j < i)))
                    first = false;
            }
            const int pass = r.status == "passed";
            for (C* c : {&cells[{r.at / 86400, r.step, "line-1", r.fixture}], &steps[r.step], &all}) {
                c->runs += 1;
                c->attempts += attempt(r);
                c->passed += pass;
                c->firstAttempts += first;
                c->firstPassed += first && pass;
            }
        }
        auto counts = [](const C& c) {
            return json{{"runs", c.runs},
                        {"attempts", c.attempts},
                        {"passed", c.passed},
                        {"firstAttempts", c.firstAttempts},
                        {"firstPassed", c.firstPassed},
                        {"firstPassYield", Percented(c.firstPassed, c.firstAttempts)}};
        };
        json rows = json::array(), perStep = json::array();
        for (const auto& [key, c] : cells) {
            json line = counts(c);
            line["day"] = dashboard::UtcDay(std::get<0>(key) * 86400);
            line["step"] = std::get<1>(key);
            line["station"] = std::get<2>(key);
            line["fixture"] = std::get<3>(key);
            rows.push_back(line);
        }
        for (const auto& [step, c] : steps) {
            json line = counts(c);
            line["step"] = step;
            perStep.push_back(line);
        }
        return {{"total", counts(all)}, {"steps", perStep}, {"rows", rows}, {"unidentified", unknown}};
    }

    json Pareto(const dashboard::Span& span) const {
        std::map<std::string, int64_t> failures;
        for (const RunOf& r : runs) {
            if (r.at < span.from || r.at >= span.to || !r.serial || r.status == "station-fault" ||
                r.status == "interrupted")
                continue;
            for (const auto& [name, status] : r.tests)
                if (!run_status::CountsAsPassed(status) && status != "not-run" && status != "interrupted")
                    ++failures[name];
        }
        std::vector<std::pair<std::string, int64_t>> list(failures.begin(), failures.end());
        std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second > b.second; });
        json out = json::array();
        for (const auto& [name, count] : list) out.push_back({name, count});
        return out;
    }

    json Lost(const dashboard::Span& span) const {
        json serials = json::array(), macs = json::array();
        std::vector<Allocation> sorted = given;
        std::sort(sorted.begin(), sorted.end(), [](const Allocation& a, const Allocation& b) {
            return std::tie(a.at, a.value) < std::tie(b.at, b.value);
        });
        for (const Allocation& a : sorted) {
            if (a.at < span.from || a.at >= span.to) continue;
            bool seen = a.kind == AllocationKind::Serial && reported.count(a.value);
            for (const RunOf& r : runs)
                seen = seen || (a.kind == AllocationKind::Serial ? r.serial == a.value : r.mac == MacText(a.value));
            if (!seen)
                (a.kind == AllocationKind::Serial ? serials : macs)
                    .push_back(a.kind == AllocationKind::Serial ? std::to_string(a.value) : MacText(a.value));
        }
        return {{"serials", serials}, {"macs", macs}};
    }
};

json Asked(Store& store, const dashboard::Span& span) {
    json yield, pareto, lost;
    std::string error;
    EXPECT_TRUE(dashboard::FleetYield(store, span, &yield, &error)) << error;
    EXPECT_TRUE(dashboard::FleetPareto(store, span, &pareto, &error)) << error;
    EXPECT_TRUE(dashboard::LostUnits(store, span, &lost, &error)) << error;
    json failures = json::array();
    for (const json& p : pareto["pareto"]) failures.push_back({p["test"], p["count"]});
    json serials = json::array(), macs = json::array();
    for (const json& v : lost["serials"]["values"]) serials.push_back(v["value"]);
    for (const json& v : lost["macs"]["values"]) macs.push_back(v["value"]);
    EXPECT_EQ(lost["serials"]["count"], serials.size());
    EXPECT_EQ(lost["macs"]["count"], macs.size());
    return {{"yield",
             {{"total", yield["total"]},
              {"steps", yield["steps"]},
              {"rows", yield["rows"]},
              {"unidentified", yield["unidentified"]["count"]}}},
            {"pareto", failures},
            {"lost", {{"serials", serials}, {"macs", macs}}}};
}

json Expected(const Reference& line, const dashboard::Span& span) {
    return {{"yield", line.Yield(span)}, {"pareto", line.Pareto(span)}, {"lost", line.Lost(span)}};
}

TEST_P(Fleet, TheAggregatesSayWhatTheRowsSayForARandomLineUploadedOutOfOrder) {
    std::mt19937 random(4040);
    auto draw = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    Reference line;
    std::vector<RunOf> made;
    int number = 100;
    const char* statuses[] = {"passed", "passed", "passed", "failed", "station-fault", "interrupted", "incomplete"};
    const char* tests[] = {"Connect", "Calibrate", "Vs and Current", "Ethernet MAC"};
    const char* testStatuses[] = {"Passed", "Passed", "Warning", "Failed", "Finding", "not-run", "interrupted"};
    uint64_t mac = 0x902E87003000;
    for (int u = 0; u < 40; ++u) {
        const uint64_t serial = 470030000 + u;
        const int64_t first = kDay + draw(3) * 86400 + draw(86000);
        if (draw(10)) line.given.push_back({AllocationKind::Serial, serial, "line-1", "127.0.0.1:5000", first - 30});
        if (draw(8) == 0) line.reported.insert(serial);
        for (int k = 0, runs = 1 + draw(5); k < runs; ++k) {
            RunOf r{number++,
                    draw(12) ? std::optional<uint64_t>(serial) : std::nullopt,
                    draw(2) ? "calibration" : "production",
                    statuses[draw(7)],
                    first + draw(3) * 40000 - 20000 + draw(2) * 7,
                    {}};
            r.fixture = "bench-" + std::to_string(1 + draw(2));
            for (const char* t : tests) r.tests.push_back({t, testStatuses[draw(7)]});
            if (r.step == "production" && draw(3)) {
                line.given.push_back({AllocationKind::Mac, mac, "line-1", "127.0.0.1:5000", r.at - 10});
                if (draw(4)) r.mac = MacText(mac);
                ++mac;
            }
            made.push_back(r);
        }
    }
    // Two runs of one unit and step at the same second: the one stored first is its first.
    made.push_back({number++, 470030001, "calibration", "failed", kDay + 5000, {{"Calibrate", "Failed"}}});
    made.push_back({number++, 470030001, "calibration", "passed", kDay + 5000, {{"Calibrate", "Passed"}}});
    std::shuffle(made.begin(), made.end() - 2, random);

    for (const Allocation& a : line.given) Given(a.kind, a.value, a.at);
    const char* items[] = {"Open Corvane Passed", "Vs and Current Failed Vs: 4.1", "Ethernet Test Warning slow",
                           "garbled", "Ethernet Test NotRun"};
    for (uint64_t serial : line.reported) {
        Report report{0,
                      draw(4) ? "test" : "cal",
                      serial,
                      draw(2) ? "line-1" : "line-2",
                      "127.0.0.1:5000",
                      kDay + draw(3) * 86400 + draw(86400),
                      {}};
        for (int k = draw(4); k >= 0; --k) report.items.push_back({items[draw(5)], false, "", 0.0});
        ASSERT_TRUE(store_->BeginBatch());
        ASSERT_EQ(store_->SaveReport(&report), StoreResult::Ok);
        ASSERT_TRUE(store_->CommitBatch());
    }
    for (size_t i = 0; i < made.size(); ++i) {
        Upload(made[i]);
        line.runs.push_back(made[i]);
        // Every fifth run sent again, as a station whose answer was lost does: held, not counted twice.
        if (i % 5 == 0) {
            RunSaved again{};
            Upload(made[i], &again);
            EXPECT_EQ(again, RunSaved::AlreadyHeld);
        }
    }

    std::vector<dashboard::Span> spans{{kDay - 86400, kDay + 5 * 86400}};
    for (int d = -1; d < 5; ++d) spans.push_back({kDay + d * 86400, kDay + (d + 1) * 86400});
    auto check = [&](const char* when) {
        for (const dashboard::Span& span : spans) {
            const json asked = Asked(*store_, span), expected = Expected(line, span);
            EXPECT_EQ(asked["yield"], expected["yield"]) << when << " " << dashboard::UtcDay(span.from);
            EXPECT_EQ(asked["pareto"], expected["pareto"]) << when << " " << dashboard::UtcDay(span.from);
            EXPECT_EQ(asked["lost"], expected["lost"]) << when << " " << dashboard::UtcDay(span.from);
        }
        // The reports' yield from their aggregates, as from the reports themselves.
        std::vector<Report> reports;
        dashboard::YieldSummary kept;
        std::string error;
        ASSERT_TRUE(store_->Reports(nullptr, &reports, &error)) << error;
        ASSERT_TRUE(dashboard::ReportYield(*store_, &kept, &error)) << error;
        EXPECT_EQ(dashboard::YieldJson(kept), dashboard::YieldJson(dashboard::Yield(reports))) << when;
        EXPECT_GT(kept.runs, 0) << when;
    };
    ASSERT_GT(Expected(line, spans[0])["yield"]["total"]["firstAttempts"], 20);
    ASSERT_FALSE(Expected(line, spans[0])["lost"]["macs"].empty());
    check("kept as stored");
    // A database of the schema before the aggregates: the upgrade builds them from its rows.
    BackToVersion4();
    ASSERT_NE(store_, nullptr);
    check("built by the upgrade");
    // And they are kept from there on.
    const RunOf late{number++, 470030002, "production", "failed", kDay - 3000, {{"Ethernet MAC", "Failed"}}};
    Upload(late);
    line.runs.push_back(late);
    check("kept after the upgrade");
}

INSTANTIATE_TEST_SUITE_P(Stores, Fleet, ::testing::Values("sqlite", "postgres"));

}  // namespace
