// corvane-sim serving the bench meter of its scenario on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/meter/meter_setup.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads from fd until text holds `until` or the line stays quiet for timeoutMs.
std::string ReadUntil(int fd, const std::string& until, int timeoutMs) {
    std::string text;
    while (text.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts again with each poll, so it limits the silence between pieces and not
        // the whole wait. A timeout and an error both end the loop with the text read so far,
        // which callers must check for themselves.
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero means the other end has closed, as when the child exits.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Runs corvane-sim as a child with its standard output and error joined in one pipe. The object
// owns the child and the pipe: whichever way a test ends, the destructor stops the child, collects
// its status and closes the pipe.
class SimProcess {
public:
    bool Start(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = std::string(STATION_BIN_DIR) + "/corvane-sim";
        // argv holds bare pointers into program and copy, so both must live until posix_spawn
        // returns. The copy is needed because argv wants writable characters and args is const.
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // With the parent's write end closed above, reading from here reaches the end of file once
        // the child is gone, instead of waiting for the timeout.
        output_ = out[0];
        return rc == 0;
    }
    std::string Output(const std::string& until) { return ReadUntil(output_, until, 10000); }
    // Gives the exit code, or -1 if a signal ended the child. Clearing pid_ keeps the destructor
    // from signalling a process that has already been collected.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait();
        }
        if (output_ >= 0) ::close(output_);
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class CorvaneSimMeter : public ::testing::Test {
protected:
    // No flash key: the unit's regions stay locked.
    void SetUp() override { temp.Write("station.toml", support::StationToml::Empty()); }
    // The section goes into the file as raw JSON, so a test can pass a malformed one. The two
    // braces at the end close "features" and the whole object.
    std::string Scenario(const std::string& meterSection) {
        fs::path path = folder / "scenario.json";
        std::ofstream(path) << R"({"model": "m4", "features": {"meter": )" << meterSection << "}}";
        return path.string();
    }
    // Port 0 lets the system pick a free TCP port, so tests running side by side do not clash.
    std::vector<std::string> Args(const std::string& scenario) {
        return {"--tcp",      "127.0.0.1:0", "--settings",  (folder / "station.toml").string(),
                "--scenario", scenario,      "--meter-pty", (folder / "meter").string()};
    }
    support::TempFolder temp{"meter-sim"};
    // Set from temp, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path folder = temp.Path();
};

TEST_F(CorvaneSimMeter, ServesTheScenariosMeterBehindTheLink) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start(Args(Scenario(R"({"volts": 3.3, "cal_string": "BENCH 9"})"))));
    // Waiting for this line makes sure the terminal link exists before the test opens it.
    std::string out = sim.Output("meter " + (folder / "meter").string() + "\n");
    ASSERT_NE(out.find("meter " + (folder / "meter").string() + "\n"), std::string::npos) << out;
    ASSERT_TRUE(fs::is_symlink(folder / "meter"));

    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    int fd = ::open((folder / "meter").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw mode turns off the terminal's own handling. Otherwise the CR in a reply could arrive as
    // a newline, and replies could be echoed back to the meter as commands.
    termios raw{};
    ASSERT_EQ(::tcgetattr(fd, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);
    // The shortest integration, so the real clock of the process takes well under a second.
    const std::string commands = "CAL:STR?\n:CONF:VOLT:DC 10;:VOLT:DC:NPLC 0.02;:ZERO:AUTO OFF\nTRIG:COUN 2\nREAD?\n";
    ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    // The calibration reply ends in a quote, so this text first matches at the end of the readings
    // and both replies are in hand.
    std::string reply = ReadUntil(fd, "E+00\r\n", 5000);
    EXPECT_EQ(reply, "\"BENCH 9\"\r\n+3.30000000E+00,+3.30000000E+00\r\n");
    ::close(fd);
}

TEST_F(CorvaneSimMeter, AMalformedMeterSectionIsRefused) {
    for (const char* section : {R"({"volts": "high"})", R"({"script": "0=1,x"})", R"({"faults": {"slow_factor": 0}})",
                                R"({"cal_string": "this calibration text is longer than forty characters"})"}) {
        SCOPED_TRACE(section);
        SimProcess sim;
        // Start only tells whether the process could be launched. The refusal shows in its output
        // and in the exit code 1.
        ASSERT_TRUE(sim.Start(Args(Scenario(section))));
        std::string out = sim.Output("corvane-sim: meter: ");
        EXPECT_NE(out.find("corvane-sim: meter: "), std::string::npos) << out;
        EXPECT_EQ(sim.Wait(), 1);
        // symlink_status looks at the link itself, so a link left behind that points nowhere would
        // still be found.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "meter")));
    }
}

TEST(MeterSection, FaultsAndSourceFromTheScenario) {
    // Reads the section directly, without a child process. A result of 0 means accepted and 1
    // refused.
    sim::MeterOptions options;
    sim::VoltageSource source;
    std::string error;
    auto section = nlohmann::json::parse(
        R"({"script": "0=1.5,10=2.5", "line_frequency": 50,
            "faults": {"silent": true, "short_identity_replies": -1, "slow_factor": 15, "garbage_field": 3,
                       "garbled_readings": [2, 9], "late_readings": 4, "late_seconds": 30}})");
    ASSERT_EQ(sim::ReadMeterSection(section, &options, &source, &error), 0) << error;
    EXPECT_EQ(source(5.0), 1.5);
    EXPECT_EQ(source(11.0), 2.5);
    EXPECT_EQ(options.lineFrequency, 50.0);
    EXPECT_TRUE(options.faults.silent);
    EXPECT_EQ(options.faults.shortIdentityReplies, -1);
    EXPECT_EQ(options.faults.slowFactor, 15.0);
    EXPECT_EQ(options.faults.garbageField, 3);
    EXPECT_EQ(options.faults.garbledReadings, (std::vector<int>{2, 9}));
    // The section gave the single number 4, which is read as a list of one.
    EXPECT_EQ(options.faults.lateReadings, (std::vector<int>{4}));
    EXPECT_EQ(options.faults.lateSeconds, 30.0);
    // Readings are counted from 1, so a reading number of 0 is refused.
    EXPECT_EQ(sim::ReadMeterSection(nlohmann::json::parse(R"({"faults": {"garbled_readings": [0]}})"), &options,
                                    &source, &error),
              1);
    // A fixed voltage and a script are two sources for the same input, so giving both is an error.
    EXPECT_EQ(
        sim::ReadMeterSection(nlohmann::json::parse(R"({"volts": 1, "script": "0=1"})"), &options, &source, &error), 1);
    EXPECT_NE(error.find("not both"), std::string::npos);
}

}  // namespace
