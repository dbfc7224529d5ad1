// The built m5update against the built corvane-sim on a temporary USB bus, in scaled bench
// time so the restart wait passes in a fraction of a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/firmware/image_builder.h"
#include "test/sim/sim_process.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts the tool with its stdin and stdout on pipes, in its own working folder.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) envText.push_back(*e);
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return rc == 0;
    }

    // Reads until the text contains `until` or the output ends, with a bound on the whole wait.
    std::string Read(const std::string& until, int timeoutMs) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (until.empty() || text.find(until) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) break;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buffer[4096];
            ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    int Wait() {
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            Wait();
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

// The unit comes back from its restart a second of bench time after the command, well inside the
// tool's 14 s wait, at any pace of the bench clock (at 1000x the 13 s to spare are 13 ms of real
// time: a loaded machine's scheduling delays stay below that).
class M5UpdateProgramAtScale : public ::testing::TestWithParam<double> {};

TEST_P(M5UpdateProgramAtScale, UpdatesTheEmulatedM5OverTheUsbBus) {
    support::TempFolder folder("m5update_process");
    fs::path dir = folder.Path();
    fs::create_directories(dir / "bus");
    folder.Write("station.toml", support::StationToml().ClockScale(GetParam()));
    std::ofstream(dir / "scenario.json")
        << R"({"model": "m5", "identity": {"firmware": 1.25, "bootloader": 0.95, "usb_packet_size": 512},)"
        << R"( "features": {"restart": {"seconds": 1}}})";
    auto image = firmware_test::MakeImage(100008001, 1.3f, 3 * 4096);
    firmware_test::WriteFile((dir / "M5firmware_1_30.bin").string(), image);

    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--usb-bus", (dir / "bus").string(), "--scenario", (dir / "scenario.json").string(),
                           "--settings", (dir / "station.toml").string()},
                          1));
    ASSERT_NE(sim.Endpoint("usb"), "");

    Child tool;
    ASSERT_TRUE(tool.Start(
        {std::string(STATION_BIN_DIR) + "/m5update"},
        {"CVM_USB_BUS=" + (dir / "bus").string(), "STATION_SETTINGS=" + (dir / "station.toml").string()}, dir));
    ASSERT_EQ(write(tool.in, "\n\n", 2), 2);
    std::string out = tool.Read("Press Enter key to continue", 60000);
    EXPECT_EQ(tool.Wait(), 0) << out;
    EXPECT_NE(out.find("Upgrading from file: M5firmware_1_30.bin \r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\rWriting: 3 / 3\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Waiting: 14 / 14\r\nFinal Check\r\n    Current FW: 1.3000, BL: 0.9500\r\nPress any key"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(TimeScales, M5UpdateProgramAtScale, ::testing::Values(200.0, 1000.0),
                         [](const ::testing::TestParamInfo<double>& case_info) {
                             return "x" + std::to_string(int(case_info.param));
                         });

TEST(M5UpdateProgram, AFifoNamedAsTheImageEndsTheToolWithItsErrorCode) {
    support::TempFolder folder("m5update_process");
    fs::path dir = folder.Path();
    fs::create_directories(dir / "bus");
    folder.Write("station.toml", support::StationToml().Text());
    ASSERT_EQ(mkfifo((dir / "M5firmware_x").c_str(), 0600), 0);
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start(
        {"--usb-bus", (dir / "bus").string(), "--model", "m5", "--settings", (dir / "station.toml").string()}, 1));
    ASSERT_NE(sim.Endpoint("usb"), "");

    Child tool;
    ASSERT_TRUE(tool.Start(
        {std::string(STATION_BIN_DIR) + "/m5update"},
        {"CVM_USB_BUS=" + (dir / "bus").string(), "STATION_SETTINGS=" + (dir / "station.toml").string()}, dir));
    ASSERT_EQ(write(tool.in, "\n", 1), 1);
    // A tool waiting on the FIFO would show nothing past its name.
    std::string out = tool.Read("Press Enter key to continue", 10000);
    EXPECT_EQ(tool.Wait(), 0) << out;
    EXPECT_NE(out.find("Upgrading from file: M5firmware_x \r\n    Not a regular file.\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nError: 2\r\nError: 2\r\nPress Enter key to continue"), std::string::npos) << out;
    EXPECT_EQ(out.find("Erasing"), std::string::npos) << out;
}

TEST(M5UpdateProgram, ExitsWithZeroWhenNoUnitIsThere) {
    support::TempFolder folder("m5update_process");
    fs::path dir = folder.Path();
    fs::create_directories(dir / "bus");
    Child tool;
    ASSERT_TRUE(
        tool.Start({std::string(STATION_BIN_DIR) + "/m5update"}, {"CVM_USB_BUS=" + (dir / "bus").string()}, dir));
    close(tool.in);  // no key at all: the prompt still ends
    tool.in = -1;
    std::string out = tool.Read("", 20000);
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_EQ(out.rfind("CVM Version = ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nError: "), std::string::npos) << out;
    // The prompt is the dialogue's end; with no image in the folder either, where it was looked
    // for follows.
    const std::string tail = "Press Enter key to continue\r\nNo firmware image: no file named M5firmware_* below " +
                             fs::canonical(dir).string() +
                             "; copy the image there, or start m5update in the image's folder\r\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
