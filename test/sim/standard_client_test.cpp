// The emulator against a standard Modbus client (libmodbus): reads, writes and refusals it can
// decode on functions 3 and 16 and on functions it does not know.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "cvm/cvm.h"
#include "sim/wire/server.h"
#include "sim_test_util.h"
#include "wire/wire_format.h"

namespace {

using namespace simtest;

// A real libmodbus client connected to a server whose device runs on a virtual clock. Start()
// expects nothing to be running, so a test that wants another scenario calls Stop() first.
class StandardClientTest : public ::testing::Test {
protected:
    void SetUp() override { Start(sim::DefaultScenario(sim::Model::M4, true)); }
    void TearDown() override { Stop(); }
    void Start(const sim::Scenario& scenario) {
        device_ = MakeDevice(scenario, &clock_);
        ASSERT_TRUE(device_);
        server_ = std::make_unique<sim::Server>(*device_);
        std::string error;
        ASSERT_EQ(server_->ListenTcp("127.0.0.1", 0, &error), 0) << error;
        server_->Start();
        client_ = modbus_new_tcp("127.0.0.1", server_->TcpPort());
        ASSERT_NE(client_, nullptr);
        // Unit 0, the same unit byte that the raw requests in sim_test_util.h carry.
        modbus_set_slave(client_, 0);
        modbus_set_response_timeout(client_, 5, 0);
        ASSERT_EQ(modbus_connect(client_), 0) << modbus_strerror(errno);
    }
    // The client goes first, then the server, then the device the server was built on. The null
    // checks let it run again in TearDown() after a test has called it, or after Start() failed
    // halfway.
    void Stop() {
        if (client_) {
            modbus_close(client_);
            modbus_free(client_);
            client_ = nullptr;
        }
        if (server_) server_->Stop();
        server_.reset();
        device_.reset();
    }
    // errno of a refused call: MODBUS_ENOBASE + the exception code.
    static int Refused(int exceptionCode) { return MODBUS_ENOBASE + exceptionCode; }
    // The high word comes first: 0x40E0 and 0x0000 make 0x40E00000, which is 7.0f.
    static float Float(const uint16_t* words) { return wire::BitsFloat(uint32_t(words[0]) << 16 | words[1]); }

    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::Server> server_;
    modbus_t* client_ = nullptr;
};

TEST_F(StandardClientTest, ReadsAndWritesHoldingRegisters) {
    uint16_t words[2] = {};
    ASSERT_EQ(modbus_read_registers(client_, 60000, 2, words), 2) << modbus_strerror(errno);
    EXPECT_EQ(Float(words), 7.0f);
    ASSERT_EQ(modbus_read_registers(client_, 60028, 2, words), 2);
    // The words are 7171 and 51344: 7171 * 65536 + 51344 = 470010000.
    EXPECT_EQ(uint32_t(words[0]) << 16 | words[1], 470010000u);

    const uint16_t written[3] = {0x1234, 0xBEEF, 7};
    ASSERT_EQ(modbus_write_registers(client_, 20100, 3, written), 3) << modbus_strerror(errno);
    uint16_t back[3] = {};
    ASSERT_EQ(modbus_read_registers(client_, 20100, 3, back), 3);
    EXPECT_EQ(back[0], 0x1234);
    EXPECT_EQ(back[1], 0xBEEF);
    EXPECT_EQ(back[2], 7);
    // Looking at the device itself shows that the second word landed in register 20101. A write
    // and a read that shared an offset mistake would still agree with each other.
    EXPECT_EQ(device_->Registers().U16(20101), 0xBEEF);
}

TEST_F(StandardClientTest, RefusalsAreStandardExceptionsAndServingGoesOn) {
    uint16_t words[4] = {};
    const uint16_t one[2] = {0, 1};
    struct Call {
        const char* what;
        std::function<int()> run;
        int exception;
    };
    // Two registers from 65535 would need 65536, past the 16-bit addresses. A count of 2 is within
    // libmodbus's own limits, so the request does reach the unit.
    const Call calls[] = {
        {"read past the last register", [&] { return modbus_read_registers(client_, 65535, 2, words); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"write past the last register", [&] { return modbus_write_registers(client_, 65535, 2, one); },
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"write of a read-only register", [&] { return modbus_write_registers(client_, 49100, 2, one); },
         MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE},
        {"input registers: a function the unit does not know",
         [&] { return modbus_read_input_registers(client_, 0, 1, words); }, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // Cleared so that a value left by an earlier call can't pass for this refusal.
        errno = 0;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(errno, Refused(c.exception)) << modbus_strerror(errno);
        ASSERT_EQ(modbus_read_registers(client_, 60000, 2, words), 2) << "the connection still serves";
        EXPECT_EQ(Float(words), 7.0f);
    }
    // Still the connection made in Start(), after four refusals and the good reads between them.
    EXPECT_EQ(server_->ConnectionCount(), 1u);
}

TEST_F(StandardClientTest, ABusyUnitSaysSo) {
    // SetUp() has already started a scenario, and Start() replaces device_ before server_, so the
    // old server must be gone first.
    Stop();
    sim::Scenario scenario = sim::DefaultScenario(sim::Model::M4, false);
    // One request is answered and the next gets the device's busy code, which must reach a
    // standard client as the Modbus busy exception.
    scenario.faults.failAfterRequests = 1;
    scenario.faults.failCode = CVM_ERR_DEVICE_BUSY;
    Start(scenario);
    uint16_t words[2] = {};
    ASSERT_EQ(modbus_read_registers(client_, 60000, 2, words), 2);
    errno = 0;
    EXPECT_EQ(modbus_read_registers(client_, 60000, 2, words), -1);
    EXPECT_EQ(errno, Refused(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY)) << modbus_strerror(errno);
}

}  // namespace
