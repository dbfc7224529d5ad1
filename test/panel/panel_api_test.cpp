// The panel's JSON API and event stream on the emulated bench: a run from start to its end,
// a second start refused, aborts, a child that dies, a test past its limit, and access rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "host/panel/panel.h"
#include "host/records/results.h"
#include "platform/bench_clock.h"
#include "test/support/connection_flood.h"
#include "test/web/sse_reader.h"

namespace {

using nlohmann::json;
constexpr auto kRunTimeout = std::chrono::seconds(240);

class PanelApi : public ::testing::Test {
protected:
    void SetUp() override { StartBench("pro"); }

    void StartBench(const std::string& unit) {
        host::EmulatedBench::Options o;
        o.binDir = STATION_BIN_DIR;
        std::string error;
        ASSERT_TRUE(bench_.Start(o, &error)) << error;
        ASSERT_TRUE(bench_.StartUnit(host::DemoScenario(unit, false), &error)) << error;
        options_ = host::BenchPanelOptions(&bench_, unit);
    }
    void Serve() {
        panel_ = std::make_unique<host::Panel>(options_);
        std::string error;
        ASSERT_TRUE(panel_->Start(&error)) << error;
        port_ = std::stoi(panel_->Url().substr(panel_->Url().rfind(':') + 1));
        events_ = std::make_unique<SseReader>("127.0.0.1", port_, "/api/events", auth_);
        ASSERT_TRUE(events_->WaitOpen(std::chrono::seconds(10)));
    }
    void TearDown() override {
        events_.reset();
        if (panel_) panel_->Stop();
        panel_.reset();
        std::filesystem::path dir = bench_.Dir();
        bench_.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    httplib::Client Client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30);
        return c;
    }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Result Start(const std::string& preset, httplib::Headers headers = {}) {
        if (!headers.count("Origin")) headers.emplace("Origin", Origin());
        for (auto& h : auth_) headers.insert(h);
        return Client().Post("/api/start", headers, json{{"preset", preset}}.dump(), "application/json");
    }
    httplib::Result Abort() {
        httplib::Headers headers = auth_;
        headers.emplace("Origin", Origin());
        return Client().Post("/api/abort", headers, "", "application/json");
    }
    // The events of the stream so far, by name and data.
    std::vector<std::pair<std::string, json>> Events() {
        std::vector<std::pair<std::string, json>> out;
        for (auto& [name, data] : events_->Events()) out.emplace_back(name, json::parse(data));
        return out;
    }
    bool WaitCount(const std::string& name, size_t n) { return events_->WaitCount(name, n, kRunTimeout); }
    // What did not pass in the newest record, for a failure's message.
    std::string NotPassed() {
        std::string text;
        for (const auto& t : NewestRecord().value("tests", json::array())) {
            if (t.value("status", "") != "Passed")
                text += t.value("name", "") + ": " + t.value("resultText", "") + "; ";
        }
        return text;
    }
    // The last run's end.
    json RunEnd() {
        json end;
        for (auto& [name, data] : Events()) {
            if (name == "run-end") end = data;
        }
        return end;
    }
    bool WaitTestStart(const std::string& test) {
        return events_->WaitUntil(
            [&](const SseReader::EventList& events) {
                for (auto& [name, data] : events) {
                    if (name == "test-start" && json::parse(data)["name"] == test) return true;
                }
                return false;
            },
            kRunTimeout);
    }
    // When the record's last test that ran ended, to the second.
    static double LastTestEnd(const json& record) {
        double end = 0;
        for (const json& t : record["tests"]) {
            if (t.contains("startTime"))
                end = std::max(end, host::ParseIsoTime(t["startTime"]) + t.value("durationSeconds", 0.0));
        }
        return std::floor(end);
    }
    static json TestNamed(const json& record, const std::string& name) {
        for (const json& t : record["tests"]) {
            if (t.value("name", "") == name) return t;
        }
        return {};
    }
    // The newest record in the fixture's records folder.
    json NewestRecord() {
        std::filesystem::path newest;
        for (const auto& e : std::filesystem::directory_iterator(options_.supervisor.resultsDir)) {
            if (e.path().extension() == ".json" &&
                (newest.empty() || e.last_write_time() > std::filesystem::last_write_time(newest)))
                newest = e.path();
        }
        std::ifstream file(newest);
        return json::parse(file, nullptr, false);
    }

    host::EmulatedBench bench_;
    host::PanelOptions options_;
    std::unique_ptr<host::Panel> panel_;
    std::unique_ptr<SseReader> events_;
    httplib::Headers auth_;
    int port_ = 0;
};

TEST_F(PanelApi, RunStreamsItsEventsInOrderAndASecondStartIsRefused) {
    Serve();
    auto started = Start("Calibration run");
    ASSERT_EQ(started->status, 202) << started->body;
    auto again = Start("Production run");
    EXPECT_EQ(again->status, 409);
    EXPECT_NE(json::parse(again->body)["error"].get<std::string>().find("busy"), std::string::npos);
    EXPECT_TRUE(Client().Get("/api/state")->body.find("\"busy\":true") != std::string::npos);
    ASSERT_TRUE(WaitCount("idle", 1));
    // What a test prints and the values it judges come while it runs, between its start and
    // its end.
    auto all = Events();
    int32_t running = -1;
    size_t outputs = 0, measurements = 0;
    std::vector<std::pair<std::string, json>> events;
    for (auto& e : all) {
        if (e.first == "test-start") running = e.second["index"];
        if (e.first == "test-end") running = -1;
        if (e.first == "test-output" || e.first == "measurement") {
            EXPECT_EQ(e.second["index"], running) << e.second.dump();
            ++(e.first == "test-output" ? outputs : measurements);
            continue;
        }
        events.push_back(e);
    }
    EXPECT_GT(outputs, 0u);
    EXPECT_GT(measurements, 0u);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].first, "run-begin");
    EXPECT_EQ(events[0].second["preset"], "Calibration run");
    ASSERT_EQ(events[1].first, "run-start");
    size_t tests = events[1].second["tests"].size();
    ASSERT_GT(tests, 20u);
    ASSERT_EQ(events.size(), 2 + 2 * tests + 2);
    for (size_t k = 0; k < tests; ++k) {
        EXPECT_EQ(events[2 + 2 * k].first, "test-start");
        EXPECT_EQ(events[2 + 2 * k].second["index"], k);
        EXPECT_EQ(events[3 + 2 * k].first, "test-end");
        EXPECT_EQ(events[3 + 2 * k].second["index"], k);
        EXPECT_EQ(events[3 + 2 * k].second["status"], "Passed") << events[3 + 2 * k].second.dump() << NotPassed();
    }
    json end = events[2 + 2 * tests].second;
    EXPECT_EQ(events[2 + 2 * tests].first, "run-end");
    EXPECT_EQ(end["status"], "passed");
    EXPECT_GT(end["serial"].get<uint64_t>(), 0u);
    EXPECT_EQ(events.back().first, "idle");
    json record = NewestRecord();
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["preset"], "Calibration run");
    EXPECT_EQ(record["serialNumber"], end["serial"]);
    auto day = json::parse(Client().Get("/api/today")->body);
    ASSERT_EQ(day["runs"].size(), 1u);
    EXPECT_EQ(day["runs"][0]["status"], "passed");
    EXPECT_EQ(day["count"], 1);
    EXPECT_EQ(day["firstPassYield"], 1.0);
    // The fixture is free again.
    EXPECT_EQ(Start("Production run")->status, 202);
    ASSERT_TRUE(WaitCount("idle", 1));
}

TEST_F(PanelApi, OperatorSignsOnAndAScannedSerialOfAnotherUnitStopsTheRun) {
    options_.settings.operators = {"Ana Ruiz", "Ben Ode"};
    Serve();
    httplib::Headers headers = auth_;
    headers.emplace("Origin", Origin());
    auto signOn = [&](const std::string& name) {
        return Client().Post("/api/operator", headers, json{{"name", name}}.dump(), "application/json")->status;
    };
    auto start = [&](const std::string& preset, const json& serial) {
        return Client()
            .Post("/api/start", headers, json{{"preset", preset}, {"serial", serial}}.dump(), "application/json")
            ->status;
    };
    EXPECT_EQ(Start("Calibration run")->status, 403) << "nobody signed on at a station that lists its operators";
    EXPECT_EQ(signOn("Zed"), 403);
    EXPECT_EQ(signOn("  "), 400);
    EXPECT_EQ(signOn(" Ana Ruiz\n"), 200) << "a badge scanner's Enter is no part of the name";
    EXPECT_EQ(json::parse(Client().Get("/api/state")->body)["operator"], "Ana Ruiz");
    EXPECT_EQ(start("No jig", nullptr), 400) << "No jig asks for the serial on the label";
    EXPECT_EQ(start("No jig", "47001x"), 400);
    EXPECT_EQ(start("No jig", "470010000"), 400) << "the factory default names no unit";

    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitCount("idle", 1));
    ASSERT_EQ(RunEnd()["status"], "passed") << NotPassed();
    json calibrated = NewestRecord();
    EXPECT_EQ(calibrated["operator"], "Ana Ruiz");
    EXPECT_EQ(calibrated["fixture"], options_.title);
    EXPECT_EQ(calibrated["step"], "calibration");
    EXPECT_TRUE(calibrated["scannedSerial"].is_null());
    uint64_t serial = calibrated["serialNumber"];

    // The label scanned is another unit's: the run stops after the unit says who it is.
    ASSERT_EQ(start("Production run", std::to_string(serial + 1)), 202);
    ASSERT_TRUE(WaitCount("idle", 2));
    json end = RunEnd();
    std::string reason =
        "wrong unit: scanned " + std::to_string(serial + 1) + ", unit reports " + std::to_string(serial);
    EXPECT_EQ(end["status"], "failed") << end.dump();
    EXPECT_EQ(end["reason"], reason);
    json record = NewestRecord();
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["reason"], reason);
    EXPECT_EQ(record["scannedSerial"], serial + 1);
    EXPECT_EQ(record["serialNumber"], serial);
    EXPECT_EQ(record["step"], "production");
    bool afterSerial = false;
    for (const auto& t : record["tests"]) {
        if (afterSerial) { EXPECT_EQ(t["status"], "not-run") << t["name"] << " ran on the wrong unit"; }
        if (t["name"] == "Serial Number") afterSerial = true;
    }
    EXPECT_TRUE(afterSerial);
    // The day: the unit's calibration passed; its production attempt failed.
    auto day = json::parse(Client().Get("/api/today")->body);
    EXPECT_EQ(day["units"], 1) << day.dump();
    ASSERT_EQ(day["steps"].size(), 2u) << day.dump();
    EXPECT_EQ(day["steps"][0]["yield"], 1.0);
    EXPECT_EQ(day["steps"][1]["yield"], 0.0);

    EXPECT_EQ(Client().Delete("/api/operator", headers, "", "application/json")->status, 200);
    EXPECT_EQ(json::parse(Client().Get("/api/state")->body)["operator"], "");
    EXPECT_EQ(Start("Production run")->status, 403);
}

TEST_F(PanelApi, AbortStopsTheRunAfterTheCurrentTest) {
    Serve();
    EXPECT_EQ(Abort()->status, 409) << "nothing to abort";
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitTestStart("Calibrate"));
    EXPECT_EQ(Abort()->status, 200);
    ASSERT_TRUE(WaitCount("idle", 1));
    json end = RunEnd();
    EXPECT_EQ(end["status"], "interrupted") << end.dump();
    // The test that was running when the operator pressed Abort ended; none after it ran.
    auto events = Events();
    std::string lastEnded;
    for (auto& [name, data] : events) {
        if (name == "test-end") lastEnded = data["name"];
    }
    EXPECT_EQ(lastEnded, "Calibrate");
}

TEST_F(PanelApi, SecondAbortEndsTheRunAtOnce) {
    Serve();
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitTestStart("Calibrate"));
    EXPECT_EQ(Abort()->status, 200);
    EXPECT_EQ(Abort()->status, 200);
    ASSERT_TRUE(WaitCount("idle", 1));
    json end = RunEnd();
    // As a second Ctrl-C: the operator's stop is an interruption, not the unit's failure.
    EXPECT_EQ(end["status"], "interrupted") << end.dump();
    EXPECT_EQ(end["reason"], "ended at once by the operator during Calibrate") << end.dump();
    json record = NewestRecord();
    ASSERT_TRUE(record.is_object()) << end.dump();
    EXPECT_EQ(end["record"].get<std::string>().find(options_.supervisor.resultsDir), 0u) << end.dump();
    EXPECT_EQ(record["status"], "interrupted");
    std::map<std::string, std::string> statuses;
    for (const auto& t : record["tests"]) statuses[t["name"]] = t["status"];
    EXPECT_EQ(statuses["Calibrate"], "interrupted") << record.dump();
    // Neither an attempt on the unit nor a failure anywhere.
    auto day = json::parse(Client().Get("/api/today")->body);
    EXPECT_EQ(day["count"], 0) << day.dump();
    auto history = json::parse(Client().Get("/api/history")->body);
    EXPECT_EQ(history["failures"], json::array()) << history.dump();
    ASSERT_EQ(history["runs"].size(), 1u);
    EXPECT_EQ(history["runs"][0]["attempt"], false);
    // Its end is when its journal was last written, never before its start.
    EXPECT_GE(host::ParseIsoTime(record["endTime"]), host::ParseIsoTime(record["startTime"])) << record.dump();
    EXPECT_GE(host::ParseIsoTime(record["endTime"]), LastTestEnd(record)) << record.dump();
}

// A station that stops (SIGTERM to `serve`): no new start, the run ends after its test.
TEST_F(PanelApi, AStationThatStopsRefusesStartsAndEndsTheRunAfterItsTest) {
    Serve();
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitTestStart("Calibrate"));
    panel_->RefuseStarts("the station is stopping");
    auto refused = Start("Calibration run");
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("the station is stopping"), std::string::npos) << refused->body;
    EXPECT_FALSE(panel_->Idle());
    panel_->EndRuns();
    EXPECT_FALSE(panel_->Supervisor().Terminate()) << "one SIGTERM per run";
    ASSERT_TRUE(WaitCount("idle", 1));
    EXPECT_TRUE(panel_->Idle());
    EXPECT_EQ(RunEnd()["status"], "interrupted") << RunEnd().dump();
    json record = NewestRecord();
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["status"], "interrupted");
    json running = TestNamed(record, "Calibrate");
    ASSERT_TRUE(running.is_object()) << record.dump();
    EXPECT_NE(running["status"], "interrupted") << running.dump();
    EXPECT_NE(running["status"], "not-run") << running.dump();
    EXPECT_GE(host::ParseIsoTime(record["endTime"]), LastTestEnd(record)) << record.dump();
    EXPECT_FALSE(panel_->Supervisor().Terminate()) << "nothing runs";
}

TEST_F(PanelApi, ChildThatDiesLeavesAnIncompleteRecordAndThePanelGoesOn) {
    // In a sanitizer build the runtime would catch the crash and end the child with SIGABRT.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":handle_segv=0").c_str(), 1);
    Serve();
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitTestStart("Calibrate"));
    pid_t child = panel_->Supervisor().ChildPid();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSEGV), 0);
    ASSERT_TRUE(WaitCount("idle", 1));
    json end = RunEnd();
    EXPECT_EQ(end["status"], "incomplete");
    EXPECT_EQ(end["signal"], "SIGSEGV");
    EXPECT_EQ(end["lastTest"], "Calibrate");
    json record = NewestRecord();
    ASSERT_TRUE(record.is_object()) << end.dump();
    EXPECT_EQ(record["status"], "incomplete");
    EXPECT_EQ(record["signal"], "SIGSEGV");
    EXPECT_EQ(record["lastTest"], "Calibrate");
    EXPECT_GT(record["tests"].size(), 10u) << "the tests that ended are kept";
    // The next unit can be started.
    std::string error;
    ASSERT_TRUE(bench_.StartUnit(host::DemoScenario("pro", false), &error)) << error;
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitCount("idle", 2));
    EXPECT_EQ(RunEnd()["status"], "passed") << NotPassed();
    auto day = json::parse(Client().Get("/api/today")->body);
    EXPECT_EQ(day["runs"].size(), 2u);
}

TEST_F(PanelApi, TestPastItsTimeLimitEndsTheRun) {
    options_.settings.testTimeLimitSeconds = 0.3;
    Serve();
    // The test holds the bench clock as one more party on it: the run moves on only as far as
    // the test lets it, a quarter second of bench time at a time until a test runs; then the
    // clock stands, and that test, or the next one that waits on the bench, outlasts its limit
    // of real time however quick the run would be.
    platform::SharedBenchClock hold(platform::BenchClockPath(bench_.Dir() + "/station.toml"));
    hold.SleepMs(1);
    ASSERT_EQ(Start("Calibration run")->status, 202);
    auto give_up = std::chrono::steady_clock::now() + kRunTimeout;
    while (!events_->WaitFor("test-start", std::chrono::milliseconds(0))) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no test started";
        hold.SleepMs(250);
    }
    ASSERT_TRUE(WaitCount("idle", 1));
    json end = RunEnd();
    EXPECT_EQ(end["status"], "incomplete");
    EXPECT_EQ(end["signal"], "SIGKILL");
    // The reason names the test once.
    const std::string test = end["lastTest"];
    ASSERT_FALSE(test.empty()) << end.dump();
    EXPECT_EQ(end["reason"], "ended by the panel: " + test + " ran past its time limit of 0.3 s") << end.dump();
}

TEST_F(PanelApi, ARunThatCannotStartIsAStationFault) {
    options_.supervisor.modulePath = bench_.Dir() + "/no-such-module.so";
    Serve();
    ASSERT_EQ(Start("Production run")->status, 202);
    ASSERT_TRUE(WaitCount("idle", 1));
    json end = RunEnd();
    EXPECT_EQ(end["status"], "station-fault");
    EXPECT_NE(end["reason"].get<std::string>().find("no-such-module"), std::string::npos) << end.dump();
}

TEST_F(PanelApi, TwoThousandIdleConnectionsLeaveTheStateAnsweredAtOnce) {
    constexpr size_t kIdle = 2000;
    ASSERT_TRUE(support::RaiseDescriptorLimit(2 * kIdle + 512));
    Serve();
    support::ConnectionFlood idle(static_cast<uint16_t>(port_), kIdle, 16);
    ASSERT_EQ(idle.Opened(), kIdle);
    auto start = std::chrono::steady_clock::now();
    auto state = Client().Get("/api/state");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(json::parse(state->body)["busy"], false);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(idle.CountClosed(), 0u);
}

TEST_F(PanelApi, TokenAndOriginGuardEveryChange) {
    options_.settings.access.token = "fixture-token-0123456789";
    auth_ = {{"Authorization", "Bearer fixture-token-0123456789"}};
    Serve();
    auto c = Client();
    EXPECT_EQ(c.Get("/api/state")->status, 401);
    EXPECT_EQ(c.Get("/api/events")->status, 401);
    EXPECT_EQ(c.Post("/api/start", {{"Authorization", "Bearer wrong-token-0123456789"}},
                     json{{"preset", "No jig"}}.dump(), "application/json")
                  ->status,
              401);
    EXPECT_EQ(Start("Calibration run", {{"Origin", "http://evil.example"}})->status, 403);
    EXPECT_EQ(c.Get("/api/start")->status, 401);
    auto state = c.Get("/api/state", auth_);
    ASSERT_EQ(state->status, 200);
    EXPECT_EQ(json::parse(state->body)["busy"], false) << "a refused start ran nothing";
    EXPECT_EQ(Start("No such preset")->status, 404);
    ASSERT_EQ(Start("Calibration run")->status, 202);
    ASSERT_TRUE(WaitCount("idle", 1));
    EXPECT_EQ(RunEnd()["status"], "passed") << NotPassed();
}

}  // namespace
