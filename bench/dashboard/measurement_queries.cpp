/*
 * Draws three judged values for each generated test that ran, stores them in bulk, and asks the
 * dashboard's measurement questions about them. Measure puts the values both into the JSON tests,
 * which the caller dumps into the run's record, and into the run itself. FillMeasurements later
 * derives the table rows from those stored records, so it has to run after the runs are committed.
 * ChartOfOne and Overview then read through the store, over the 30 days before a given end, and
 * return JSON.
 */
#include "bench/dashboard/measurement_queries.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <random>

#include "testserver/dashboard/measurement_charts.h"
#include "testserver/schema.h"

namespace bench_measurements {

// The engine is seeded from the run's number alone, so a run gets the same values whatever was
// drawn before it.
void Measure(int64_t runNumber, nlohmann::json* tests, testserver::UploadedRun* run) {
    std::mt19937_64 random(static_cast<uint64_t>(runNumber) * 0x9E3779B97F4A7C15ull + 42);
    std::normal_distribution<double> normal(10.0, 0.5);
    for (nlohmann::json& test : *tests) {
        const std::string status = test["status"];
        if (status == "not-run") continue;
        nlohmann::json list = nlohmann::json::array();
        for (int m = 1; m <= 3; ++m) {
            double value = normal(random);
            // Replaces a value already drawn, so m2 and m3 come from the same draws whether or not
            // the test failed. 13.5 lies above the high limit of 13.0, which makes the outcome
            // "failed".
            if (status == "Failed" && m == 1) value = 13.5;
            // m3 has no low limit: NaN here, null in the JSON and nullopt in the run.
            const double low = m == 3 ? std::nan("") : 7.0;
            const bool outside = (m != 3 && value < low) || value > (m == 3 ? 12.0 : 13.0);
            const std::string name = "m" + std::to_string(m);
            list.push_back({{"name", name},
                            {"value", value},
                            {"low", m == 3 ? nlohmann::json(nullptr) : nlohmann::json(low)},
                            {"high", m == 3 ? 12.0 : 13.0},
                            {"unit", "V"},
                            {"outcome", outside ? "failed" : "passed"}});
            // The run's name carries the test, as in "Test 5/m2"; in the JSON the bare "m2" is
            // enough, since it sits inside its test.
            run->measurements.push_back({test["name"].get<std::string>() + "/" + name, value,
                                         m == 3 ? std::nullopt : std::optional<double>(low), m == 3 ? 12.0 : 13.0, "V",
                                         outside ? "failed" : "passed"});
        }
        test["measurements"] = list;
    }
}

bool FillMeasurements(const std::string& location, std::string* error) {
    if (location.rfind("postgres", 0) == 0) {
        PGconn* conn = PQconnectdb(location.c_str());
        PGresult* r = PQexec(conn, ("BEGIN; " + testserver::MeasurementRowsSql(testserver::Dialect::Postgres) +
                                    "COMMIT; ANALYZE run_measurements; ANALYZE measurement_days;")
                                       .c_str());
        // PQexec stops at the first statement that fails and returns its result, so this one check
        // covers the whole string.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) *error = PQerrorMessage(conn);
        PQclear(r);
        PQfinish(conn);
        return ok;
    }
    sqlite3* db = nullptr;
    char* message = nullptr;
    const bool ok =
        sqlite3_open(location.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(
            db, ("BEGIN; " + testserver::MeasurementRowsSql(testserver::Dialect::Sqlite) + "COMMIT; ANALYZE;").c_str(),
            nullptr, nullptr, &message) == SQLITE_OK;
    // `message` stays null when the open itself failed; the handle then holds the error. It is
    // read before the close, which is due after a failed open too.
    if (!ok) *error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

bool ChartOfOne(testserver::Store& store, int64_t end, nlohmann::json* out, std::string* error) {
    dashboard::MeasurementChart chart;
    bool found = false;
    if (!dashboard::MeasurementChartOf(store, "Test 1/m1", {end - 30 * 86400, end}, {}, &chart, &found, error))
        return false;
    // An unknown measurement is turned into an error, so that an empty answer is not timed as if
    // it were a chart.
    if (!found) {
        *error = "no run measured Test 1/m1 in the last 30 days: generate the databases anew";
        return false;
    }
    *out = dashboard::MeasurementChartJson(chart);
    return true;
}

bool Overview(testserver::Store& store, int64_t end, nlohmann::json* out, std::string* error) {
    std::vector<dashboard::MeasurementCapability> all;
    if (!dashboard::MeasurementOverview(store, {end - 30 * 86400, end}, &all, error)) return false;
    *out = nlohmann::json::array();
    for (const auto& m : all) out->push_back(dashboard::CapabilityJson(m));
    return true;
}

}  // namespace bench_measurements
