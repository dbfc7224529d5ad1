// Every run reaches the fleet: through `station run` with [fleet] url on an emulated bench whose
// test server keeps the runs, on SQLite and on a PostgreSQL server of the test's own, a
// calibration that fails (a unit of a lot whose 200 uA source has drifted past its tolerance), a
// station fault and an interrupted run are each stored once with their status; uploading them
// again stores nothing new.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/commands/run_command.h"
#include "host/demo/emulated_bench.h"
#include "host/fleet/outbox.h"
#include "test/fleet/fleet_server.h"
#include "test/postgres/postgres_cluster.h"

namespace {

namespace fs = std::filesystem;
const std::string kBin = STATION_BIN_DIR;
const char* kCalibration = "FullSet,JigAttached,UseServer,CalibrationRun,AssignSerial,AssignMac";
// A unit of a lot from whose first unit on the 200 uA source moves 2 uA a unit: the tenth is
// 10 % off, past the calibration's 5 %.
const char* kDriftedUnit =
    R"({"model": "m4", "pro": true, "features": {"bench": {"lot": {"unit": 10, "seed": 1,
        "drift": {"value": "i200_a", "per_unit": 2e-6, "from_unit": 1}}}}})";

class FleetRuns : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        host::EmulatedBench::Options options;
        options.binDir = kBin;
        options.http = true;
        if (GetParam()) {
            cluster = std::make_unique<postgres_test::Cluster>();
            ASSERT_TRUE(cluster->Running());
            options.database = cluster->Url();
        }
        std::string error;
        ASSERT_TRUE(bench.Start(options, &error)) << error;
        ASSERT_FALSE(bench.HttpUrl().empty());
        std::ofstream(bench.Dir() + "/station.toml", std::ios::app)
            << "\n[fleet]\nurl = \"" << bench.HttpUrl() << "\"\ntimeout_seconds = 5\n";
    }

    std::string Query(const std::string& sql) const {
        if (cluster) {
            std::string out;
            cluster->Sql(sql, &out);
            return out;
        }
        return fleet_test::Shell("sqlite3 -readonly '" + bench.Dir() + "/server.db' \"" + sql + "\"");
    }

    // `station run` as an operator types it at the bench; its exit code and output. With
    // interruptAfter, a SIGINT once the output holds that text.
    int StationRun(const char* flags, std::string* out, const std::string& interruptAfter = {}) {
        host::ChildProcess run;
        std::string error;
        std::string log = bench.Dir() + "/run-stderr.log";
        if (!run.Start(kBin + "/station",
                       {"run", "--suite", "2", "--flags", flags, "--module", kBin + "/libzoredod4.so"}, log, &error)) {
            ADD_FAILURE() << error;
            return -1;
        }
        out->clear();
        bool signalled = false;
        while (auto line = run.ReadLine(std::chrono::seconds(120))) {
            *out += *line + "\n";
            if (!signalled && !interruptAfter.empty() && line->find(interruptAfter) != std::string::npos)
                signalled = run.Signal(SIGINT);
        }
        int status = run.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::unique_ptr<postgres_test::Cluster> cluster;
    host::EmulatedBench bench;
};

TEST_P(FleetRuns, EveryEndOfARunIsStoredOnceWithItsStatus) {
    std::string error, out;
    // A calibration that fails: Calibrate returns 1 and no report reaches the line protocol.
    ASSERT_TRUE(bench.StartUnit(kDriftedUnit, &error)) << error;
    EXPECT_EQ(StationRun(kCalibration, &out), host::kExitNotPassed) << out;
    EXPECT_NE(out.find("Calibrate"), std::string::npos) << out;
    EXPECT_NE(out.find("fleet: the record is uploaded"), std::string::npos) << out;
    EXPECT_EQ(Query("SELECT status FROM runs"), "failed");
    EXPECT_EQ(Query("SELECT count(*) FROM run_tests WHERE name = 'Calibrate' AND status <> 'Passed'"), "1");

    // A station fault: no recovery image, no test run.
    fs::rename(bench.Dir() + "/M4recovery_006606.bin", bench.Dir() + "/away.bin");
    EXPECT_EQ(StationRun(kCalibration, &out), host::kExitStationFault) << out;
    fs::rename(bench.Dir() + "/away.bin", bench.Dir() + "/M4recovery_006606.bin");
    EXPECT_NE(out.find("fleet: the record is uploaded"), std::string::npos) << out;

    // Interrupted (Ctrl-C) during a production run: it ends after the running test.
    ASSERT_TRUE(bench.StartUnit(R"({"model": "m4", "pro": true})", &error)) << error;
    EXPECT_EQ(StationRun("FullSet,JigAttached,UseServer", &out, "station checks:"), 130) << out;
    EXPECT_NE(out.find("fleet: the record is uploaded"), std::string::npos) << out;

    EXPECT_EQ(Query("SELECT count(*) FROM runs"), "3");
    EXPECT_EQ(Query("SELECT status FROM runs ORDER BY id"), "failed\nstation-fault\ninterrupted");
    EXPECT_EQ(Query("SELECT count(DISTINCT run_id) FROM runs"), "3");
    std::string results = bench.Dir() + "/results";
    EXPECT_TRUE(fs::is_empty(host::OutboxOf(results)));

    // Each uploaded a second time: the server has them, nothing new is stored.
    for (const auto& e : fs::directory_iterator(results))
        if (e.path().extension() == ".json")
            fs::create_hard_link(e.path(), host::OutboxOf(results) + "/" + e.path().filename().string());
    out = fleet_test::Shell("cd '" + bench.Dir() + "' && '" + kBin + "/station' upload 2>&1; echo exit=$?");
    EXPECT_NE(out.find("uploaded 3 records"), std::string::npos) << out;
    EXPECT_NE(out.find("3 of them the server had already"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_EQ(Query("SELECT count(*) FROM runs"), "3");
}

INSTANTIATE_TEST_SUITE_P(Stores, FleetRuns, ::testing::Values(false, true),
                         [](const auto& store) { return store.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
