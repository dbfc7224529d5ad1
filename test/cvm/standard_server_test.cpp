// The library against a standard Modbus server (libmodbus) that knows nothing of feedback or
// streams: its standard exceptions read as device errors and the connection goes on serving.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cvm/cvm.h"
#include "wire/wire_format.h"

namespace {

// Holding registers 60000..60199: an M4's product identifier (7.0) and room to write. A read
// or write at one of the refusing addresses is answered with that standard exception.
constexpr int kFirstRegister = 60000;
constexpr int kRegisters = 200;
struct Refusal {
    uint16_t address;
    uint8_t code;
};
// Compared with the first address of a request, so a longer access that merely runs across one of
// these is not refused.
constexpr Refusal kRefusals[] = {
    {60100, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY},
    {60102, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE},
    {60104, MODBUS_EXCEPTION_GATEWAY_TARGET},
    {60106, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
};

// Runs libmodbus on a background thread, serving one client at a time from a small register map.
// The constructor has the listener, port and map ready before the thread starts, and the
// destructor joins the thread before it frees what the thread uses. Requests that hit a refusal
// get its exception, and libmodbus itself answers the rest, including functions it does not know.
class StandardServer {
public:
    StandardServer() {
        context_ = modbus_new_tcp("127.0.0.1", 0);
        listener_ = modbus_tcp_listen(context_, 1);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // If listening failed, the address stays zero and so does the port, which the fixture
        // checks before it opens anything.
        if (listener_ >= 0) getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // libmodbus waits this long before it answers a function it does not know (and drops
        // what is left of the request): kept short, well under the library's time-out.
        modbus_set_response_timeout(context_, 0, 20000);
        // Holding registers are the one table with entries, and index 0 of tab_registers is
        // address 60000.
        map_ = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisters, 0, 0);
        uint32_t product = wire::FloatBits(7.0f);  // high word first, as registers carry it
        // 7.0 is 0x40E00000, so 60000 gets 0x40E0 and 60001 gets 0.
        map_->tab_registers[0] = uint16_t(product >> 16);
        map_->tab_registers[1] = uint16_t(product);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandardServer() {
        // Set first, then the shutdowns wake the thread from accept or receive, whichever it is
        // waiting in, so that the join can finish.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        int client = client_.load();
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        modbus_mapping_free(map_);
        modbus_free(context_);
    }
    uint16_t Port() const { return port_; }
    int Connections() const { return connections_; }

private:
    void Serve() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            int client = modbus_tcp_accept(context_, &listener_);
            if (client < 0) return;
            client_ = client;
            ++connections_;
            for (;;) {
                int length = modbus_receive(context_, query);
                // A negative length means the client has gone or the stream failed, and the server
                // turns to the next client. Zero is a request libmodbus chose to ignore, which
                // gets no reply.
                if (length < 0) break;
                if (length == 0) continue;
                uint8_t code = RefusalFor(query, length);
                if (code != 0) modbus_reply_exception(context_, query, code);
                else modbus_reply(context_, query, length, map_);
            }
            // Cleared before the close, since the descriptor's number may then be reused for
            // something else.
            client_ = -1;
            ::close(client);
        }
    }
    // Returns the exception code to send, or 0 to let libmodbus answer, which works because Modbus
    // exception codes start at 1. The function is at byte 7 and the address at bytes 8 and 9, so
    // at least 10 bytes are needed.
    static uint8_t RefusalFor(const uint8_t* query, int length) {
        uint8_t function = query[7];
        bool registers = function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
        if (length < 10 || !registers) return 0;
        for (const Refusal& r : kRefusals) {
            if (wire::GetBe16(query + 8) == r.address) return r.code;
        }
        return 0;
    }

    modbus_t* context_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Written by the server thread and read by the destructor, with -1 while no client is
    // connected.
    std::atomic<int> client_{-1};
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Opens one connection per case to a server of its own. TearDown closes the handle while the
// server is still running, as members are destroyed after it.
class StandardServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.Port(), 0);
        setenv("CVM_TCP_PORT", std::to_string(server.Port()).c_str(), 1);
        setenv("CVM_TIMEOUT_MS", "2000", 1);
        // Opening checks the product identifier, so this already needs a plain register read to
        // work. If it fails, handle is 0 and TearDown skips the close.
        ASSERT_EQ(CVM_Open(CVM_dtM4, CVM_ctTCP, "127.0.0.1", &handle), 0);
    }
    void TearDown() override {
        if (handle != 0) { EXPECT_EQ(CVM_Close(handle), 0); }
        unsetenv("CVM_TCP_PORT");
    }
    // Doubles as a sign of life: a stale or missing reply would spoil the value or the code.
    double ProductId() {
        double value = 0;
        EXPECT_EQ(CVM_eReadAddress(handle, 60000, CVM_FLOAT32, &value), 0);
        return value;
    }

    StandardServer server;
    int32_t handle = 0;
};

TEST_F(StandardServerTest, ReadsAndWritesRegisters) {
    EXPECT_EQ(ProductId(), 7.0);
    // The high word goes first: 60050 holds 0x1234 and 60051 holds 0x5678, which the 16-bit read
    // below picks out.
    ASSERT_EQ(CVM_eWriteAddress(handle, 60050, CVM_UINT32, 0x12345678), 0);
    double value = 0;
    ASSERT_EQ(CVM_eReadAddress(handle, 60050, CVM_UINT32, &value), 0);
    EXPECT_EQ(value, double(0x12345678));
    ASSERT_EQ(CVM_eReadAddress(handle, 60051, CVM_UINT16, &value), 0);
    EXPECT_EQ(value, double(0x5678));
}

TEST_F(StandardServerTest, StandardExceptionsAreDeviceErrorsAndTheConnectionStays) {
    uint8_t request[CVM_FEEDBACK_BUFFER_SIZE] = {};
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t code;
    };
    // Feedback and stream start fail because libmodbus lacks the functions. Address 100 lies below
    // the map, and a 32-bit write at 60199 also needs 60200, one past its end. The remaining cases
    // use addresses from kRefusals, where busy has a code of its own and the other exceptions
    // share CVM_ERR_DEVICE_EXCEPTION.
    const Case cases[] = {
        {"feedback: illegal function",
         [&] {
             std::memset(request, 0, sizeof request);
             size_t length = wire::PutOpHead(request + wire::kHeaderSize, false, 60000, 2);
             // The length field also counts the unit and function bytes, hence the 2 on top of the
             // operation's length.
             wire::PutHeader(request, 0, uint16_t(length + 2), 0, wire::kFeedback);
             // Starts at -1, so that finding it unchanged shows the call wrote no address.
             int32_t errorAddress = -1;
             int32_t code = CVM_MBFBComm(handle, 0, request, &errorAddress);
             EXPECT_EQ(errorAddress, -1) << "a standard exception names no address";
             return code;
         },
         CVM_ERR_ILLEGAL_FUNCTION},
        {"stream start: illegal function",
         [&] {
             int32_t addresses[] = {0};
             double rate = 1000;
             return CVM_eStreamStart(handle, 10, 1, addresses, &rate);
         },
         CVM_ERR_ILLEGAL_FUNCTION},
        {"read outside the map: illegal data address",
         [&] {
             double value = 0;
             return CVM_eReadAddress(handle, 100, CVM_UINT16, &value);
         },
         CVM_ERR_ADDRESS_OUT_OF_RANGE},
        {"write outside the map: illegal data address", [&] { return CVM_eWriteAddress(handle, 60199, CVM_UINT32, 1); },
         CVM_ERR_ADDRESS_OUT_OF_RANGE},
        {"busy",
         [&] {
             double value = 0;
             return CVM_eReadAddress(handle, 60100, CVM_UINT16, &value);
         },
         CVM_ERR_DEVICE_BUSY},
        {"device failure", [&] { return CVM_eWriteAddress(handle, 60102, CVM_UINT16, 1); }, CVM_ERR_DEVICE_EXCEPTION},
        {"gateway target",
         [&] {
             double value = 0;
             return CVM_eReadAddress(handle, 60104, CVM_UINT16, &value);
         },
         CVM_ERR_DEVICE_EXCEPTION},
        {"illegal data value",
         [&] {
             double value = 0;
             return CVM_eReadAddress(handle, 60106, CVM_UINT16, &value);
         },
         CVM_ERR_DEVICE_EXCEPTION},
    };
    // The cases share one connection, so a reply left unread by one would upset the product read
    // that follows it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(ProductId(), 7.0) << "the next request is served";
    }
    // The one connection is the open in SetUp. A library that reconnected after an error could
    // pass the checks above, but not this one.
    EXPECT_EQ(server.Connections(), 1) << "no exception made the library reconnect";
}

}  // namespace
