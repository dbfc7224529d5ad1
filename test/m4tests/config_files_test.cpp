// Reading the station's configuration files: keys, numbers, the serial override, bad files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "src/m4tests/config_files.h"
#include "test/support/temp_folder.h"

namespace {

// Eight lines, hence the 8 in "Entries Found: 8". The tests lean on its exact content: SSID stands
// first because ConfigTable[0] is checked for it, PASS:secret is searched for and cut out, and the
// last line needs its line end because an unfinished last line is not read.
const char* kNetwork =
    "SSID:bench\n"
    "PASS:secret\n"
    "Wireless_IP:192.168.1.20\n"
    "Wireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:192.168.1.1\n"
    "Wireless_DHCP:0\n"
    "Ethernet_IP:192.168.1.10\n"
    "Ethernet_DHCP:1\n";

// ConfigTable and ConfigOverride are globals that outlive a test, so the fixture clears them each
// time. Otherwise a lookup could succeed on entries left by the test before.
class ConfigFiles : public ::testing::Test {
protected:
    // The folder is entered first, since the configuration files are found by bare name in the
    // working folder.
    void SetUp() override {
        dir_.Enter();
        std::memset(ConfigTable, 0, sizeof ConfigTable);
        std::memset(&ConfigOverride, 0, sizeof ConfigOverride);
        context_ = TestContext{};
    }
    // The return value and the status are separate verdicts: 1 stops the run, while 0 lets it go
    // on even when the status is Failed.
    int32_t Run() { return ReadConfigFile(&context_); }
    std::string Text() const { return context_.resultText; }

    support::TempFolder dir_{"config-files"};
    TestContext context_{};
};

TEST_F(ConfigFiles, CompleteFileIsFoundAndNumbersAreRead) {
    dir_.Write("ZORedoD4.cfg", kNetwork);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(context_.status, Passed);
    // The second number is the override's serial in hexadecimal, 0 here because there is no serial
    // file.
    EXPECT_EQ(Text(), "Entries Found: 8, 0");
    double value = -1;
    ASSERT_EQ(ConfigLookup("Ethernet_IP", &value), 0);
    // The first byte is the highest: 192 * 16777216 + 168 * 65536 + 1 * 256 + 10 = 3232235786.
    EXPECT_EQ(value, 3232235786.0);
    ASSERT_EQ(ConfigLookup("Ethernet_DHCP", &value), 0);
    EXPECT_EQ(value, 1.0);
    EXPECT_EQ(ConfigLookup("ethernet_dhcp", &value), 1);     // case matters
    EXPECT_EQ(std::string(ConfigTable[0].text), "bench\n");  // line end kept
}

TEST(ConfigNumber, Readings) {
    struct Case {
        const char* text;
        double number;
    } cases[] = {
        {"192.168.1.10\n", 3232235786.0},
        {"10.0.0.2\r\n", 167772162.0},
        {"1\n", 1.0},
        {"0x10\n", 0.0},
        {"0X10\n", 16.0},  // only a lower-case x marks hexadecimal; the decimal reading takes 0X10
        {"1.5\n", 1.5},
        {"1.2.3\n", 1.2},      // two dots: decimal reading
        {"1.2.3.4.5\n", 1.2},  // four dots: decimal reading
        {"a.b.c.d\n", 0.0},
        {"\n", 0.0},
        {"", 0.0},
    };
    for (const Case& c : cases) { EXPECT_EQ(ConfigNumber(c.text), c.number) << c.text; }
}

// Only one missing key is named. The empty file lacks all of them and the message names SSID.
TEST_F(ConfigFiles, MissingOrBadKeysStopTheRun) {
    struct Case {
        const char* file;
        const char* text;
    } cases[] = {
        // a blank before the colon is part of the key
        {"SSID:a\nPASS:b\nWireless_IP:c\nWireless_SubNet:d\nWireless_Gateway:e\nWireless_DHCP:0\n"
         "Ethernet_IP :10.0.0.2\nEthernet_DHCP:1\n",
         "Config field Ethernet_IP not found."},
        // the last line has no line end and is not read
        {"SSID:a\nPASS:b\nWireless_IP:c\nWireless_SubNet:d\nWireless_Gateway:e\nWireless_DHCP:0\n"
         "Ethernet_IP:10.0.0.2\nEthernet_DHCP:1",
         "Config field Ethernet_DHCP not found."},
        {"", "Config field SSID not found."},
        {"SSID\nPASS:b\n", "Config field SSID not found."},  // no colon: the whole line is the key
    };
    for (const Case& c : cases) {
        dir_.Write("ZORedoD4.cfg", c.file);
        // Cleared so that a Failed seen below comes from this read and not from the row before.
        context_.status = 0;
        EXPECT_EQ(Run(), 1) << c.file;
        EXPECT_EQ(context_.status, Failed);
        EXPECT_EQ(Text(), c.text);
    }
}

// Unlike a missing key, a missing file returns 0; the failure shows only in the status and the
// text.
TEST_F(ConfigFiles, MissingFileFailsButLetsTheRunGoOn) {
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(context_.status, Failed);
    EXPECT_EQ(Text(), "Could not read ConfigFile");
    double value = 0;
    EXPECT_EQ(ConfigLookup("SSID", &value), 1);
}

// The first read fills nine entries and the second only eight, so Extra's old slot is not
// overwritten by a new line. The lookup must miss it all the same, and a read that finds no file
// must leave nothing to look up either.
TEST_F(ConfigFiles, OnlyTheLatestReadIsFound) {
    dir_.Write("ZORedoD4.cfg", std::string(kNetwork) + "Extra:5\n");
    ASSERT_EQ(Run(), 0);
    double value = 0;
    ASSERT_EQ(ConfigLookup("Extra", &value), 0);
    EXPECT_EQ(value, 5.0);
    dir_.Write("ZORedoD4.cfg", kNetwork);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(ConfigLookup("Extra", &value), 1);
    std::filesystem::remove("ZORedoD4.cfg");
    Run();
    EXPECT_EQ(ConfigLookup("SSID", &value), 1);
}

// The lines stand in a different order than in the other serial files, which shows that the key
// and not the position picks the field. Values are hexadecimal without a prefix: 902E becomes
// 0x902E.
TEST_F(ConfigFiles, SerialFileOfFiveLinesSetsTheOverride) {
    dir_.Write("ZORedoD4.cfg", kNetwork);
    dir_.Write("ZORedoD4_SN.cfg", "AuthCode_L:1234\nMAC_H:902E\nSerial:1C03C892\nMAC_L:87004455\nAuthCode_H:99\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Text(), "Entries Found: 8, 1C03C892");
    EXPECT_EQ(ConfigOverride.active, 1);
    EXPECT_EQ(ConfigOverride.configSerial, 0x1C03C892u);
    EXPECT_EQ(ConfigOverride.macHigh, 0x902Eu);
    EXPECT_EQ(ConfigOverride.macLow, 0x87004455u);
}

TEST_F(ConfigFiles, SerialFileLineCounts) {
    dir_.Write("ZORedoD4.cfg", kNetwork);
    // four lines: no override, and the serial shown is the cleared one
    ConfigOverride.configSerial = 77;
    // The 77 set above would print as 4D if the read kept it, so the 0 in the text proves that the
    // serial is cleared even when no override is set.
    dir_.Write("ZORedoD4_SN.cfg", "Serial:1C03C892\nMAC_L:1\nMAC_H:2\nAuthCode_L:3\n");
    Run();
    EXPECT_EQ(ConfigOverride.active, 0);
    EXPECT_EQ(ConfigOverride.configSerial, 0u);
    EXPECT_EQ(Text(), "Entries Found: 8, 0");
    // six lines: the first five count, the sixth is not read
    dir_.Write("ZORedoD4_SN.cfg", "Serial:1C03C892\nMAC_L:1\nMAC_H:2\nAuthCode_L:3\nAuthCode_H:4\nSerial:1C03C899\n");
    Run();
    EXPECT_EQ(ConfigOverride.active, 1);
    EXPECT_EQ(ConfigOverride.configSerial, 0x1C03C892u);
    // five lines but the last without a line end: only four read
    ConfigOverride.active = 0;
    // The flag is cleared by hand because the six-line file left it at 1. What is checked is that
    // four complete lines do not set it.
    dir_.Write("ZORedoD4_SN.cfg", "Serial:1C03C893\nMAC_L:1\nMAC_H:2\nAuthCode_L:3\nAuthCode_H:4");
    Run();
    EXPECT_EQ(ConfigOverride.active, 0);
    EXPECT_EQ(Text(), "Entries Found: 8, 0");
}

// The number of complete lines switches the override on, not their content: five lines with
// unreadable values still make it active, with zeros in the serial and both MAC halves.
TEST_F(ConfigFiles, MalformedHexInTheSerialFileReadsAsZero) {
    dir_.Write("ZORedoD4.cfg", kNetwork);
    dir_.Write("ZORedoD4_SN.cfg", "Serial:zz12\nMAC_L:-\nMAC_H:\nAuthCode_L:\x01\x02\nAuthCode_H:4\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ConfigOverride.active, 1);
    EXPECT_EQ(ConfigOverride.configSerial, 0u);
    EXPECT_EQ(ConfigOverride.macLow, 0u);
    EXPECT_EQ(ConfigOverride.macHigh, 0u);
    EXPECT_EQ(Text(), "Entries Found: 8, 0");
}

TEST_F(ConfigFiles, LongLinesAreReadInPiecesOf127) {
    // the second piece of the long line is a line of its own and supplies PASS
    std::string file = "SSID:" + std::string(122, 'a') + "PASS:hidden\n" + kNetwork + "";
    // With the real PASS line gone, only the second piece of the long line can supply the key.
    // erase throws if kNetwork no longer holds this exact text, because find then returns npos.
    file.erase(file.find("PASS:secret\n"), std::strlen("PASS:secret\n"));
    dir_.Write("ZORedoD4.cfg", file);
    EXPECT_EQ(Run(), 0);
    // Two pieces of the long line plus the seven lines left of kNetwork, whose own SSID line
    // counts again.
    EXPECT_EQ(Text(), "Entries Found: 9, 0");
    // Key 4, colon 1 and text 122 make the full piece of 127; this entry has no line end in its
    // text.
    EXPECT_EQ(std::strlen(ConfigTable[0].key) + 1 + std::strlen(ConfigTable[0].text), 127u);
    EXPECT_EQ(std::string(ConfigTable[1].key), "PASS");
    EXPECT_EQ(std::string(ConfigTable[1].text), "hidden\n");
}

TEST_F(ConfigFiles, OnlyThirtyTwoOfTenThousandLinesAreRead) {
    std::string filler;
    for (int i = 0; i < 10000; ++i) filler += "Filler" + std::to_string(i) + ":1\n";
    dir_.Write("ZORedoD4.cfg", std::string(kNetwork) + filler);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Text(), "Entries Found: 32, 0");
    double value = 0;
    // Eight settings leave 32 - 8 = 24 entries for the filler, Filler0 to Filler23.
    EXPECT_EQ(ConfigLookup("Filler23", &value), 0);
    EXPECT_EQ(ConfigLookup("Filler24", &value), 1);
    // required keys behind the limit are not found
    dir_.Write("ZORedoD4.cfg", filler + kNetwork);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Text(), "Config field SSID not found.");
}

TEST_F(ConfigFiles, BinaryGarbageIsReadWithoutHarm) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string garbage;
    for (int i = 0; i < 4000; ++i) garbage += static_cast<char>(random() & 0xFF);
    dir_.Write("ZORedoD4.cfg", garbage);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(context_.status, Failed);
    EXPECT_EQ(Text(), "Config field SSID not found.");
    // A length below the array size shows that each key and text is terminated inside its own
    // array.
    for (const ConfigEntry& entry : ConfigTable) {
        EXPECT_LT(std::strlen(entry.key), sizeof entry.key);
        EXPECT_LT(std::strlen(entry.text), sizeof entry.text);
    }
    // a garbage line with zero bytes ahead of the settings costs one entry, nothing else
    dir_.Write("ZORedoD4.cfg", std::string("\0\0:\xff\xfe\x01\n", 7) + kNetwork);
    EXPECT_EQ(Run(), 0);
    // One garbage entry plus the eight settings. The explicit length 7 above is needed because a
    // string built from the bare literal would end at its first zero byte.
    EXPECT_EQ(Text(), "Entries Found: 9, 0");
    dir_.Write("ZORedoD4_SN.cfg", garbage);
    Run();
    // Garbage in the serial file does not fail the read; whether it sets an override is left open
    // here.
    EXPECT_EQ(context_.status, Passed);
}

}  // namespace
