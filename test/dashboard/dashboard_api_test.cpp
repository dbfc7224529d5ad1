// The dashboard's JSON and CSV over either store: yield and failures of the runs reported, the
// calibration charts with their baselines, a unit's history, and the access rules.
#include "testserver/dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "test/postgres/postgres_cluster.h"
#include "test/support/connection_flood.h"
#include "test/testserver/server_process.h"
#include "testserver/dashboard/yield.h"
#include "testserver/open_store.h"
#include "testserver/pools.h"

namespace {

using namespace testserver;
using nlohmann::json;

constexpr int64_t kDay1 = 1798761600;  // 2027-01-01 00:00 UTC
constexpr int64_t kDay2 = kDay1 + 86400;

ReportItem Item(const std::string& text) { return ReportItem{text, false, "", 0.0}; }
ReportItem Value(const std::string& name, double value) {
    return ReportItem{name + ":" + std::to_string(value), true, name, value};
}

class Fixture {
public:
    explicit Fixture(bool postgres) {
        if (postgres) {
            cluster_ = std::make_unique<postgres_test::Cluster>();
            location_ = cluster_->Running() ? cluster_->Url() : "";
        } else {
            location_ = dir_.Db();
        }
    }
    bool Ready() const { return !location_.empty(); }
    const std::string& Location() const { return location_; }

    std::unique_ptr<Store> Open() {
        std::string error;
        auto store = OpenStore(location_, "", &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    std::unique_ptr<dashboard::Dashboard> Serve(web::AccessSettings access = {}) {
        std::string error;
        auto d = dashboard::Dashboard::Start({access, location_, ""}, &error);
        EXPECT_NE(d, nullptr) << error;
        return d;
    }

private:
    testserver_process::Workdir dir_;
    std::unique_ptr<postgres_test::Cluster> cluster_;
    std::string location_;
};

void Save(Store* store, const std::string& kind, uint64_t serial, const std::string& station, int64_t at,
          std::vector<ReportItem> items) {
    Report r;
    r.kind = kind;
    r.serial = serial;
    r.station = station;
    r.peer = "127.0.0.1:4000";
    r.at = at;
    r.items = std::move(items);
    ASSERT_TRUE(store->BeginBatch());
    ASSERT_EQ(store->SaveReport(&r), StoreResult::Ok) << store->LastError();
    ASSERT_TRUE(store->CommitBatch());
}

// Thirty units on two days: "IS 200uA" steady for 25, then climbing a step per unit, still
// inside its band (190e-6 .. 210e-6); "HR 10.0V PSlope" NaN on every other unit (not Pro).
void Populate(Store* store) {
    Pools pools;
    for (int k = 0; k < 30; ++k) {
        uint64_t serial = 0;
        ASSERT_TRUE(store->BeginBatch());
        ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, k < 15 ? "line-1" : "line-2", "10.0.0.5:1",
                                  (k < 15 ? kDay1 : kDay2) + k * 60, &serial),
                  StoreResult::Ok);
        uint64_t mac = 0;  // the unit's MAC on the same connection; every unit's run used one peer
        ASSERT_EQ(store->Allocate(AllocationKind::Mac, pools.mac, k < 15 ? "line-1" : "line-2", "10.0.0.5:1",
                                  (k < 15 ? kDay1 : kDay2) + k * 60 + 1, &mac),
                  StoreResult::Ok);
        ASSERT_TRUE(store->CommitBatch());
        int64_t at = (k < 15 ? kDay1 : kDay2) + k * 60 + 30;
        const std::string station = k < 15 ? "line-1" : "line-2";
        double wiggle = (k % 3 - 1) * 0.1e-6;
        double i200 = 199.3e-6 + wiggle + (k >= 25 ? (k - 24) * 0.5e-6 : 0.0);
        Save(store, "cal", serial, station, at,
             {Value("IS 200uA", i200), Value("HR 10.0V PSlope", k % 2 ? std::nan("") : 3.158e-4 + wiggle * 1e-3),
              Value("Wobble", 1.0 + wiggle * 1e6), Value("HS 0.01V PSlope", k % 7 ? 3.16e-7 : 3.17e-7),
              Item("Meter Name: HP-INSTRUMENTS,34401A,0,11-5-2")});
        bool fails = k == 4 || k == 17 || k == 18;
        Save(store, "test", serial, station, at + 5,
             {Item("Open Corvane Passed Connected"),
              Item(std::string("Vs and Current ") + (fails ? "Failed Vs: 4.1" : "Passed")),
              Item(std::string("Ethernet Test ") + (k == 18 ? "Warning slow link" : "Passed")), Item("garbled line")});
    }
    Save(store, "qtest", kSerialFloor + 100, "line-1", kDay2 + 5000, {Item("Open Corvane Failed Comm Error: (1001)")});
}

json Get(int port, const std::string& path, int wantStatus = 200, std::string* type = nullptr) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get(path);
    if (!r) {
        ADD_FAILURE() << path << ": no answer";
        return nullptr;
    }
    EXPECT_EQ(r->status, wantStatus) << path << ": " << r->body;
    if (type) *type = r->get_header_value("Content-Type");
    return json::parse(r->body, nullptr, false);
}

std::string GetText(int port, const std::string& path, std::string* type = nullptr) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get(path);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path;
    if (type) *type = r->get_header_value("Content-Type");
    return r->body;
}

int PortOf(const dashboard::Dashboard& d) {
    std::string url = d.Url();
    return std::stoi(url.substr(url.rfind(':') + 1));
}

class BothStores : public ::testing::TestWithParam<const char*> {};

TEST_P(BothStores, YieldChartsAndAUnitAsJson) {
    Fixture f(std::string(GetParam()) == "postgres");
    ASSERT_TRUE(f.Ready()) << "no PostgreSQL server could be started";
    {
        auto store = f.Open();
        ASSERT_NE(store, nullptr);
        Populate(store.get());
    }
    auto board = f.Serve();
    ASSERT_NE(board, nullptr);
    int port = PortOf(*board);

    // Yield: test and qtest reports are runs, by UTC day and station; cal reports are not.
    json y = Get(port, "/api/yield");
    EXPECT_EQ(y["runs"], 31);
    EXPECT_EQ(y["passed"], 27);
    EXPECT_EQ(y["unreadableItems"], 30);
    ASSERT_EQ(y["rows"].size(), 3u);
    EXPECT_EQ(y["rows"][0], json({{"day", "2027-01-01"}, {"station", "line-1"}, {"runs", 15}, {"passed", 14}}));
    EXPECT_EQ(y["rows"][1], json({{"day", "2027-01-02"}, {"station", "line-1"}, {"runs", 1}, {"passed", 0}}));
    EXPECT_EQ(y["rows"][2], json({{"day", "2027-01-02"}, {"station", "line-2"}, {"runs", 15}, {"passed", 13}}));
    ASSERT_EQ(y["pareto"].size(), 3u);
    EXPECT_EQ(y["pareto"][0]["test"], "Vs and Current");
    EXPECT_EQ(y["pareto"][0]["count"], 3);
    EXPECT_EQ(y["pareto"][2]["cumulativePercent"], 100.0);

    // Charts: the table's constants first, then others; the band from the module's table.
    json list = Get(port, "/api/constants");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["name"], "HS 0.01V PSlope");
    EXPECT_EQ(list[1]["name"], "HR 10.0V PSlope");
    EXPECT_EQ(list[2]["name"], "IS 200uA");
    EXPECT_EQ(list[3]["name"], "Wobble");
    EXPECT_FALSE(list[3].contains("band"));
    EXPECT_EQ(list[1]["count"], 15);
    EXPECT_EQ(list[1]["skipped"], 15);
    // Values in steps far wider than their spread (nine decimals of a tiny slope): no signals.
    EXPECT_TRUE(list[0]["coarse"]);
    EXPECT_NEAR(list[0]["resolution"].get<double>(), 1e-9, 1e-15);
    EXPECT_EQ(list[0]["flagged"], 0);
    EXPECT_FALSE(list[2]["coarse"]);

    json c = Get(port, "/api/constant?name=IS%20200uA");
    EXPECT_NEAR(c["band"]["low"].get<double>(), 190e-6, 1e-12);
    EXPECT_NEAR(c["band"]["high"].get<double>(), 210e-6, 1e-12);
    EXPECT_EQ(c["limits"]["baselineCount"], 25);
    ASSERT_EQ(c["points"].size(), 30u);
    // The climb from unit 26 on is flagged while every unit is within tolerance.
    EXPECT_EQ(c["outOfTolerance"], 0);
    ASSERT_TRUE(c.contains("firstFlag"));
    EXPECT_EQ(c["firstFlag"]["index"].get<int>(), 25);
    EXPECT_EQ(c["points"][29]["rules"][0], "beyond 3 sigma");
    for (int k = 0; k < 25; ++k) EXPECT_TRUE(c["points"][k]["rules"].empty()) << k;
    EXPECT_EQ(c["points"][0]["serial"], std::to_string(kSerialFloor));

    // A baseline of the first ten units, or of a day: other limits.
    json ten = Get(port, "/api/constant?name=IS%20200uA&baseline=10");
    EXPECT_EQ(ten["limits"]["baselineCount"], 10);
    json day2 = Get(port, "/api/constant?name=IS%20200uA&from=2027-01-02&to=2027-01-02");
    EXPECT_EQ(day2["limits"]["baselineCount"], 15);
    EXPECT_FALSE(day2["points"][0]["baseline"]);
    EXPECT_TRUE(day2["points"][15]["baseline"]);
    EXPECT_GT(day2["limits"]["sigma"].get<double>(), c["limits"]["sigma"].get<double>());

    // A unit's history across stations: its serial handed out, its reports.
    json u = Get(port, "/api/unit?serial=" + std::to_string(kSerialFloor + 17));
    EXPECT_EQ(u["serial"], std::to_string(kSerialFloor + 17));
    ASSERT_EQ(u["allocations"].size(), 2u);
    EXPECT_EQ(u["allocations"][0]["station"], "line-2");
    EXPECT_EQ(u["allocations"][0]["kind"], "serial");
    EXPECT_EQ(u["allocations"][1]["kind"], "mac");
    EXPECT_EQ(u["allocations"][1]["value"], "0x902E87002012");  // the 18th MAC: not the next unit's
    ASSERT_EQ(u["reports"].size(), 2u);
    EXPECT_EQ(u["reports"][0]["kind"], "cal");
    EXPECT_TRUE(u["reports"][0]["items"][1]["value"].is_null());  // NaN
    EXPECT_FALSE(u["reports"][0]["items"][1].contains("band"));
    EXPECT_EQ(u["reports"][0]["items"][0]["inTolerance"], true);  // judged by the module's table
    EXPECT_NEAR(u["reports"][0]["items"][0]["band"]["high"].get<double>(), 210e-6, 1e-12);
    EXPECT_EQ(u["reports"][1]["items"][1]["test"], "Vs and Current");
    EXPECT_EQ(u["reports"][1]["items"][1]["status"], "Failed");
    EXPECT_EQ(u["reports"][1]["items"][1]["result"], "Vs: 4.1");
    json hex = Get(
        port, "/api/unit?serial=0x" + [] {
            char t[20];
            std::snprintf(t, sizeof t, "%llX", (unsigned long long)(kSerialFloor + 17));
            return std::string(t);
        }());
    EXPECT_EQ(hex["serial"], u["serial"]);
}

INSTANTIATE_TEST_SUITE_P(Stores, BothStores, ::testing::Values("sqlite", "postgres"));

TEST(Dashboard, BadQueriesAreRefusedWithAReason) {
    Fixture f(false);
    {
        auto store = f.Open();
        Populate(store.get());
    }
    auto board = f.Serve();
    ASSERT_NE(board, nullptr);
    int port = PortOf(*board);
    struct Case {
        const char* path;
        int status;
        const char* says;
    } cases[] = {{"/api/constant", 400, "name the constant"},
                 {"/api/constant?name=Nope", 404, "Nope"},
                 {"/api/constants?baseline=1", 400, "baseline"},
                 {"/api/constants?baseline=x", 400, "baseline"},
                 {"/api/constants?from=2027-13-01", 400, "YYYY-MM-DD"},
                 {"/api/constants?from=2027-01-02&to=2027-01-01", 400, "before"},
                 {"/api/unit?serial=12ab", 400, "serial"},
                 {"/api/unit", 400, "serial"},
                 {"/api/unit?serial=5", 404, "never"},
                 {"/api/fleet/yield?from=2027-1-01", 400, "YYYY-MM-DD"},
                 {"/api/fleet/pareto?from=2027-01-02&to=2027-01-01", 400, "before"},
                 {"/api/fleet/lost?from=2000-01-01&to=2027-01-01", 400, "at most 3660 days"},
                 {"/api/measurement", 400, "name the measurement"},
                 {"/api/measurement?name=Vs%20and%20Current/Vs", 404, "Vs and Current/Vs"},
                 {"/api/measurement.csv?name=x&baseline=1", 400, "baseline"},
                 {"/api/measurement?name=x&baseline_from=2027-1-1", 400, "baseline_from"},
                 {"/api/measurements?to=2027-01-01&from=2027-01-02", 400, "before"}};
    for (const Case& c : cases) {
        json body = Get(port, c.path, c.status);
        ASSERT_TRUE(body.is_object()) << c.path;
        EXPECT_NE(body.value("error", "").find(c.says), std::string::npos) << c.path << ": " << body.dump();
    }
    // Without a range, the last 30 days up to today; `to` alone, the 30 days up to it.
    json recent = Get(port, "/api/fleet/yield");
    const int64_t today = platform::WallSeconds() / 86400 * 86400;
    EXPECT_EQ(recent["to"], dashboard::UtcDay(today));
    EXPECT_EQ(recent["from"], dashboard::UtcDay(today - 29 * 86400));
    json upTo = Get(port, "/api/fleet/lost?to=2027-01-30");
    EXPECT_EQ(upTo["from"], "2027-01-01");
    EXPECT_EQ(upTo["serials"]["count"], 0);
}

TEST(Dashboard, CsvExportsForASpreadsheet) {
    Fixture f(false);
    {
        auto store = f.Open();
        Populate(store.get());
        Save(store.get(), "test", kSerialFloor + 200, "=HYPERLINK(1)", kDay2, {Item("Open Corvane Passed ok")});
    }
    auto board = f.Serve();
    ASSERT_NE(board, nullptr);
    int port = PortOf(*board);
    std::string type;
    std::string yield = GetText(port, "/api/yield.csv", &type);
    EXPECT_EQ(type, "text/csv; charset=utf-8");
    EXPECT_EQ(yield.substr(0, yield.find('\n')), "day,station,runs,passed,failed,yield_percent");
    EXPECT_NE(yield.find("2027-01-01,line-1,15,14,1,93.33333333\n"), std::string::npos) << yield;
    EXPECT_NE(yield.find(",'=HYPERLINK(1),"), std::string::npos) << "a formula is kept from running";
    std::string pareto = GetText(port, "/api/pareto.csv");
    EXPECT_NE(pareto.find("Vs and Current,3\n"), std::string::npos) << pareto;
    std::string cal = GetText(port, "/api/calibration.csv?name=IS%20200uA");
    size_t lines = std::count(cal.begin(), cal.end(), '\n');
    EXPECT_EQ(lines, 31u);
    EXPECT_NE(cal.find("IS 200uA,"), std::string::npos);
    EXPECT_NE(cal.find(",beyond 3 sigma"), std::string::npos);
    std::string all = GetText(port, "/api/calibration.csv");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1 + 30 + 15 + 30 + 30);  // NaN points left out
    std::string unit = GetText(port, "/api/unit.csv?serial=" + std::to_string(kSerialFloor));
    EXPECT_NE(unit.find(",\"Meter Name: HP-INSTRUMENTS,34401A,0,11-5-2\",,\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find(",HR 10.0V PSlope:"), std::string::npos);
}

TEST(Dashboard, ChangesNothingAndAnswersOnLoopbackOnly) {
    Fixture f(false);
    {
        auto store = f.Open();
        Populate(store.get());
    }
    auto board = f.Serve();
    ASSERT_NE(board, nullptr);
    httplib::Client client("127.0.0.1", PortOf(*board));
    for (const char* path : {"/api/yield", "/api/constant", "/api/unit", "/"}) {
        auto post = client.Post(path, "{}", "application/json");
        ASSERT_TRUE(post);
        EXPECT_TRUE(post->status == 404 || post->status == 405 || post->status == 403) << path << " " << post->status;
        auto del = client.Delete(path);
        ASSERT_TRUE(del);
        EXPECT_GE(del->status, 400) << path;
    }
    // A page reached by another name (a rebinding attack) is refused.
    auto foreign = client.Get("/api/yield", {{"Host", "evil.example:80"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // The pages and the packaged chart library are served.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Report Test Results"), std::string::npos);
    EXPECT_NE(page->body.find("/js/chart.js/chart.min.js"), std::string::npos);
    auto lib = client.Get("/js/chart.js/chart.min.js");
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->status, 200);
    EXPECT_EQ(Get(PortOf(*board), "/api/yield")["runs"], 31);  // nothing changed

    // Beyond loopback it needs a token and TLS, and will not start without.
    web::AccessSettings open;
    open.host = "0.0.0.0";
    std::string error;
    EXPECT_EQ(dashboard::Dashboard::Start({open, f.Location(), ""}, &error), nullptr);
    EXPECT_NE(error.find("--http-token-file"), std::string::npos) << error;
}

TEST(Dashboard, TwoThousandIdleConnectionsLeaveTheOverviewAnsweredAtOnce) {
    constexpr size_t kIdle = 2000;
    ASSERT_TRUE(support::RaiseDescriptorLimit(2 * kIdle + 512));
    Fixture f(false);
    {
        auto store = f.Open();
        Populate(store.get());
    }
    auto board = f.Serve();
    ASSERT_NE(board, nullptr);
    support::ConnectionFlood idle(static_cast<uint16_t>(PortOf(*board)), kIdle, 16);
    ASSERT_EQ(idle.Opened(), kIdle);
    for (const char* path : {"/", "/api/yield"}) {
        httplib::Client client("127.0.0.1", PortOf(*board));
        client.set_read_timeout(20);
        auto start = std::chrono::steady_clock::now();
        auto r = client.Get(path);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_LT(took, std::chrono::seconds(1)) << path;
    }
    EXPECT_EQ(Get(PortOf(*board), "/api/yield")["runs"], 31);
    EXPECT_EQ(idle.CountClosed(), 0u);
}

TEST(Dashboard, ATokenIsAskedForWhenGiven) {
    Fixture f(false);
    {
        auto store = f.Open();
        Populate(store.get());
    }
    web::AccessSettings access;
    access.token = "a-token-of-twenty-chars-or-more";
    auto board = f.Serve(access);
    ASSERT_NE(board, nullptr);
    httplib::Client client("127.0.0.1", PortOf(*board));
    auto refused = client.Get("/api/yield");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 303);
    auto ok = client.Get("/api/yield", {{"Authorization", "Bearer a-token-of-twenty-chars-or-more"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

// The dashboard reads the server's database and never makes one.
TEST(Dashboard, OnADatabaseNotThereItStartsNotAndCreatesNone) {
    testserver_process::Workdir dir;
    std::string error;
    EXPECT_EQ(dashboard::Dashboard::Start({web::AccessSettings{}, dir.Db(), ""}, &error), nullptr);
    EXPECT_NE(error.find("cannot open the database"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.Db()));
}

}  // namespace
