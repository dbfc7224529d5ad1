// Serial number and MAC address: what the unit holds, and what a run may give it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/m4tests/config_files.h"
#include "src/m4tests/serial_mac.h"
#include "src/server/server_link.h"
#include "test/support/unit_bench.h"

namespace {

using support::Bytes;
using support::UnitBench;

// A test server that has its replies ready before the request comes; the link reaches it
// through a connected socket pair, so no port is involved.
class ScriptedServer {
public:
    // The replies are written at once and wait in the socket buffer, so the station's read finds
    // them without a thread on the server's side. The link borrows fds_[0], which stays owned by
    // this object. The checks are EXPECT because googletest's fatal assertions can't be used in a
    // constructor.
    explicit ScriptedServer(const std::string& replies) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        link.socket = fds_[0];
        EXPECT_EQ(::write(fds_[1], replies.data(), replies.size()), ssize_t(replies.size()));
    }
    // Closes the socket that link refers to, so the object has to outlive any call that uses the
    // link through a context.
    ~ScriptedServer() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // What the station sent so far.
    std::string Received() {
        std::string text;
        // MSG_DONTWAIT makes recv return -1 once the buffer is empty, which ends the loop; without
        // it the call would wait for more. What is read is consumed, so a second call returns only
        // newer data.
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) text.append(buffer, size_t(n));
        return text;
    }
    TestServerLink link;

private:
    int fds_[2] = {-1, -1};
};

// Opens the unit for a run that may assign, with the server's link in the context.
void OpenAssigning(UnitBench& bench, ScriptedServer& server, uint32_t assign) {
    // The flags are added after Open with |=, which keeps those that Open has set. The context
    // keeps a pointer into server, so server must stay alive as long as the bench runs tests.
    bench.Open();
    bench.context.runFlags |= assign | UseServer;
    bench.context.serverLink = &server.link;
}

std::string Scenario(const std::string& identity) { return R"({"features": {"identity": )" + identity + "}}"; }

uint32_t RecordSerial(UnitBench& bench) {
    // The record is an 8-byte tag followed by the serial, low byte first: 93 C8 03 1C is
    // 0x1C03C893 = 470010003. Each byte is widened before the shift, so a high bit in the last one
    // can't overflow an int.
    std::vector<uint8_t> r = bench.Flash(kSerialRecordAddress, 12);
    return uint32_t(r[8]) | (uint32_t(r[9]) << 8) | (uint32_t(r[10]) << 16) | (uint32_t(r[11]) << 24);
}

// Two zero bytes, then the six bytes of the address with the highest first.
std::vector<uint8_t> MacRecord(UnitBench& bench) { return bench.Flash(kMacRecordAddress, 8); }

// Wipes the tag and the number together, to the 0xFF of erased flash.
void EraseSerialRecord(UnitBench& bench) { bench.LoadFlash(kSerialRecordAddress, std::vector<uint8_t>(12, 0xFF)); }

// What the unit holds, as Serial Number and Ethernet MAC read it: neither writes the flash.
struct HeldCase {
    const char* name;
    TestFunction test;
    const char* identity;  // the scenario's identity section
    uint32_t runFlags;
    bool eraseSerialAfterStart;  // the serial record is blank, but the unit reported what it held
    const char* text;
    int32_t status;
    uint64_t serialNumber;  // in the context afterwards (Ethernet MAC leaves it)
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class RecordHeld : public ::testing::TestWithParam<HeldCase> {};

// The unit is opened first and its record erased after that, so it goes on reporting the serial it
// had at its start while the flash is blank. That is how a case gets a unit whose report and
// record disagree.
TEST_P(RecordHeld, IsReportedAndLeftAsItIs) {
    const HeldCase& c = GetParam();
    UnitBench bench(Scenario(c.identity));
    bench.Open();
    if (c.eraseSerialAfterStart) EraseSerialRecord(bench);
    bench.context.runFlags |= c.runFlags;
    // Drops the requests made while opening, so the write counts at the end cover the test alone.
    bench.ClearRequests();
    EXPECT_EQ(c.test(&bench.context), 0);
    EXPECT_EQ(bench.Text(), c.text);
    EXPECT_EQ(bench.context.status, c.status);
    EXPECT_EQ(bench.context.serialNumber, c.serialNumber);
    EXPECT_EQ(bench.WritesTo(61830), 0);
    EXPECT_EQ(bench.WritesTo(61820), 0);
}

// The serial cases lie around the default 470010000: one above it is serialized, a lower number is
// a failure, and a blank record reads as 0xFFFFFFFF = 4294967295. The "Power cycle" texts end in a
// 2 directly followed by the serial, so 1234 shows as 21234. The MAC cases use the neighbors of
// the default in the same way: 20.01 is assigned, 1F.FF is a failure, and so is an erased FF
// address.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordHeld,
    ::testing::Values(HeldCase{"SerialDefaultNoAssignment", SerialNumber, "{}", 0, false, "Default Serial: 470010000",
                               Warning, 470010000},
                      HeldCase{"SerialDefaultAssignmentWithoutServer", SerialNumber, "{}", AssignSerial, false,
                               "Must Report to Serialize", Failed, 470010000},
                      HeldCase{"Serialized", SerialNumber, R"({"serial_record": 470010005})", AssignSerial | UseServer,
                               false, "Serial Number: 470010005", Passed, 470010005},
                      HeldCase{"FirstSerialized", SerialNumber, R"({"serial_record": 470010001})", 0, false,
                               "Serial Number: 470010001", Passed, 470010001},
                      HeldCase{"BlankSerialRecordSerializedUnit", SerialNumber, R"({"serial_record": 470010005})",
                               AssignSerial, true, "Power cycle the M4 and try again. 2470010005", Failed, 470010005},
                      HeldCase{"BlankSerialRecord", SerialNumber, R"({"serial_record": null})", 0, false,
                               "Default Serial: 4294967295", Warning, 4294967295u},
                      HeldCase{"SerialBelowTheDefault", SerialNumber, R"({"serial_record": 1234})", AssignSerial, false,
                               "Power cycle the M4 and try again. 21234", Failed, 1234},
                      HeldCase{"MacAssigned", EthernetMac, R"({"mac_record": "90.2E.87.00.20.01"})",
                               AssignMac | UseServer, false, "MAC: 90.2E.87.00.20.01", Passed, 0},
                      HeldCase{"MacBelowTheDefault", EthernetMac, R"({"mac_record": "90.2E.87.00.1F.FF"})",
                               AssignMac | UseServer, false, "MAC system failure: 90.2E.87.00.1F.FF", Failed, 0},
                      HeldCase{"BlankMacRecord", EthernetMac, R"({"mac_record": null})", AssignMac | UseServer, false,
                               "MAC system failure: FF.FF.FF.FF.FF.FF", Failed, 0},
                      HeldCase{"MacDefaultNoAssignment", EthernetMac, "{}", UseServer, false,
                               "Default MAC: 90.2E.87.00.20.00", Warning, 0},
                      HeldCase{"MacDefaultAssignmentWithoutServer", EthernetMac, "{}", AssignMac, false,
                               "Must Report to Update MAC", Failed, 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The unit refuses the flash writes of a new record.
struct UnitFailureCase {
    // A case in which the server's answer is good and the unit is what fails.
    const char* name;
    TestFunction test;
    const char* reply;  // the server's answer to the assignment
    uint32_t assign;
    const char* text;
    uint64_t serialNumber;
};

void PrintTo(const UnitFailureCase& c, std::ostream* os) { *os << c.name; }

class RecordUnitFailure : public ::testing::TestWithParam<UnitFailureCase> {};

TEST_P(RecordUnitFailure, FailsTheTest) {
    const UnitFailureCase& c = GetParam();
    UnitBench bench;
    ScriptedServer server(c.reply);
    OpenAssigning(bench, server, c.assign);
    // Set after opening, and it affects flash writes alone, so the unit's present serial or MAC is
    // still read and the server still asked.
    bench.fault = support::FailFlashWrites;
    EXPECT_EQ(c.test(&bench.context), 0);
    EXPECT_EQ(bench.Text(), c.text);
    EXPECT_EQ(bench.context.status, Failed);
    // The context keeps the serial the unit reported, 470010000, and not the 470010003 that could
    // not be written.
    EXPECT_EQ(bench.context.serialNumber, c.serialNumber);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordUnitFailure,
                         ::testing::Values(UnitFailureCase{"SerialWriteRefused", SerialNumber, "200 0x1C03C893\r\n",
                                                           AssignSerial, "Failed to write SN (2304)", 470010000},
                                           UnitFailureCase{"MacWriteRefused", EthernetMac, "200 0x902E87002001\r\n",
                                                           AssignMac, "Write Failed: 90.2E.87.00.20.01", 0}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A record the server gives is written next to the other, which stays as it was; the unit
// reports the new one from its next start on.
struct AssignedCase {
    // Holds the expectations for three calls of one test: the assignment, a second call on the
    // still running unit, and a third after the restart.
    const char* name;
    TestFunction test;
    uint32_t assign;
    const char* reply;      // the server's
    const char* asked;      // what the station asked it
    const char* written;    // the result text
    uint64_t serialNumber;  // in the context afterwards
    const char* console;    // nullptr: not looked at
    uint32_t recordSerial;  // both records afterwards
    Bytes macRecord;
    bool assignAgain;  // the run before the restart still assigns
    const char* beforeRestart;
    int32_t statusBeforeRestart;
    const char* afterRestart;
};

void PrintTo(const AssignedCase& c, std::ostream* os) { *os << c.name; }

class RecordAssigned : public ::testing::TestWithParam<AssignedCase> {};

TEST_P(RecordAssigned, IsWrittenAndReportedAfterARestart) {
    const AssignedCase& c = GetParam();
    UnitBench bench;
    ScriptedServer server(c.reply);
    OpenAssigning(bench, server, c.assign);
    EXPECT_EQ(c.test(&bench.context), 0);
    EXPECT_EQ(bench.Text(), c.written);
    EXPECT_EQ(bench.context.status, Passed);
    EXPECT_EQ(bench.context.serialNumber, c.serialNumber);
    // Compared as a whole, so the station sent this one request and nothing besides it.
    EXPECT_EQ(server.Received(), c.asked);
    // Both records are checked in both cases: the one just written for its new value, the other
    // for its old one.
    EXPECT_EQ(RecordSerial(bench), c.recordSerial);
    EXPECT_EQ(bench.Flash(kSerialRecordAddress, 8), (Bytes{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0}));  // its tag
    EXPECT_EQ(MacRecord(bench), c.macRecord);
    if (c.console) { EXPECT_EQ(bench.Console().Output(), c.console); }

    // Until it starts again the unit still reports what it held.
    if (!c.assignAgain) bench.context.runFlags &= ~c.assign;
    // With AssignSerial still set, the unit reports the default while the flash already holds a
    // new serial. The test then asks for a power cycle in place of assigning again, which matters
    // as the server has just one reply ready. The MAC case drops its flag and gets the default
    // address with a warning.
    EXPECT_EQ(c.test(&bench.context), 0);
    EXPECT_EQ(bench.Text(), c.beforeRestart);
    EXPECT_EQ(bench.context.status, c.statusBeforeRestart);
    // The unit takes up its records when it starts, so the new value appears from here on.
    bench.Restart();
    EXPECT_EQ(c.test(&bench.context), 0);
    EXPECT_EQ(bench.Text(), c.afterRestart);
    EXPECT_EQ(bench.context.status, Passed);
}

// 0x1C03C893 is 470010003, three above the default. The serial case leaves the MAC record at
// 20.00, and the MAC case leaves the serial record at 470010000.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordAssigned,
    ::testing::Values(AssignedCase{"Serial", SerialNumber, AssignSerial, "200 0x1C03C893\r\n", "serial\r\n",
                                   "New Serial: 470010003", 470010003u, "SN DB: 1 2 3 4 9 10 11 12 14", 470010003u,
                                   Bytes{0, 0, 0x90, 0x2E, 0x87, 0x00, 0x20, 0x00}, true,
                                   "Power cycle the M4 and try again.", Failed, "Serial Number: 470010003"},
                      AssignedCase{"Mac", EthernetMac, AssignMac, "200 0x902E87002001\r\n", "mac\r\n",
                                   "MAC Written: 90.2E.87.00.20.01", 0, nullptr, 470010000u,
                                   Bytes{0, 0, 0x90, 0x2E, 0x87, 0x00, 0x20, 0x01}, false,
                                   "Default MAC: 90.2E.87.00.20.00", Warning, "MAC: 90.2E.87.00.20.01"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SerialNumber, ServerSerialsOutsideTheRangeAreRefused) {
    // Both ends of the accepted range: 0x1C03C891 = 470010001 is refused, 0x1C9C5F10 = 480010000
    // is the highest taken, and one more is refused. A refused number from the server is shown in
    // the text; without a number the unit's own serial appears there.
    struct Case {
        const char* reply;
        const char* text;
    } cases[] = {
        {"200 0x1C03C891\r\n", "SN System Failure: 470010001"},  // the first serialized number
        {"200 0x1C9C5F11\r\n", "SN System Failure: 480010001"},
        {"200 0x1C9C5F10\r\n", "New Serial: 480010000"},
        {"404\r\n", "SN System Failure: 470010000"},  // a refusal leaves the unit's own
        {"", "SN System Failure: 470010000"},         // the server closed the link
    };
    for (const Case& c : cases) {
        UnitBench bench;
        auto server = std::make_unique<ScriptedServer>(c.reply);
        // Shuts the reading side of the station's socket, so its read returns end of stream at
        // once. With nothing but an empty buffer it would wait for a reply that doesn't come.
        if (c.reply[0] == '\0') ::shutdown(server->link.socket, SHUT_RD);
        bench.Open();
        bench.context.runFlags |= AssignSerial | UseServer;
        bench.context.serverLink = &server->link;
        EXPECT_EQ(SerialNumber(&bench.context), 0);
        EXPECT_EQ(bench.Text(), c.text) << c.reply;
        // Taken from the expected text: a case that begins with "New" must pass and change the
        // record, the others must fail and leave the default in place.
        bool written = std::strncmp(c.text, "New", 3) == 0;
        EXPECT_EQ(bench.context.status, written ? Passed : Failed);
        EXPECT_EQ(RecordSerial(bench), written ? 480010000u : 470010000u);
    }
}

TEST(SerialNumber, TheStationsFixedSerialIsReused) {
    UnitBench bench;
    bench.Folder().Write("ZORedoD4.cfg",
                         "SSID:a\nPASS:b\nWireless_IP:c\nWireless_SubNet:d\nWireless_Gateway:e\n"
                         "Wireless_DHCP:0\nEthernet_IP:10.0.0.2\nEthernet_DHCP:1\n");
    // The serial is written in hex without a prefix: 1C03C893 is 470010003.
    bench.Folder().Write("ZORedoD4_SN.cfg",
                         "Serial:1C03C893\nMAC_L:87002001\nMAC_H:902E\nAuthCode_L:1\nAuthCode_H:2\n");
    bench.Open();
    // Has to run before SerialNumber, as it loads the fixed serial from the folder. Without it
    // there would be neither a fixed serial nor a server link to take one from.
    ASSERT_EQ(ReadConfigFile(&bench.context), 0);
    bench.context.runFlags |= AssignSerial | UseServer;  // no server link: it is not asked
    EXPECT_EQ(SerialNumber(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Reused Serial: 470010003");
    EXPECT_EQ(RecordSerial(bench), 470010003u);
}

TEST(MacText, SixBytesWithoutATrailingDot) {
    char text[24];
    // The address is the low 48 bits, printed from the highest byte down: 17 characters and the
    // terminator. The second value shows that leading zero bytes are printed in full.
    FormatMac(0x902E87002000ull, text, sizeof text);
    EXPECT_STREQ(text, "90.2E.87.00.20.00");
    FormatMac(0x0000000000FFull, text, sizeof text);
    EXPECT_STREQ(text, "00.00.00.00.00.FF");
}

TEST(EthernetMac, AServerRefusalOrTheStationsMac) {
    {
        UnitBench bench;
        // A reply other than 200: the test fails with a text of its own, and the record keeps the
        // default address.
        ScriptedServer server("500\r\n");
        OpenAssigning(bench, server, AssignMac);
        EXPECT_EQ(EthernetMac(&bench.context), 0);
        EXPECT_EQ(bench.Text(), "Failed to get MAC from ZEVI");
        EXPECT_EQ(bench.context.status, Failed);
        EXPECT_EQ(MacRecord(bench), (std::vector<uint8_t>{0, 0, 0x90, 0x2E, 0x87, 0x00, 0x20, 0x00}));
    }
    {
        UnitBench bench;
        bench.Open();
        // Sets the station's override directly, without configuration files. The address is put
        // together from 16 high and 32 low bits: 902E and 87004455 give 90.2E.87.00.44.55. No
        // server link is set here, so the address can't come from a server.
        ConfigOverride.active = 1;
        ConfigOverride.macHigh = 0x902E;
        ConfigOverride.macLow = 0x87004455;
        bench.context.runFlags |= AssignMac | UseServer;
        EXPECT_EQ(EthernetMac(&bench.context), 0);
        EXPECT_EQ(bench.Text(), "MAC Written: 90.2E.87.00.44.55");
        EXPECT_EQ(MacRecord(bench), (std::vector<uint8_t>{0, 0, 0x90, 0x2E, 0x87, 0x00, 0x44, 0x55}));
    }
}

TEST(EthernetMac, UnassignableNewAddressesAreNotWritten) {
    // The server answers 200 in these cases, but the value is no usable address: a missing one
    // counts as 0, the second equals the default the unit already has, and the third is the
    // pattern of a blank record. The text shows the refused address.
    struct Case {
        const char* reply;
        const char* text;
    } cases[] = {
        {"200\r\n", "MAC system failure: 00.00.00.00.00.00"},  // no value in the reply
        {"200 0x902E87002000\r\n", "MAC system failure: 90.2E.87.00.20.00"},
        {"200 0xFFFFFFFFFFFF\r\n", "MAC system failure: FF.FF.FF.FF.FF.FF"},
    };
    for (const Case& c : cases) {
        UnitBench bench;
        ScriptedServer server(c.reply);
        OpenAssigning(bench, server, AssignMac);
        // Opening the unit is left out of the count, so the two zero counts below speak for
        // EthernetMac alone.
        bench.ClearRequests();
        EXPECT_EQ(EthernetMac(&bench.context), 0);
        EXPECT_EQ(bench.Text(), c.text) << c.reply;
        EXPECT_EQ(bench.context.status, Failed);
        EXPECT_EQ(bench.WritesTo(61830), 0);
        EXPECT_EQ(bench.WritesTo(61820), 0);
    }
}

}  // namespace
