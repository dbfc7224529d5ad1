/*
 * Runs EthernetTest and StreamCheck against an emulated unit that is reachable over USB and
 * through a TCP listener on a loopback address. Each EthernetLink case builds a bench whose
 * scenario shapes the link or the stream, runs the test on the bench's context, and then compares
 * result text, status, handles, console output or virtual time. The stream check judges the unit's
 * output levels, so a case that needs those readings to be right sets the DAC codes before the
 * run. devices[0] is the handle under test: it becomes the TCP handle on success and is the USB
 * handle again after the failures that are checked for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "cvm/cvm.h"
#include "sim/physics/bench.h"
#include "src/m4tests/ethernet.h"
#include "test/support/unit_bench.h"

namespace {

using support::ConnectedUnit;
using support::UnitBench;

// The unit as reached over USB, plus its Ethernet side: a real TCP listener on the address the
// unit reports, on an ephemeral port the library is told about.
class EthernetBench : public UnitBench {
public:
    // Both strings are spliced into the scenario JSON as they are. `bench` is the inside of an
    // object, so it comes without braces and may be empty; `ethernet` is a whole object and must
    // bring its own braces.
    explicit EthernetBench(const std::string& bench = "", const std::string& ethernet = "{}")
        : UnitBench(WithListener(R"({"features": {"bench": {)" + bench + R"(}, "ethernet": )" + ethernet + "}}")) {}

    // The outputs as the DAC Test leaves them.
    void SetDacTestLevels() {
        auto lock = Unit().Lock();
        // Out of 65536, 0xC000 is 0.75 and 0x2000 is 0.125, two levels far enough apart to tell
        // the outputs from each other.
        Physics().outputs().SetCode(0, 0xC000);
        Physics().outputs().SetCode(1, 0x2000);
    }
    // Through the USB connection.
    uint16_t ReadU16(uint16_t address) {
        double value = -1;
        EXPECT_EQ(CVM_eReadAddress(Handle(), address, CVM_UINT16, &value), 0);
        return static_cast<uint16_t>(value);
    }

private:
    static Options WithListener(const std::string& scenario) {
        Options options = ConnectedUnit(scenario);
        // The same address comes back in the console text and, packed as 0x7F000002, from register
        // 49100.
        options.tcpListener = "127.0.0.2";
        return options;
    }
};

TEST(EthernetLink, AUnitReachedAtOnceInAShortRun) {
    EthernetBench bench;
    TestContext& c = bench.context;
    c.runFlags = ShortSet;
    EXPECT_EQ(EthernetTest(&c), 0);
    EXPECT_STREQ(c.resultText, "Ethernet connection good.");
    EXPECT_EQ(c.status, Passed);
    EXPECT_EQ(bench.Console().Output(), "Eth Atempts: 1 IP 127.0.0.2\r\nNew Set: 127.0.0.21 2 3 10 11 ");
    // Slots 0 and 2 both hold the new TCP handle, while slot 1 keeps the USB handle, so the unit
    // stays reachable both ways.
    EXPECT_NE(c.devices[0], bench.Handle());
    EXPECT_EQ(c.devices[2], c.devices[0]);
    EXPECT_EQ(c.devices[1], bench.Handle());
    // Only the short run's initial wait; no settings were rewritten.
    EXPECT_DOUBLE_EQ(bench.Clock().Slept(), 10.0);
    EXPECT_EQ(bench.ReadU16(49161), 0);
    // The new handle is the TCP connection and answers.
    double address = 0;
    EXPECT_EQ(CVM_eReadAddress(c.devices[0], 49100, CVM_UINT32, &address), 0);
    EXPECT_EQ(static_cast<uint32_t>(address), 0x7F000002u);
}

TEST(EthernetLink, AUnitReachedOnTheSixthAttemptGotItsSettingsOnce) {
    EthernetBench bench("", R"({"unreachable_reads": 5})");
    bench.SetDacTestLevels();
    TestContext& c = bench.context;
    c.runFlags = FullSet;
    EXPECT_EQ(EthernetTest(&c), 0);
    EXPECT_STREQ(c.resultText, "5000 Stream Scans.");
    EXPECT_EQ(c.status, Passed);
    const std::string console = bench.Console().Output();
    EXPECT_NE(console.find(" 5 IP 127.0.0.254 6 IP 127.0.0.2\r\nNew Set: 127.0.0.2"), std::string::npos) << console;
    // A full run leaves the short run's marks after 3: instead of 10 and 11 it prints 4, S1 to S4,
    // 5 and 6.
    EXPECT_NE(console.find("1 2 3 4 S1 S2 S3 S4 5 6 "), std::string::npos) << console;
    // Five failed attempts of 1 s, one rewrite of 1 s + 2 s, and 50 reads of 100 scans at 1000/s.
    EXPECT_NEAR(bench.Clock().Slept(), 5.0 + 3.0 + 5.0, 0.01);
    EXPECT_EQ(bench.ReadU16(49161), 2);
    EXPECT_EQ(bench.ReadU16(49162), 1);
    EXPECT_EQ(bench.ReadU16(49163), 2);
    EXPECT_EQ(bench.ReadU16(49164), 0);
    EXPECT_EQ(bench.ReadU16(48003), 1);
}

TEST(EthernetLink, NoAnswerInTwentyAttemptsIsACommunicationError) {
    EthernetBench bench("", R"({"unreachable_reads": 100})");
    TestContext& c = bench.context;
    c.runFlags = FullSet;
    EXPECT_EQ(EthernetTest(&c), 1);
    // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
    // error code open.
    EXPECT_EQ(std::string(c.resultText).rfind("Comm Error: (", 0), 0u) << c.resultText;
    EXPECT_EQ(c.status, Failed);
    EXPECT_EQ(c.devices[0], bench.Handle());
    // At the costs worked out in the case above, 20 attempts of 1 s leave 12 s, which is four
    // rewrites of 3 s.
    EXPECT_DOUBLE_EQ(bench.Clock().Slept(), 32.0);
}

TEST(EthernetLink, AFirstConnectionThatCannotReadTheAddress) {
    EthernetBench bench;
    TestContext& c = bench.context;
    c.devices[0] = 987654;  // a handle the library does not know
    EXPECT_EQ(EthernetTest(&c), 1);
    EXPECT_STREQ(c.resultText, "Comm Error: (1224)");
    // The output ends after the attempt number because the address read fails before there is an
    // IP to print.
    EXPECT_EQ(bench.Console().Output(), "Eth Atempts: 1");
    c.devices[0] = bench.Handle();
}

TEST(EthernetLink, AShortRunWhoseLinkCheckIsWrong) {
    EthernetBench bench("", R"({"link_check": 3})");
    TestContext& c = bench.context;
    c.runFlags = ShortSet;
    // A wrong link check fails through the status alone; the return value stays 0, where a
    // communication error returns 1.
    EXPECT_EQ(EthernetTest(&c), 0);
    EXPECT_STREQ(c.resultText, "Could not verify connection.");
    EXPECT_EQ(c.status, Failed);
    EXPECT_EQ(c.devices[0], bench.Handle());
}

TEST(EthernetLink, WithoutTheDacTestLevelsTheStreamCheckFails) {
    EthernetBench bench;
    TestContext& c = bench.context;
    c.runFlags = FullSet;
    EXPECT_EQ(EthernetTest(&c), 0);
    EXPECT_EQ(std::string(c.resultText).rfind("Bad Value CH0: ", 0), 0u) << c.resultText;
    EXPECT_EQ(c.status, Failed);
    EXPECT_EQ(c.devices[0], bench.Handle());
}

// The text is the same for all three stop results, the failing one included, so only the status
// tells them apart.
TEST(EthernetLink, StreamResultsZeroAndWarningPass) {
    struct Case {
        std::string bench;
        int32_t status;
    } cases[] = {
        {R"("stream": {"max_rate": 500})", Passed},   // started with warning 203, stopped with 0
        {R"("stream": {"stop_code": 203})", Passed},  // the check's own result is 203
        {R"("stream": {"stop_code": 2304})", Failed},
    };
    for (const Case& k : cases) {
        EthernetBench bench(k.bench);
        bench.SetDacTestLevels();
        TestContext& c = bench.context;
        c.runFlags = FullSet;
        EXPECT_EQ(EthernetTest(&c), 0) << k.bench;
        EXPECT_STREQ(c.resultText, "5000 Stream Scans.") << k.bench;
        EXPECT_EQ(c.status, k.status) << k.bench;
    }
}

TEST(StreamCheckTest, JudgesScanKOfReadK) {
    UnitBench unit(ConnectedUnit());
    {
        // The inner block releases the lock before StreamCheck starts its own traffic with the
        // unit.
        auto lock = unit.Unit().Lock();
        unit.Physics().outputs().SetCode(0, 0xC000);
        unit.Physics().outputs().SetCode(1, 0x2000);
    }
    char text[500] = "";
    EXPECT_EQ(StreamCheck(unit.Handle(), text, sizeof text), 0);
    EXPECT_STREQ(text, "5000 Stream Scans.");
    // A finished check has stopped its stream.
    EXPECT_EQ(CVM_eStreamStop(unit.Handle()), CVM_ERR_STREAM_NOT_RUNNING);
    {
        auto lock = unit.Unit().Lock();
        unit.Physics().outputs().SetCode(0, 0x2000);
    }
    // Called directly, the check returns 2 for a bad value; EthernetTest returns 0 for one and
    // reports it through text and status.
    EXPECT_EQ(StreamCheck(unit.Handle(), text, sizeof text), 2);
    EXPECT_EQ(std::string(text).rfind("Bad Value CH1: 0.6", 0), 0u) << text;
}

}  // namespace
