// Opening the unit and checking what it runs, against the emulated M4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cvm/cvm.h"
#include "src/m4tests/config_files.h"
#include "src/m4tests/versions_open.h"
#include "test/support/unit_bench.h"

namespace {

using support::UnitBench;

// The library version is asked of the library itself, so only the module's 1.27 has to be changed
// here by hand. The check runs without the unit being opened first.
TEST(VersionsOpen, ModuleAndLibraryVersions) {
    UnitBench bench;
    double library = 0;
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &library);
    char expected[64];
    std::snprintf(expected, sizeof expected, "ZOredoD4 1.27, CVM %0.04f", library);
    EXPECT_EQ(ZOredoD4Version(&bench.context), 0);
    EXPECT_EQ(bench.Text(), expected);
    EXPECT_EQ(bench.context.status, Passed);
}

// The edition decides the text and isPro, while option1 shows up only in hasOption1; the four rows
// cover each combination.
TEST(VersionsOpen, EditionsAndOptions) {
    struct Case {
        const char* scenario;
        const char* text;
        uint8_t isPro;
        uint8_t hasOption1;
    } cases[] = {
        {R"({"pro": false})", "Corvane M4 Found", 0, 0},
        {R"({"pro": true})", "Corvane M4-Pro Found", 1, 0},
        {R"({"identity": {"option1": true}})", "Corvane M4 Found", 0, 1},
        {R"({"pro": true, "identity": {"option1": true}})", "Corvane M4-Pro Found", 1, 1},
    };
    for (const Case& c : cases) {
        UnitBench bench(c.scenario);
        // Set beforehand so that the 0 expected below proves that opening clears this global
        // override.
        ConfigOverride.active = 1;
        bench.Open();
        EXPECT_EQ(bench.Text(), c.text) << c.scenario;
        EXPECT_EQ(bench.context.status, Passed);
        EXPECT_EQ(bench.context.isPro, c.isPro) << c.scenario;
        EXPECT_EQ(bench.context.hasOption1, c.hasOption1) << c.scenario;
        EXPECT_EQ(bench.context.devices[1], bench.context.devices[0]);
        EXPECT_EQ(ConfigOverride.active, 0);
    }
}

// The writes of the feedback requests, in order, as (address, first data word).
std::vector<std::pair<uint16_t, uint32_t>> Writes(const UnitBench& bench) {
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (const auto& frame : bench.Requests()) {
        for (const auto& op : support::FeedbackOps(frame)) {
            // Reads carry nothing to compare, so only writes enter the list.
            if (!op.write) continue;
            // Register data is big-endian. One register holding 00 01 gives 1; two registers
            // holding 12 34 56 78 give 0x1234 first, then 0x12345678. Data past the second
            // register is ignored.
            uint32_t value = (uint32_t(op.data[0]) << 8) | op.data[1];
            if (op.count >= 2) value = (value << 16) | (uint32_t(op.data[2]) << 8) | op.data[3];
            writes.emplace_back(op.address, value);
        }
    }
    return writes;
}

// The whole list is compared, so an extra, missing or reordered write fails the test. Attaching
// the jig adds one write, 30014, at the end.
TEST(VersionsOpen, OpenPreparesTheUnitAndWaitsFiveSeconds) {
    using W = std::vector<std::pair<uint16_t, uint32_t>>;
    {
        UnitBench bench;
        bench.Open(ShortSet);
        EXPECT_GE(bench.Clock().Slept(), 5.0);
        EXPECT_EQ(Writes(bench), (W{{4990, 0}, {48005, 1}, {48003, 1}, {48004, 0}, {43990, 1}}));
    }
    {
        UnitBench bench;
        bench.Open(ShortSet | JigAttached);
        EXPECT_EQ(Writes(bench), (W{{4990, 0}, {48005, 1}, {48003, 1}, {48004, 0}, {43990, 1}, {30014, 0}}));
    }
}

// Slept() gives only the total wait, so this test also pins its place: 48004 is written within the
// first second and 43990 not before five seconds have passed.
TEST(VersionsOpen, TheWaitComesBeforeTheLastWrite) {
    UnitBench bench;
    double opened = bench.Clock().Now();
    // -1 marks a write that was not seen; it fails the lower bounds below, so a skipped write
    // cannot pass unnoticed.
    double before = -1;  // when 48004 was written
    double after = -1;   // when 43990 was
    // The fault hook serves here as a probe: it notes the time of the two writes and returns 0,
    // which injects no error.
    bench.fault = [&](const std::vector<uint8_t>& frame) -> uint16_t {
        for (const auto& op : support::FeedbackOps(frame)) {
            if (op.write && op.address == 48004) before = bench.Clock().Now() - opened;
            if (op.write && op.address == 43990) after = bench.Clock().Now() - opened;
        }
        return 0;
    };
    bench.Open(ShortSet);
    EXPECT_GE(before, 0.0);
    EXPECT_LT(before, 1.0);
    EXPECT_GE(after, 5.0);
}

TEST(VersionsOpen, NoUnitAttached) {
    UnitBench bench;
    bench.Unplug();
    // Stale values from an earlier unit; the zeros expected below show that a failed open resets
    // them.
    bench.context.devices[0] = 77;
    bench.context.isPro = 1;
    bench.context.hasOption1 = 1;
    EXPECT_EQ(OpenCorvane(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "No Corvanes found (" + std::to_string(CVM_ERR_DEVICE_NOT_FOUND) + ")");
    EXPECT_EQ(bench.context.devices[0], 0);
    EXPECT_EQ(bench.context.isPro, 0);
    EXPECT_EQ(bench.context.hasOption1, 0);
}

TEST(VersionsOpen, IdentificationReadFails) {
    UnitBench bench;
    // Only a read of 60000 gets the error. Other requests go through, so the unit is found and the
    // failure comes while it is being identified.
    bench.fault = [](const std::vector<uint8_t>& frame) -> uint16_t {
        for (const auto& op : support::FeedbackOps(frame)) {
            if (!op.write && op.address == 60000) return CVM_ERR_DEVICE_BUSY;
        }
        return 0;
    };
    bench.context.runFlags = ShortSet;
    EXPECT_EQ(OpenCorvane(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (2304)");
}

// One unit identity with the flash state before the test. The status and the returned code are
// separate outcomes: a Warning or a Failed row can still return 0.
struct FirmwareCase {
    const char* name;
    const char* identity;  // the scenario's identity section
    uint32_t runFlags;
    bool sectorNotBlank;  // the scratch sector holds data before the test
    bool doesNotErase;
    const char* text;
    int32_t status;
    int32_t code;
};

// Firmware must match 1.0215 exactly, so the newer 1.0216 is flagged too: a Warning normally,
// Failed in a calibration run. An old bootloader is judged the same way, but chip 74 is exempt.
// Chip 0 has its flash tested: it is reported as 200 when the erase works and stays 0 with code
// -9999 when it does not. An unknown chip ends the check before the versions are reported.
const FirmwareCase kFirmwareCases[] = {
    {"current", R"({"flash_chip": 74})", 0, false, false, "FW 1.0215, BS 0.9500, FC 74", Passed, 0},
    {"newer firmware", R"({"firmware": 1.0216, "flash_chip": 74})", 0, false, false,
     "FW 1.0216, BS 0.9500, FC 74, FW 1.0215 Required", Warning, 0},
    {"newer firmware, calibration run", R"({"firmware": 1.0216, "flash_chip": 74})", CalibrationRun, false, false,
     "FW 1.0216, BS 0.9500, FC 74, FW 1.0215 Required", Failed, 0},
    {"old bootloader, exempt chip", R"({"bootloader": 0.9499, "flash_chip": 74})", CalibrationRun, false, false,
     "FW 1.0215, BS 0.9499, FC 74", Passed, 0},
    {"old bootloader, tested chip", R"({"bootloader": 0.9499, "flash_chip": 0})", 0, true, false,
     "FW 1.0215, BS 0.9499, FC 200, BS 0.9500 Required", Warning, 0},
    {"old bootloader, calibration run", R"({"bootloader": 0.9499, "flash_chip": 0})", CalibrationRun, false, false,
     "FW 1.0215, BS 0.9499, FC 200, BS 0.9500 Required", Failed, 0},
    {"flash that does not erase", R"({"flash_chip": 0})", 0, true, true, "FW 1.0215, BS 0.9500, FC 0", Passed, -9999},
    {"unknown chip", R"({"firmware": 1.0216, "flash_chip": 74, "flash_flags": 64})", 0, false, false,
     "Unknown flash chip: 74", Failed, 0},
};

TEST(VersionsOpen, FirmwareVersionCases) {
    for (const FirmwareCase& c : kFirmwareCases) {
        // Either ending closes the outer object, so the scenario stays valid JSON with or without
        // the faults section.
        std::string scenario = std::string(R"({"identity": )") + c.identity +
                               (c.doesNotErase ? R"(, "faults": {"flash_does_not_erase": true}})" : "}");
        UnitBench bench(scenario);
        // Programming flash can only turn ones into zeros, so a pattern written over zeros reads
        // back correctly only if the erase really happened.
        if (c.sectorNotBlank) bench.LoadFlash(kFlashScratchAddress, std::vector<uint8_t>(32, 0x00));
        bench.Open();
        // Added after Open, so the extra flags affect the firmware check and not the opening.
        bench.context.runFlags |= c.runFlags;
        EXPECT_EQ(FirmwareVersion(&bench.context), c.code) << c.name;
        EXPECT_EQ(bench.Text(), c.text) << c.name;
        EXPECT_EQ(bench.context.status, c.status) << c.name;
        // The expected version hangs on the row's name: names beginning with "o" are the 0.9499
        // rows. A new row must keep to this. The version is stored even when the chip is unknown.
        EXPECT_NEAR(bench.context.bootloaderVersion, c.name[0] == 'o' ? 0.9499 : 0.95, 1e-6) << c.name;
    }
}

// Starting from 64 zero bytes, the first 32 must become 0 to 31 and the rest 0xFF, the value of
// erased flash.
TEST(VersionsOpen, FlashTestLeavesThePatternInTheScratchSector) {
    UnitBench bench(R"({"identity": {"flash_chip": 0}})");
    bench.LoadFlash(kFlashScratchAddress, std::vector<uint8_t>(64, 0x00));
    bench.Open();
    EXPECT_EQ(FirmwareVersion(&bench.context), 0);
    std::vector<uint8_t> sector = bench.Flash(kFlashScratchAddress, 64);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(sector[i], i);
    for (int i = 32; i < 64; ++i) EXPECT_EQ(sector[i], 0xFF);  // the erase took the whole page
}

// The flags are printed in hexadecimal: 65 appears as 41.
TEST(VersionsOpen, UnknownChipIsShownOnTheConsole) {
    UnitBench bench(R"({"identity": {"flash_chip": 9, "flash_flags": 65}})");
    bench.Open();
    FirmwareVersion(&bench.context);
    EXPECT_NE(bench.Console().Output().find("Flash ID: 9, Flash flags: 41"), std::string::npos);
}

// Chip 0 is used because its flash gets tested, which needs the key. The failure text must name
// the missing setting.
TEST(VersionsOpen, FlashTestWithoutItsKeyFails) {
    UnitBench bench(R"({"identity": {"flash_chip": 0}})", support::StationToml().Remove("flash_keys.web_pages"));
    bench.Open();
    EXPECT_EQ(FirmwareVersion(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_NE(bench.Text().find("flash_keys.web_pages"), std::string::npos);
    EXPECT_EQ(bench.Text().find("57EB"), std::string::npos);
}

TEST(VersionsOpen, HardwareVersionLeavesTheStatus) {
    UnitBench bench(R"({"identity": {"hardware": 1.35}})");
    bench.Open();
    // 77 is a marker no check is expected to set. It is written after Open, which leaves its own
    // status behind.
    bench.context.status = 77;
    EXPECT_EQ(HardwareVersion(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "HW 1.35");
    EXPECT_EQ(bench.context.status, 77);
}

// Builds a page with the CVFX mark at offset 0 and the version's float bits at offset 8, high byte
// first: 0.7f is 0x3F333333 and is stored as 3F 33 33 33. The remaining bytes are zero.
std::vector<uint8_t> InfoPage(uint32_t versionBits) {
    std::vector<uint8_t> page(128, 0);
    std::memcpy(page.data(), "CVFX", 4);
    page[8] = uint8_t(versionBits >> 24);
    page[9] = uint8_t(versionBits >> 16);
    page[10] = uint8_t(versionBits >> 8);
    page[11] = uint8_t(versionBits);
    return page;
}

// memcpy takes the float's bits without breaking the aliasing rules, as a pointer cast would.
uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Unlike the firmware version this is a minimum: 0.7 passes as well as 0.6606. A good version
// leaves the status at its marker of 77, and only a bad one sets Failed. 0x7F800000 is infinity,
// which is reported as 0.0000.
TEST(VersionsOpen, RecoveryVersionCases) {
    struct Case {
        uint32_t bits;
        bool blank;
        const char* text;
        int32_t status;
    } cases[] = {
        {Bits(0.6606f), false, "0.6606", 77},
        {Bits(0.7f), false, "0.7000", 77},
        {Bits(0.6605f), false, "0.6605, 0.6606 Required", Failed},
        {0, true, "0.0000, 0.6606 Required", Failed},  // an erased info page holds no version
        {0x7F800000, false, "0.0000, 0.6606 Required", Failed},
    };
    for (const Case& c : cases) {
        UnitBench bench;
        if (!c.blank) bench.LoadFlash(kRecoveryInfoAddress, InfoPage(c.bits));
        bench.Open();
        bench.context.status = 77;
        EXPECT_EQ(RecoveryVersion(&bench.context), 0);
        EXPECT_EQ(bench.Text(), c.text);
        EXPECT_EQ(bench.context.status, c.status) << c.text;
    }
}

}  // namespace
