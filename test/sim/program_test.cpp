// The corvane-sim program, started as a child, reached through the device library over each
// real transport.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cvm/cvm.h"
#include "sim_process.h"
#include "sim_test_util.h"
#include "src/device/flash.h"
#include "src/device/register_batch.h"
#include "test/support/temp_folder.h"

namespace {

using namespace simtest;

// Starts the simulator as a separate process and reaches it only through the library. The child
// gets its bus folder and port as arguments, while the library in this process gets them from
// environment variables, so both sides must be given the same values.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = dir_.Path() + "/bus";
        settings_ = dir_.Path() + "/station.toml";
        std::ofstream(settings_) << TestSettings().Text();
        setenv("CVM_USB_BUS", bus_.c_str(), 1);
    }
    // Must run before a test opens a connection. The child asks for port 0, so the real port is
    // known only once it has started, and only then can CVM_TCP_PORT be set for the library.
    void Serve(std::vector<std::string> extra, int endpoints = 2) {
        std::vector<std::string> args = {"--tcp", "127.0.0.1:0", "--usb-bus", bus_, "--settings", settings_};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim_.Start(args, endpoints));
        setenv("CVM_TCP_PORT", std::to_string(sim_.TcpPort()).c_str(), 1);
    }

    support::TempFolder dir_{"simtest"};
    std::string bus_;
    std::string settings_;
    SimProcess sim_;
};

// A flash key and a protected erase, then two reads, in one batch.
int32_t IdentityAndErase(int32_t handle, uint32_t key, uint32_t* installed, uint32_t* serial) {
    RegisterOp ops[4];
    // The key has to come before the erase in the batch, since the device checks the erase against
    // it.
    SetWriteOp(&ops[0], 61800, 2, UInt32, key);
    SetWriteOp(&ops[1], 61820, 2, UInt32, 0x1FF000);
    SetReadOp(&ops[2], 60010, 2, UInt32);
    SetReadOp(&ops[3], 60028, 2, UInt32);
    // The code is kept while the two values are copied out, and returned last. Callers rely on the
    // values only when it is 0.
    int32_t code = RunRegisterBatch(handle, 4, ops);
    *installed = ops[2].asU32[0];
    *serial = ops[3].asU32[0];
    return code;
}

TEST_F(ProgramTest, TheSameBatchOverTcpAndUsb) {
    Serve({"--model", "m4", "--pro"});
    // The endpoint is named after the model and serial number, here the M4's default serial.
    EXPECT_EQ(sim_.Endpoint("usb"), bus_ + "/m4-470010000");
    const uint32_t key = KeyOf(sim::FlashKeyName::WebPages);
    struct Way {
        const char* connection;
        const char* identifier;
        uint8_t fill;
    };
    // The fills differ, so the TCP round cannot pass on bytes that the USB round left in the same
    // page.
    for (Way way : {Way{"CVM_ctUSB", "CVM_idANY", 0x11}, Way{"CVM_ctTCP", "127.0.0.1", 0x22}}) {
        SCOPED_TRACE(way.connection);
        int32_t handle = 0;
        ASSERT_EQ(CVM_OpenS("CVM_dtM4", way.connection, way.identifier, &handle), 0);
        // A variable of its own, so the refused open cannot disturb the handle that the rest of
        // the round uses.
        int32_t wrongType = 0;
        EXPECT_NE(CVM_OpenS("CVM_dtM5", way.connection, way.identifier, &wrongType), 0) << "an M4 is no M5";
        uint32_t installed = 0, serial = 0;
        ASSERT_EQ(IdentityAndErase(handle, key, &installed, &serial), 0);
        // Masked first, because other options may be reported in the same word.
        EXPECT_EQ(installed & sim::kInstalledPro, sim::kInstalledPro);
        EXPECT_EQ(serial, 470010000u);
        uint8_t pattern[64], back[64] = {};
        for (int i = 0; i < 64; ++i) pattern[i] = uint8_t(way.fill + i);
        ASSERT_EQ(FlashWrite(handle, key, 0x1FF000, 64, pattern), 0);
        ASSERT_EQ(FlashRead(handle, key, 0x1FF000, 64, back), 0);
        EXPECT_EQ(std::memcmp(back, pattern, 64), 0);
        // The wrong key: the device's refusal comes back as the batch's code.
        EXPECT_EQ(IdentityAndErase(handle, key + 1, &installed, &serial), CVM_ERR_FLASH_KEY_REFUSED);
        // Reads the page again with the right key. The refused batch held an erase of this very
        // page, so the pattern must still be there.
        EXPECT_EQ(FlashRead(handle, key, 0x1FF000, 64, back), 0);
        EXPECT_EQ(std::memcmp(back, pattern, 64), 0) << "a refused erase changed the flash";
        EXPECT_EQ(CVM_Close(handle), 0);
    }
    EXPECT_EQ(sim_.Stop(), 0);
    // A stopped simulator takes its entry off the bus, so a later search does not find a unit that
    // is gone.
    EXPECT_FALSE(std::filesystem::exists(bus_ + "/m4-470010000"));
}

TEST_F(ProgramTest, AnInterruptEndsItCleanly) {
    Serve({"--model", "m5"});
    std::string socket = sim_.Endpoint("usb");
    EXPECT_EQ(socket, bus_ + "/m5-480010000");
    EXPECT_TRUE(std::filesystem::exists(socket));
    // The same clean end is expected for an interrupt from the keyboard: exit code 0 and the
    // socket removed.
    EXPECT_EQ(sim_.Stop(SIGINT), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ProgramTest, TheScenarioFileDescribesTheUnit) {
    std::string scenario = dir_.Path() + "/unit.json";
    std::ofstream(scenario) << R"({"model": "m5", "identity": {"serial": 480000123, "firmware": 1.5},
                                  "faults": {"fail_after_requests": 3, "fail_code": 2304}})";
    Serve({"--scenario", scenario});
    // The serial from the file, not the model's default, has to show up in the endpoint name.
    EXPECT_EQ(sim_.Endpoint("usb"), bus_ + "/m5-480000123");
    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctUSB", "m5-480000123", &handle), 0);
    double firmware = 0;
    // The open took request 1; two more are served, then every request fails.
    EXPECT_EQ(CVM_eReadAddress(handle, 60004, CVM_FLOAT32, &firmware), 0);
    EXPECT_FLOAT_EQ(float(firmware), 1.5f);
    EXPECT_EQ(CVM_eReadAddress(handle, 60004, CVM_FLOAT32, &firmware), 0);
    // This is request 4, the first one past the limit of 3. The fail_code from the file comes back
    // through the library unchanged.
    EXPECT_EQ(CVM_eReadAddress(handle, 60004, CVM_FLOAT32, &firmware), 2304);
    CVM_Close(handle);
}

TEST_F(ProgramTest, BadArgumentsAndFilesEndWithAMessage) {
    std::string scenario = dir_.Path() + "/bad.json";
    std::ofstream(scenario) << R"({"model": "m9"})";
    // Usage errors (the parser's) exit 2, like the station's programs.
    struct Case {
        std::vector<std::string> args;
        int exitCode;  // -1: any failure
    } cases[] = {
        {{"--scenario", scenario}, 2},
        {{"--tcp", "localhost:5"}, -1},
        {{"--model", "m6"}, 2},
        {{"--no-such-option"}, 2},
        {{"--settings", dir_.Path() + "/none.toml"}, -1},
    };
    for (const Case& c : cases) {
        // The time limit keeps the test from hanging if the program starts serving in spite of its
        // arguments.
        std::string command = "timeout 10 " + std::string(STATION_BIN_DIR) + "/corvane-sim";
        // The single quotes keep each argument one word for the shell that std::system runs.
        for (auto& a : c.args) command += " '" + a + "'";
        command += " --usb-bus '" + bus_ + "' >/dev/null 2>&1";
        int status = std::system(command.c_str());
        // std::system returns a wait status, so the exit code can be taken from it only after a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << command;
        if (c.exitCode < 0) EXPECT_NE(WEXITSTATUS(status), 0) << command;
        else EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << command;
    }
}

}  // namespace
