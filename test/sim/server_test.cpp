/*
 * Runs a simulated unit behind a real server and talks to it with raw byte clients over loopback
 * TCP and over a Unix socket that stands in for USB. The fixture owns a temporary folder, a
 * virtual clock, the device and the server, and builds the last two again when a test needs
 * another scenario. Batch makes the request frames and Parse takes the replies apart. Work the
 * server does on its own threads is awaited with a real-time limit, while device delays pass on
 * the virtual clock. Endpoint parsing is tested without the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "sim/wire/server.h"
#include "sim_test_util.h"
#include "test/support/temp_folder.h"

namespace {

using namespace simtest;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { Start(sim::DefaultScenario(sim::Model::M4, false)); }
    void Start(const sim::Scenario& s) {
        // The old server must go before the device it was built on is replaced. It also has to
        // give up its socket, since the new server joins in the same folder and a live socket is
        // not taken over.
        server_.reset();
        device_ = MakeDevice(s, &clock_);
        server_ = std::make_unique<sim::Server>(*device_);
        std::string error;
        ASSERT_EQ(server_->ListenTcp("127.0.0.1", 0, &error), 0) << error;
        ASSERT_EQ(server_->JoinUsbBus(dir_.Path(), &error), 0) << error;
        server_->Start();
    }
    void TearDown() override { server_.reset(); }
    RawClient Tcp() { return RawClient::Tcp(server_->TcpPort()); }
    RawClient Usb() { return RawClient::Unix(server_->UsbPath()); }

    support::TempFolder dir_{"simtest"};
    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::Server> server_;
};

TEST_F(ServerTest, TheSameBatchOverTcpAndTheUsbSocket) {
    EXPECT_NE(server_->TcpPort(), 0);
    EXPECT_EQ(server_->UsbPath(), dir_.Path() + "/m4-470010000");
    const uint32_t key = KeyOf(sim::FlashKeyName::WebPages);
    // Three operations travel in one frame: the key, itself a register write, then the flash
    // write, then the read. Writes add nothing to the reply data, so the float sits at offset 0.
    Bytes request = Batch().Key(key).Program(0x1FF000, {0x5A, 0xA5}).Read(60000, 2).Frame(0x0102);
    RawClient tcp = Tcp();
    RawClient usb = Usb();
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(usb.connected());
    for (RawClient* c : {&tcp, &usb}) {
        Reply r = Parse(c->Exchange(request));
        ASSERT_FALSE(r.exception()) << r.code;
        EXPECT_EQ(Be32(r.data, 0), sim::FloatBits(7.0f));
    }
    EXPECT_EQ(device_->Flash().View(0x1FF000, 2)[0], 0x5A);
}

TEST_F(ServerTest, SeveralClientsAtOnce) {
    constexpr int kClients = 6;
    constexpr int kRequests = 50;
    std::vector<std::thread> threads;
    // One int per thread: the threads write to separate elements, so the counts need no lock, and
    // they are read after the joins.
    std::vector<int> good(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            RawClient client = (c % 2) ? Usb() : Tcp();
            for (int i = 0; i < kRequests; ++i) {
                // A register of its own for each client, 20000 to 20005, so a value read back
                // can't come from another client's write.
                auto reg = uint16_t(20000 + c);
                Reply r =
                    Parse(client.Exchange(Batch().WriteWords(reg, {uint16_t(i)}).Read(reg, 1).Frame(uint16_t(i))));
                if (!r.exception() && r.data == Bytes{0, uint8_t(i)}) ++good[c];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, std::vector<int>(kClients, kRequests));
}

TEST_F(ServerTest, MalformedFramesAreAnsweredAndServingGoesOn) {
    RawClient c = Tcp();
    Reply unknown = Parse(c.Exchange(Batch::Request(9, 0x2B, {1, 2, 3})));
    EXPECT_TRUE(unknown.standard);
    EXPECT_EQ(unknown.code, wire::kIllegalFunction);
    Bytes tooShort = {0, 9, 0, 0, 0, 1, 0};  // a length of 1: a unit and no function
    Reply shortReply = Parse(c.Exchange(tooShort));
    EXPECT_EQ(shortReply.code, wire::kIllegalDataValue);
    // The byte 0 and the address 0xEA60, which is 60000, arrive without the count. The refusal is
    // in the device's own form, a two-byte code and an address, so Parse leaves standard false.
    Bytes feedbackCut = Batch::Request(9, wire::kFeedback, {0, 0xEA, 0x60});  // an operation cut short
    Reply cutReply = Parse(c.Exchange(feedbackCut));
    EXPECT_FALSE(cutReply.standard);
    EXPECT_EQ(cutReply.code, CVM_ERR_ILLEGAL_FRAME);
    Reply ok = Parse(c.Exchange(Batch().Read(60028, 2).Frame()));
    ASSERT_FALSE(ok.exception());
    EXPECT_EQ(Be32(ok.data, 0), 470010000u);
}

TEST_F(ServerTest, AnAbsurdLengthClosesThatConnectionOnly) {
    RawClient bad = Tcp();
    RawClient good = Usb();
    // The length field announces 65535 bytes and two follow. The server has to close without
    // waiting for the rest.
    ASSERT_TRUE(bad.Send({0, 1, 0, 0, 0xFF, 0xFF, 0, 76}));
    EXPECT_TRUE(bad.SeesClose());
    Reply r = Parse(good.Exchange(Batch().Read(60000, 2).Frame()));
    EXPECT_FALSE(r.exception());
    RawClient again = Tcp();
    EXPECT_FALSE(Parse(again.Exchange(Batch().Read(60000, 2).Frame())).exception());
}

TEST_F(ServerTest, DroppedConnectionsCloseAndNewOnesAreServed) {
    RawClient a = Tcp();
    RawClient b = Usb();
    // One exchange on each client first: connect() can succeed while the connection is still
    // queued in the kernel, so a reply is the proof that the server holds it.
    ASSERT_FALSE(Parse(a.Exchange(Batch().Frame())).exception());
    ASSERT_FALSE(Parse(b.Exchange(Batch().Frame())).exception());
    device_->DropConnections();
    EXPECT_TRUE(a.SeesClose());
    EXPECT_TRUE(b.SeesClose());
    RawClient c = Tcp();
    EXPECT_FALSE(Parse(c.Exchange(Batch().Frame())).exception());
}

TEST_F(ServerTest, LeavingTheBusRemovesTheSocketAndComingBackRestoresIt) {
    RawClient a = Usb();
    ASSERT_FALSE(Parse(a.Exchange(Batch().Frame())).exception());
    {
        auto lock = device_->Lock();
        device_->SetPresent(false);
    }
    EXPECT_TRUE(a.SeesClose());
    RawClient tcp = Tcp();
    EXPECT_TRUE(!tcp.connected() || tcp.SeesClose()) << "an absent unit takes no connection";
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(server_->UsbPath()); }));
    {
        auto lock = device_->Lock();
        device_->SetPresent(true);
    }
    // Back on the bus: a new connection is served once the acceptor has bound the socket again.
    RawClient c;
    ASSERT_TRUE(Eventually([&] {
        c = Usb();
        return c.connected();
    }));
    Reply r = Parse(c.Exchange(Batch().Read(60000, 2).Frame()));
    EXPECT_FALSE(r.exception());
    EXPECT_EQ(r.data.size(), 4u);
}

// A timed action runs once the bench clock reaches it, with no request to carry it: the acceptor
// sleeps until it is due, and a virtual clock wakes it when it moves.
TEST_F(ServerTest, ATimedActionRunsWhenTheBenchClockReachesIt) {
    // Atomic because the action runs on a server thread while the test thread polls. ranAt is
    // stored before ran goes up, so a test that sees ran == 1 also sees the time.
    std::atomic<int> ran{0};
    std::atomic<double> ranAt{0.0};
    const double due = clock_.Now() + 5.0;
    {
        auto lock = device_->Lock();
        device_->At(due, [&] {
            ranAt = clock_.Now();
            ++ran;
        });
    }
    clock_.Advance(4.999);
    // A request is served meanwhile, and the device still holds the action.
    RawClient c = Tcp();
    ASSERT_FALSE(Parse(c.Exchange(Batch().Read(60000, 2).Frame())).exception());
    EXPECT_EQ(ran, 0);
    clock_.Advance(0.001);
    EXPECT_TRUE(Eventually([&] { return ran == 1; }));
    EXPECT_GE(ranAt.load(), due);
    EXPECT_TRUE(std::isinf(device_->Poll())) << "nothing is left to run";
}

TEST_F(ServerTest, StopRemovesTheSocketFile) {
    std::string path = server_->UsbPath();
    ASSERT_TRUE(std::filesystem::exists(path));
    server_->Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ServerTest, ALiveUnitsSocketIsNotTakenOver) {
    sim::Server second(*device_);
    std::string error;
    // The same device and folder give the same socket path, which the fixture's server still
    // holds.
    EXPECT_NE(second.JoinUsbBus(dir_.Path(), &error), 0);
    EXPECT_NE(error.find("already"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(server_->UsbPath()));
}

TEST_F(ServerTest, DropAfterNClosesTheConnectionInsteadOfAnswering) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    // Two requests are answered and the third closes the connection. A new client is then served,
    // so the fault does not take the whole unit down.
    s.faults.dropAfterRequests = 2;
    Start(s);
    RawClient c = Tcp();
    EXPECT_FALSE(Parse(c.Exchange(Batch().Frame())).exception());
    EXPECT_FALSE(Parse(c.Exchange(Batch().Frame())).exception());
    EXPECT_TRUE(c.Exchange(Batch().Frame()).empty());
    RawClient d = Tcp();
    EXPECT_FALSE(Parse(d.Exchange(Batch().Frame())).exception());
}

TEST_F(ServerTest, SlowRepliesWaitOnTheBenchClock) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    s.faults.replyDelayMs = 1500;
    Start(s);
    RawClient c = Usb();
    // clock_ outlives Start(), so the test compares against the sleep counted so far. The 1500 ms
    // reply delay must add 1.5 s of virtual sleep.
    double before = clock_.Slept();
    EXPECT_FALSE(Parse(c.Exchange(Batch().Read(60000, 2).Frame())).exception());
    EXPECT_DOUBLE_EQ(clock_.Slept() - before, 1.5);
}

TEST(ServerEndpoint, TcpEndpointsParse) {
    std::string address;
    uint16_t port = 1;
    EXPECT_TRUE(sim::ParseTcpEndpoint("127.0.0.2:0", &address, &port));
    EXPECT_EQ(address, "127.0.0.2");
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(sim::ParseTcpEndpoint("5020", &address, &port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 5020);
    // 65536 is one more than a port's 16 bits hold, 1.2.3 lacks a part, and a host name such as
    // localhost is not accepted.
    for (const char* bad : {"", "localhost:5", "127.0.0.1:", "127.0.0.1:65536", "1.2.3:4", "127.0.0.1:x"}) {
        EXPECT_FALSE(sim::ParseTcpEndpoint(bad, &address, &port)) << bad;
    }
}

}  // namespace
