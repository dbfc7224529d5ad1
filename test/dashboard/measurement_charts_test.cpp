// Any measurement of the uploaded runs, asked of either store: the overview by Cpk, one
// measurement's chart with its capability and histogram, the same from the rows the schema's
// step fills from runs kept before it.
#include "testserver/dashboard/measurement_charts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "test/postgres/postgres_cluster.h"
#include "test/testserver/server_process.h"
#include "testserver/open_store.h"
#include "testserver/run_record.h"

namespace {

using namespace testserver;
using namespace dashboard;
using nlohmann::json;

constexpr int64_t kDay = 1798761600;  // 2027-01-01 00:00 UTC
constexpr int kUnits = 60, kDriftFrom = 30;
constexpr Span kSpan{kDay - 86400, kDay + 2 * 86400};

std::string Iso(int64_t at) {
    char text[32];
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(at);
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Unit k's supply: 5.0 V with a spread of +-0.01 (a fixed pattern), climbing 0.02 V a unit from
// unit 30 on, so that unit 55 on are above 5.5 V.
double Supply(int k) { return 5.0 + 0.01 * ((k * 7) % 5 - 2) + (k >= kDriftFrom ? 0.02 * (k - kDriftFrom + 1) : 0.0); }
// A noise figure far inside its one high limit (10 counts), and a current without limits.
double Noise(int k) { return 1.0 + 0.1 * ((k * 3) % 7); }
double Current(int k) { return 0.18 + 0.001 * (k % 3); }

class Measurements : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (Postgres()) {
            cluster_ = std::make_unique<postgres_test::Cluster>();
            ASSERT_TRUE(cluster_->Running()) << "no PostgreSQL server could be started";
        }
        Open();
    }
    bool Postgres() const { return std::string(GetParam()) == "postgres"; }
    void Open() {
        std::string error;
        store_.reset();
        store_ = OpenStore(cluster_ ? cluster_->Url() : dir_.Db(), "", &error);
        ASSERT_NE(store_, nullptr) << error;
    }
    void Sql(const std::string& sql) {
        if (Postgres()) {
            std::string out;
            ASSERT_TRUE(cluster_->Sql(sql, &out)) << out;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.Db().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Unit k's calibration run, an hour apart; the records carry what the station writes, with a
    // few things a reader must step over (a test without measurements, a measurement without a
    // name, a value that is no number).
    void Upload(int k) {
        const double vs = Supply(k);
        auto judged = [](const char* name, double v, json low, json high, const char* unit) {
            const bool outside =
                (low.is_number() && v < low.get<double>()) || (high.is_number() && v > high.get<double>());
            return json{{"name", name}, {"value", v},   {"low", low},
                        {"high", high}, {"unit", unit}, {"outcome", outside ? "failed" : "passed"}};
        };
        json tests = json::array(
            {{{"name", "Vs and Current"},
              {"status", vs > 5.5 ? "Failed" : "Passed"},
              {"measurements",
               {judged("Vs", vs, 4.7, 5.5, "V"), judged("Is", Current(k), nullptr, nullptr, "A"), {{"value", 1.0}}}}},
             {{"name", "Noise"},
              {"status", "Passed"},
              {"measurements", {judged("hs 0", Noise(k), nullptr, 10.0, "counts"), {{"name", "odd"}, {"value", "x"}}}}},
             {{"name", "Connect"}, {"status", "Passed"}},
             "not a test"});
        char runId[40];
        std::snprintf(runId, sizeof runId, "0b8f7d0e-3c1a-4d5e-9f00-%012d", k + 1);
        json record = {{"schema", 1},
                       {"runId", runId},
                       {"status", vs > 5.5 ? "failed" : "passed"},
                       {"step", "calibration"},
                       {"suite", 2},
                       {"startTime", Iso(kDay + 3600 * k / 3)},
                       {"serialNumber", 470030000 + k},
                       {"tests", tests}};
        UploadedRun run;
        std::string error;
        ASSERT_TRUE(ReadRunRecord(record.dump(), "line-1", "127.0.0.1:5000", kDay + 3600 * k, &run, &error)) << error;
        RunSaved saved;
        ASSERT_EQ(store_->SaveRun(run, &saved), StoreResult::Ok) << store_->LastError();
    }

    json Overview() {
        std::vector<MeasurementCapability> all;
        std::string error;
        EXPECT_TRUE(MeasurementOverview(*store_, kSpan, &all, &error)) << error;
        json list = json::array();
        for (const MeasurementCapability& m : all) list.push_back(CapabilityJson(m));
        return list;
    }
    json ChartOf(const std::string& name, Baseline baseline = {}) {
        MeasurementChart chart;
        bool found = false;
        std::string error;
        EXPECT_TRUE(MeasurementChartOf(*store_, name, kSpan, baseline, &chart, &found, &error)) << error;
        EXPECT_TRUE(found) << name;
        return MeasurementChartJson(chart);
    }

    testserver_process::Workdir dir_;
    std::unique_ptr<postgres_test::Cluster> cluster_;
    std::unique_ptr<Store> store_;
};

TEST_P(Measurements, TheDriftingSupplyLeadsTheOverviewAndItsChartSignalsBeforeAUnitFails) {
    for (int k = 0; k < kUnits; ++k) Upload(k);
    json overview = Overview();
    ASSERT_EQ(overview.size(), 3u) << overview.dump(1);
    EXPECT_EQ(overview[0]["name"], "Vs and Current/Vs");
    EXPECT_EQ(overview[1]["name"], "Noise/hs 0");
    EXPECT_EQ(overview[2]["name"], "Vs and Current/Is");  // no limits: no Cpk, last
    EXPECT_TRUE(overview[2]["cpk"].is_null());
    EXPECT_TRUE(overview[1]["oneSided"].get<bool>());
    EXPECT_TRUE(overview[1]["cp"].is_null());

    // The supply's moments and capability, as the pure functions give them of its values.
    double sum = 0, squares = 0;
    int beyond = 0, firstFailed = -1;
    for (int k = 0; k < kUnits; ++k) {
        sum += Supply(k);
        squares += Supply(k) * Supply(k);
        if (Supply(k) > 5.5) {
            ++beyond;
            if (firstFailed < 0) firstFailed = k;
        }
    }
    ASSERT_GT(firstFailed, kDriftFrom);
    Capability expected = ProcessCapability(MomentsOfSums(kUnits, sum, squares), 4.7, 5.5);
    const json& vs = overview[0];
    EXPECT_EQ(vs["count"], kUnits);
    EXPECT_EQ(vs["beyond"], beyond);
    EXPECT_EQ(vs["unit"], "V");
    EXPECT_DOUBLE_EQ(vs["low"].get<double>(), 4.7);
    EXPECT_NEAR(vs["mean"].get<double>(), sum / kUnits, 1e-12);
    EXPECT_NEAR(vs["cpk"].get<double>(), *expected.cpk, 1e-9);
    EXPECT_NEAR(vs["cp"].get<double>(), *expected.cp, 1e-9);
    EXPECT_NEAR(vs["cpkInterval"]["lower"].get<double>(), expected.cpkInterval->lower, 1e-9);
    EXPECT_NEAR(vs["cpInterval"]["upper"].get<double>(), expected.cpInterval->upper, 1e-9);

    json chart = ChartOf("Vs and Current/Vs");
    ASSERT_EQ(chart["points"].size(), static_cast<size_t>(kUnits));
    EXPECT_EQ(chart["first"], 0);
    EXPECT_EQ(chart["limits"]["baselineCount"], 25);
    EXPECT_EQ(chart["points"][24]["baseline"], true);
    EXPECT_EQ(chart["points"][25]["baseline"], false);
    ASSERT_TRUE(chart.contains("firstFlag")) << chart.dump(1);
    const int flagged = chart["firstFlag"]["index"];
    EXPECT_GE(flagged, kDriftFrom);
    EXPECT_LT(flagged, firstFailed);
    EXPECT_EQ(chart["firstOutOfTolerance"]["index"], firstFailed);
    EXPECT_EQ(chart["points"][flagged]["serial"], std::to_string(470030000 + flagged));
    int64_t counted = 0;
    for (const json& c : chart["histogram"]["counts"]) counted += c.get<int64_t>();
    EXPECT_EQ(counted, kUnits);
    EXPECT_EQ(chart["histogram"]["counts"].size(), static_cast<size_t>(kHistogramBins));
    // The lower limit's bin is the first, the upper's the last: both drawn inside.
    EXPECT_LE(chart["histogram"]["first"].get<double>(), 4.7);
    EXPECT_GE(chart["histogram"]["first"].get<double>() + kHistogramBins * chart["histogram"]["width"].get<double>(),
              5.5);
    EXPECT_TRUE(chart["band"]["low"].is_number());

    // A one-sided measurement's band is open on its other side.
    json noise = ChartOf("Noise/hs 0");
    EXPECT_TRUE(noise["band"]["low"].is_null());
    EXPECT_EQ(noise["flagged"], 0);

    // A baseline of days holds the units of those days.
    Baseline firstDay;
    firstDay.from = kDay;
    firstDay.to = kDay + 86400;
    json byDay = ChartOf("Vs and Current/Vs", firstDay);
    EXPECT_EQ(byDay["limits"]["baselineCount"], 60);  // 60 units in 20 hours
    // A baseline of hours: the units in them, marked so on the chart.
    Baseline hours;
    hours.from = kDay;
    hours.to = kDay + 3600 * 5;  // units 0 .. 14
    json byHours = ChartOf("Vs and Current/Vs", hours);
    EXPECT_EQ(byHours["limits"]["baselineCount"], 15);
    EXPECT_EQ(byHours["points"][14]["baseline"], true);
    EXPECT_EQ(byHours["points"][15]["baseline"], false);

    // None of a name no run measured, nor outside the span.
    MeasurementChart none;
    bool found = true;
    std::string error;
    ASSERT_TRUE(MeasurementChartOf(*store_, "Vs and Current/Vx", kSpan, {}, &none, &found, &error)) << error;
    EXPECT_FALSE(found);
    ASSERT_TRUE(MeasurementChartOf(*store_, "Vs and Current/Vs", {kDay + 5 * 86400, kDay + 6 * 86400}, {}, &none,
                                   &found, &error))
        << error;
    EXPECT_FALSE(found);

    // CSV: a header and one line a point, the first signal's rules in its line.
    std::string csv = MeasurementCsv([&] {
        MeasurementChart m;
        MeasurementChartOf(*store_, "Vs and Current/Vs", kSpan, {}, &m, &found, &error);
        return m;
    }());
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kUnits + 1);
    EXPECT_EQ(csv.rfind("measurement,number,run,serial,time,station,value,unit,baseline", 0), 0u);
}

TEST_P(Measurements, TheSchemasStepFillsTheRowsOfRunsKeptBeforeIt) {
    for (int k = 0; k < kUnits; ++k) Upload(k);
    const json overview = Overview(), chart = ChartOf("Vs and Current/Vs");
    store_.reset();
    // The database as version 6 left it, the runs kept; opening it takes the step again.
    Sql("DROP TABLE run_measurements; DROP TABLE measurement_days; UPDATE schema_version SET version = 6;");
    Open();
    EXPECT_EQ(Overview(), overview);
    EXPECT_EQ(ChartOf("Vs and Current/Vs"), chart);
}

INSTANTIATE_TEST_SUITE_P(Stores, Measurements, ::testing::Values("sqlite", "postgres"));

}  // namespace
