// What `station run` and `station serve` do with a [fleet]: a run from a terminal offers its
// record once at its end and never fails or waits for the server beyond the limit; a run the
// panel started (its events on a descriptor) leaves the upload to serve, whose panel says how
// many records wait and which uploads them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "test/fleet/fleet_records.h"
#include "test/fleet/fleet_server.h"
#include "test/host/station_process.h"

namespace {

using fleet_test::FleetServer;
using fleet_test::WaitingCount;
using station_test::kFake;
using station_test::RunStation;
using station_test::Station;

class FleetStation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        Settings(5);
    }
    void Settings(double timeoutSeconds) {
        folder.Write("station.toml", "[server]\npassword = 0xA1B2C3D4\n" + server.SettingsText(timeoutSeconds));
    }
    std::vector<std::string> Run(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    FleetServer server;
    support::TempFolder folder{"fleet-run"};
};

TEST_F(FleetStation, ARunFromATerminalUploadsItsRecordAtItsEnd) {
    // The fake module's full set ends with a warning: a failed run, exit 1 as without a fleet.
    auto [code, output] = RunStation(folder.Path(), Run());
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("fleet: the record is uploaded"), std::string::npos) << output;
    EXPECT_EQ(server.Runs(), 1);
    EXPECT_EQ(server.Query("SELECT status FROM runs"), "failed");
    EXPECT_EQ(WaitingCount(folder.Path("results")), 0u);
    // The runId of the journal's first line is the record's and the server's.
    std::string record;
    for (const auto& e : std::filesystem::directory_iterator(folder.Path("results")))
        if (e.path().extension() == ".json") record = folder.Read("results/" + e.path().filename().string());
    EXPECT_EQ(nlohmann::json::parse(record)["runId"], server.Query("SELECT run_id FROM runs"));
}

TEST_F(FleetStation, AServerThatDoesNotAnswerNeitherFailsNorHoldsTheRun) {
    // Stopped: it takes the connection and never answers. The run ends on the fleet's limit.
    Settings(0.6);
    ASSERT_TRUE(server.Signal(SIGSTOP));
    auto [code, output] = RunStation(folder.Path(), Run());
    server.Signal(SIGCONT);
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("fleet: 1 record waiting for the fleet (no answer from"), std::string::npos) << output;
    EXPECT_EQ(WaitingCount(folder.Path("results")), 1u);
    // Away altogether: the same, and the next run sends both.
    server.Stop();
    std::tie(code, output) = RunStation(folder.Path(), Run());
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("fleet: 2 records waiting for the fleet"), std::string::npos) << output;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    std::tie(code, output) = RunStation(folder.Path(), Run());
    EXPECT_NE(output.find("fleet: the record is uploaded"), std::string::npos) << output;
    EXPECT_EQ(server.Runs(), 3);
    EXPECT_EQ(WaitingCount(folder.Path("results")), 0u);
}

TEST_F(FleetStation, ARunThePanelStartedLeavesTheUploadToServe) {
    // The panel's runs report their events on a descriptor.
    auto [code, output] = RunStation(folder.Path(), Run({"--events-fd", "2"}));
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output.find("fleet:"), std::string::npos) << output;
    EXPECT_EQ(server.Runs(), 0);
    EXPECT_EQ(WaitingCount(folder.Path("results")), 1u);

    // Serve with the server away says how many wait, on its panel too.
    server.Stop();
    ASSERT_EQ(fleet_test::PlaceRecords(folder.Path("results"), 4).size(), 4u);
    {
        Station serve(folder.Path(), {"serve", "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(serve.WaitFor("5 records waiting for the fleet")) << serve.Output();
        ASSERT_TRUE(serve.WaitFor("panel: http")) << serve.Output();
        const std::string at = "panel: http://127.0.0.1:";
        httplib::Client panel("127.0.0.1", std::stoi(serve.Output().substr(serve.Output().find(at) + at.size())));
        auto state = panel.Get("/api/state");
        ASSERT_TRUE(state);
        EXPECT_EQ(nlohmann::json::parse(state->body)["fleetWaiting"], 5);
        serve.Signal(SIGTERM);
        EXPECT_EQ(serve.Wait(), 0);
    }
    // With the server there, serve uploads them all at once.
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    Settings(5);
    Station serve(folder.Path(), {"serve", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.WaitFor("5 records uploaded to the fleet")) << serve.Output();
    EXPECT_EQ(server.Runs(), 5);
    EXPECT_EQ(WaitingCount(folder.Path("results")), 0u);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
