// The unit unplugged in the middle of a production suite, with the bench emulator as its own
// process and the module driven by the host's runner: every later test that needs the unit
// ends in "Comm Error: (code)", and the run stops at the first test that returns 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "host/common/child_process.h"
#include "host/common/durable_file.h"
#include "host/demo/demo_folder.h"
#include "host/run/module.h"
#include "host/run/runner.h"
#include "platform/clock.h"
#include "test/support/temp_folder.h"

namespace {

constexpr double kTimeScale = 500.0;  // bench seconds per real second
// Tests of the suite that do not talk to the unit.
const std::set<std::string> kOffUnit = {"ZOredoD4 Version", "Read Config File"};
// Recovery Version does not examine its flash read: a lost unit reads as version 0, a failure
// of its own kind.
const char* const kRecoveryVersion = "Recovery Version";
const char* const kRecoveryVersionLost = "0.0000, 0.6606 Required";

// Pulls the unit (the emulator process dies) once the test numbered `after` has ended.
class Unplugger : public host::RunEvents {
public:
    Unplugger(host::ChildProcess* unit, int32_t after) : unit_(unit), after_(after) {}
    void TestEnded(const host::RunOutcome&, const host::TestRecord& record) override {
        if (record.index != after_ || !unit_->Running()) return;
        ::kill(unit_->Pid(), SIGKILL);
        unit_->Stop();
    }

private:
    host::ChildProcess* unit_;
    int32_t after_;
};

class UnpluggedSuite : public ::testing::TestWithParam<const char*> {};

TEST_P(UnpluggedSuite, LaterDeviceTestsReportACommErrorAndTheRunStopsOnAReturnOfOne) {
    support::TempFolder dir("unplugged");
    const std::string folder = dir.Path();
    std::filesystem::create_directories(folder + "/usb");
    host::DemoFolderOptions options;
    options.dir = folder;
    options.timeScale = kTimeScale;
    options.serverPort = 1;  // the run does not use the server
    std::string error;
    ASSERT_TRUE(host::WriteDemoFolder(options, host::NewSecrets(), &error)) << error;
    ASSERT_TRUE(host::WriteFileWhole(folder + "/scenario.json", "{\"model\": \"m4\", \"pro\": false}\n", &error));

    char origin[64];
    std::snprintf(origin, sizeof origin, "%.6f", platform::RealClock().Now());
    ::setenv(platform::kClockOriginVariable, origin, 1);
    ::setenv("CVM_USB_BUS", (folder + "/usb").c_str(), 1);
    ::setenv("STATION_SETTINGS", (folder + "/station.toml").c_str(), 1);
    dir.Enter();

    host::ChildProcess unit;
    ASSERT_TRUE(unit.Start(
        STATION_BIN_DIR "/corvane-sim",
        {"--scenario", folder + "/scenario.json", "--usb-bus", folder + "/usb", "--settings", folder + "/station.toml"},
        folder + "/corvane-sim.log", &error))
        << error;
    ASSERT_TRUE(unit.WaitFor("usb ", std::chrono::seconds(20))) << "the emulator did not attach";

    host::Module module;
    ASSERT_TRUE(module.Load(STATION_BIN_DIR "/libzoredod4.so", &error)) << error;
    host::RunOutcome listed;
    ASSERT_TRUE(host::ListSuite(module, 2, FullSet, &listed, &error)) << error;
    int32_t after = -1;
    for (size_t i = 0; i < listed.names.size(); ++i) {
        if (listed.names[i] == GetParam()) after = static_cast<int32_t>(i);
    }
    ASSERT_GE(after, 0) << GetParam();

    Unplugger unplugger(&unit, after);
    host::RunOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host::RunSuite(module, 2, FullSet, host::RunControl{&unplugger}, &outcome, &error)) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    ASSERT_GT(outcome.tests.size(), static_cast<size_t>(after) + 1) << "nothing ran after the unplug";
    for (int32_t i = 0; i <= after; ++i) {
        EXPECT_EQ(outcome.tests[i].status, Passed) << outcome.tests[i].name << ": " << outcome.tests[i].resultText;
    }
    const std::regex commError(R"(Comm Error: \(-?[0-9]+\).*)");
    int commErrors = 0;
    for (size_t i = static_cast<size_t>(after) + 1; i < outcome.tests.size(); ++i) {
        const host::TestRecord& t = outcome.tests[i];
        if (kOffUnit.count(t.name)) continue;
        if (t.name == kRecoveryVersion) {
            EXPECT_EQ(t.status, Failed);
            EXPECT_EQ(t.resultText, kRecoveryVersionLost);
            continue;
        }
        ++commErrors;
        EXPECT_EQ(t.status, Failed) << t.name << ": " << t.resultText;
        EXPECT_TRUE(std::regex_match(t.resultText, commError)) << t.name << ": " << t.resultText;
        // The first return of 1 is the last test that runs.
        if (t.returned == 1) { EXPECT_EQ(i + 1, outcome.tests.size()) << t.name; }
    }
    EXPECT_GT(commErrors, 0);
    const bool stopped = outcome.tests.back().returned == 1;
    EXPECT_EQ(outcome.stopped, stopped);
    if (!stopped) { EXPECT_EQ(outcome.tests.size(), listed.names.size()); }
}

INSTANTIATE_TEST_SUITE_P(After, UnpluggedSuite, ::testing::Values("Open Corvane", "Read Config File", "Check SD Card"),
                         [](const ::testing::TestParamInfo<const char*>& case_info) {
                             std::string name = case_info.param;
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

}  // namespace
