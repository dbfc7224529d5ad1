// The station's tests against the reference server, started for the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/net.h"
#include "src/calibration/cal_table.h"
#include "src/server/server_link.h"
#include "src/server/server_tests.h"
#include "test/support/scoped_settings.h"
#include "test/support/station_toml.h"
#include "test/testserver/server_process.h"

namespace {

using testserver_process::ServerProcess;
using testserver_process::Workdir;

// The tests below differ in the password's last hex digit: the one ending in D4 is accepted, the
// one ending in D5 gets a 401.
std::string SettingsFor(uint16_t port, const char* password) {
    return support::StationToml().Server("localhost", port).SetRaw("server.password", password);
}

// Takes one link through a whole run: connect, fetch a serial and a MAC, report the calibration,
// then the results. The database is read back with the report program once the server has been
// stopped, so what is checked is what was stored.
TEST(EndToEnd, ARunAssignsReportsAndTheServerKeepsIt) {
    Workdir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.Running());
    support::ScopedSettings settings(SettingsFor(server.Port(), "0xA1B2C3D4"));
    platform::CapturedConsole console;
    platform::ScopedConsole scoped(&console);

    TestContext context{};
    context.runFlags = UseServer | JigAttached | FullSet | CalibrationRun;
    ASSERT_EQ(ConnectToDuzeduServer(&context), 0);
    EXPECT_STREQ(context.resultText, "Connected to Server");
    uint64_t serial = 0, mac = 0;
    ASSERT_EQ(RequestSerial(context.serverLink, &serial), 0);
    EXPECT_EQ(serial, 470010002u);
    ASSERT_EQ(RequestMac(context.serverLink, &mac), 0);
    EXPECT_EQ(mac, 0x902E87002001u);
    // The reports are filed under this serial, which the report program is asked for below.
    context.serialNumber = serial;

    // Each constant holds its own index, so a value stored under the wrong item would show.
    for (int32_t i = 0; i < kCalConstantCount; ++i) Calibration().measured[i] = static_cast<float>(i);
    std::strcpy(Calibration().meterName, "HP 34401A");
    std::strcpy(Calibration().meterSerial, "3146A");
    ASSERT_EQ(ReportCalibration(&context), 0) << context.resultText;
    // Calibration() is shared by the whole process, so the made-up values are cleared before other
    // tests can see them.
    std::memset(Calibration().measured, 0, sizeof Calibration().measured);
    Calibration().meterName[0] = Calibration().meterSerial[0] = '\0';

    const char* lines[] = {
        "ZOredoD4 Version Passed", "Open Corvane Passed", "Calibrate Passed", "Log", "Report", nullptr};
    // This copies the pointers, not the text, and takes the closing null along. The literals
    // outlive the context.
    std::memcpy(context.resultLines, lines, sizeof lines);
    context.testCount = 5;
    ASSERT_EQ(ReportTestResults(&context), 0) << context.resultText;
    // Five lines are given but three are sent: "Log" and "Report" carry no result and are left
    // out.
    EXPECT_STREQ(context.resultText, "Sent 3 results. ");
    CloseServerLink(context.serverLink);
    server.Kill(SIGTERM);

    std::string output;
    ASSERT_EQ(testserver_process::RunProgram(
                  {testserver_process::kProgram, "report", "--db", dir.Db(), "--serial", "470010002"}, &output),
              0);
    EXPECT_NE(output.find("handed to line-1"), std::string::npos) << output;
    EXPECT_NE(output.find("cal for serial 470010002"), std::string::npos) << output;
    EXPECT_NE(output.find("43 items"), std::string::npos) << output;
    // Items are numbered from 1, so the constant at index 40 is item 41 with the value 40; the
    // meter's serial comes as item 43.
    EXPECT_NE(output.find("  41  " + std::string(CalTable[40].name) + " = 40\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  43  Meter Serial: 3146A\n"), std::string::npos) << output;
    EXPECT_NE(output.find("test for serial 470010002"), std::string::npos) << output;
    EXPECT_NE(output.find("   3  Calibrate Passed\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Log"), std::string::npos) << output;
}

TEST(EndToEnd, AWrongPasswordIsAConnectionError) {
    Workdir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.Running());
    support::ScopedSettings settings(SettingsFor(server.Port(), "0xA1B2C3D5"));
    TestContext context{};
    // The call returns 0 even though the server refused. The refusal shows in the context's status
    // and result text, so a caller has to look there.
    EXPECT_EQ(ConnectToDuzeduServer(&context), 0);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Connection Error (401)");
    uint64_t serial = 0;
    EXPECT_EQ(RequestSerial(context.serverLink, &serial), kLinkNoStatus);  // the server hung up
    CloseServerLink(context.serverLink);
}

}  // namespace
