// The test server killed while a station sends its report, then started again on the same
// database: the report is there whole or not at all, and the station gets a clear code.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "src/server/server_link.h"
#include "src/server/server_reports.h"
#include "test/testserver/server_process.h"
#include "testserver/open_store.h"

namespace {

using testserver_process::ServerProcess;
using testserver_process::Station;
using testserver_process::Workdir;

// Items that fill most of a full report line.
std::vector<std::string> ManyItems(int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i)
        items.push_back("Test " + std::to_string(i) + ":Passed:" + std::string(40, static_cast<char>('a' + i % 26)));
    return items;
}

std::string ReportLine(uint64_t serial, const std::vector<std::string>& items) {
    std::vector<const char*> pointers;
    for (const std::string& item : items) pointers.push_back(item.c_str());
    std::vector<char> line(kTestReportBuffer);
    size_t length = BuildReportLine(line.data(), line.size(), "test ", serial, pointers.data(),
                                    static_cast<int32_t>(pointers.size()));
    return std::string(line.data(), length);
}

std::vector<testserver::Report> StoredReports(const Workdir& dir, uint64_t serial) {
    std::string error;
    auto store = testserver::OpenStore(dir.Db(), "", &error);
    EXPECT_NE(store, nullptr) << error;
    std::vector<testserver::Report> reports;
    if (store) { EXPECT_TRUE(store->Reports(&serial, &reports, &error)) << error; }
    return reports;
}

void ExpectWhole(const testserver::Report& report, const std::vector<std::string>& items) {
    ASSERT_EQ(report.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(report.items[i].text, items[i]) << i;
}

TEST(ServerKilled, HalfAReportIsNotStoredAndTheStationsNextReportIsStoredWhole) {
    Workdir dir;
    const uint64_t serial = 0x1C03C892;
    const std::vector<std::string> items = ManyItems(200);
    const std::string line = ReportLine(serial, items);
    {
        ServerProcess server(dir);
        ASSERT_TRUE(server.Running());
        Station station(server.Port());
        ASSERT_TRUE(station.Identify());
        ASSERT_TRUE(station.Send(line.substr(0, line.size() / 2)));
        ASSERT_TRUE(station.Send(line.substr(line.size() / 2, line.size() / 4)));
        server.Kill(SIGKILL);
        // The station finds the server gone instead of waiting for a reply.
        EXPECT_EQ(station.Reply(), "");
    }
    EXPECT_TRUE(StoredReports(dir, serial).empty());

    ServerProcess again(dir);
    ASSERT_TRUE(again.Running());
    TestServerLink link;
    ASSERT_EQ(OpenServerLink(&link, ServerAddress{"127.0.0.1", again.Port()}, "ZORedoD4", 0.65, 0x1702, 0xA1B2C3D4), 0);
    std::vector<const char*> pointers;
    for (const std::string& item : items) pointers.push_back(item.c_str());
    EXPECT_EQ(SendTestReport(&link, pointers.data(), static_cast<int32_t>(pointers.size()), serial), 0);
    std::vector<testserver::Report> reports = StoredReports(dir, serial);
    ASSERT_EQ(reports.size(), 1u);
    ExpectWhole(reports[0], items);

    // Killed before the next report: the station's send ends in a code, not a hang.
    again.Kill(SIGKILL);
    int32_t code = SendTestReport(&link, pointers.data(), static_cast<int32_t>(pointers.size()), serial);
    EXPECT_NE(code, 0);
    EXPECT_EQ(StoredReports(dir, serial).size(), 1u);
}

TEST(ServerKilled, AReportCutAtAnyPointIsStoredWholeOrNotAtAll) {
    Workdir dir;
    const std::vector<std::string> items = ManyItems(250);
    // Killed at once after the whole line was sent, while the server may be anywhere in
    // reading, parsing or committing it.
    const uint64_t first = 0x1C03C000;
    for (uint64_t n = 0; n < 6; ++n) {
        ServerProcess server(dir);
        ASSERT_TRUE(server.Running());
        Station station(server.Port());
        ASSERT_TRUE(station.Identify());
        ASSERT_TRUE(station.Send(ReportLine(first + n, items)));
        server.Kill(SIGKILL);
    }
    ServerProcess last(dir);
    ASSERT_TRUE(last.Running());
    Station station(last.Port());
    ASSERT_TRUE(station.Identify());
    EXPECT_EQ(station.Ask(ReportLine(first + 6, items).substr(0, ReportLine(first + 6, items).size() - 2)), "200");
    for (uint64_t n = 0; n <= 6; ++n) {
        std::vector<testserver::Report> reports = StoredReports(dir, first + n);
        ASSERT_LE(reports.size(), 1u) << n;
        if (!reports.empty()) ExpectWhole(reports[0], items);
    }
    EXPECT_EQ(StoredReports(dir, first + 6).size(), 1u);
}

}  // namespace
