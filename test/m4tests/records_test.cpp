// The manufacturing record and the calibration log in the unit's flash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cvm/cvm.h"
#include "src/calibration/cal_table.h"
#include "src/m4tests/records.h"
#include "test/support/unit_bench.h"

namespace {

using support::UnitBench;

// Builds the part that both kinds of record share, with the values Prepare puts into the context.
// The title brings its own line end. The library version is asked for at run time, so the expected
// text follows whatever library the test is linked with.
std::string Head(const char* title, const char* time) {
    double library = 0;
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &library);
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s  Time of test (UTC): %s\n  CVM Version: %0.04f\r\n  ZORedoD4 Version: 1.2700\r\n"
                  "  Jig type: 6\r\n  Jig code: 4321\r\n  Firmware Version: 1.0215\r\n  Bootstrap Version: 0.9500\r\n",
                  title, time, library);
    return text;
}

// A calibration run's context: versions and jig as the earlier tests left them.
void Prepare(UnitBench& bench) {
    // Open comes first and the fields are set after it, so they hold whatever opening does to the
    // context.
    bench.Open(FullSet | JigAttached | CalibrationRun);
    bench.context.firmwareVersion = 1.0215f;
    bench.context.bootloaderVersion = 0.95f;
    bench.context.jigType = 6;
    bench.context.jigCode = 4321;
}

// Built from the byte range, not from a C string, so zero bytes inside the area are kept and can
// be checked.
std::string AreaText(UnitBench& bench, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes = bench.Flash(address, length);
    return std::string(bytes.begin(), bytes.end());
}

// A rule for bench.fault: a non-zero return fails the request with that code, 0 lets it through.
// It fails a frame that sets the read pointer (61810) inside [begin, end) and also reads the data
// register (61812). Frames that touch one of the two are let through, so reads elsewhere in the
// flash keep working.
uint16_t FailFlashReadsOf(const std::vector<uint8_t>& frame, uint32_t begin, uint32_t end) {
    uint32_t pointer = 0;
    if (!support::WrittenU32(frame, 61810, &pointer) || pointer < begin || pointer >= end) return 0;
    for (const auto& op : support::FeedbackOps(frame)) {
        if (!op.write && op.address == 61812) return 2304;
    }
    return 0;
}

TEST(ManufacturingInfo, WrittenOnceInTheUnitsLife) {
    UnitBench bench;
    Prepare(bench);
    EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Data written");
    EXPECT_EQ(bench.context.status, Passed);
    std::string expected = Head("M4 Manufacturing Info:\r\n", "Fri Jan  1 00:00:05 2027");
    std::string area = AreaText(bench, kManufacturingAddress, kManufacturingSize);
    EXPECT_EQ(area.substr(0, expected.size()), expected);
    EXPECT_EQ(area.find_first_not_of('\0', expected.size()), std::string::npos);  // zero-padded
    EXPECT_NE(bench.Console().Output().find(expected), std::string::npos);

    // An hour later a new record would carry another time, so an unwanted second write would show
    // up in the comparison of the areas below.
    bench.Clock().Advance(3600);
    // Forgets the requests of the first save, so that the count of writes below covers the second
    // call alone.
    bench.ClearRequests();
    EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Already written");
    EXPECT_EQ(bench.context.status, Passed);
    EXPECT_EQ(AreaText(bench, kManufacturingAddress, kManufacturingSize), area);
    EXPECT_EQ(bench.WritesTo(61830), 0);
}

TEST(ManufacturingInfo, OnlyTheFirstFourteenCharactersCount) {
    // "M4 Manufacturi" is exactly 14 characters long and counts as an existing record; with 13
    // characters the area is taken as free and written. What follows the 14th character is not
    // looked at. Case matters, as the last entry shows.
    struct Case {
        const char* start;
        bool kept;
    } cases[] = {
        {"M4 Manufacturi", true},
        {"M4 Manufacturing Info: from another station", true},
        {"M4 Manufactur", false},
        {"M4 Calibration Info:\r\n", false},
        {"m4 manufacturing info:\r\n", false},
    };
    for (const Case& c : cases) {
        UnitBench bench;
        // Copied without the terminating zero: the flash gets just these characters.
        std::vector<uint8_t> old(c.start, c.start + std::strlen(c.start));
        bench.LoadFlash(kManufacturingAddress, old);
        Prepare(bench);
        EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
        EXPECT_EQ(bench.Text(), c.kept ? "Already written" : "Data written") << c.start;
        std::string area = AreaText(bench, kManufacturingAddress, kManufacturingSize);
        // None of the old contents has this phrase and a new record does, so its absence has to
        // agree with kept.
        EXPECT_EQ(area.find("Time of test") == std::string::npos, c.kept) << c.start;
        if (c.kept) { EXPECT_EQ(area.compare(0, old.size(), c.start), 0) << c.start; }
    }
}

TEST(ManufacturingInfo, AnUnreadAreaIsNotWritten) {
    UnitBench bench;
    // "XYZ" is no manufacturing record, so after a successful read the area would be written. The
    // failing read is thus the one thing that holds the write back.
    bench.LoadFlash(kManufacturingAddress, {'X', 'Y', 'Z'});
    Prepare(bench);
    bench.ClearRequests();
    // Installed after Prepare, so opening the unit is not disturbed.
    bench.fault = [](const std::vector<uint8_t>& frame) {
        return FailFlashReadsOf(frame, kManufacturingAddress, kManufacturingAddress + kManufacturingSize);
    };
    // Returns 0 in spite of the communication error; status and text carry the failure, and a run
    // would go on to the next test.
    EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (2304)");
    EXPECT_EQ(bench.WritesTo(61820), 0);
    EXPECT_EQ(bench.WritesTo(61830), 0);
    EXPECT_EQ(AreaText(bench, kManufacturingAddress, 3), "XYZ");
}

TEST(ManufacturingInfo, WriteFailure) {
    UnitBench bench;
    Prepare(bench);
    // Reads still succeed here, so the test finds no record, tries to write one and fails at that
    // point.
    bench.fault = support::FailFlashWrites;
    EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Write Failed");
    EXPECT_EQ(bench.context.status, Failed);
}

TEST(ManufacturingInfo, WithoutItsKeySetting) {
    // The station settings lack the flash key for this area. The test is expected to fail with a
    // text that names the setting.
    UnitBench bench("{}", support::StationToml().Remove("flash_keys.manufacturing"));
    Prepare(bench);
    EXPECT_EQ(SaveManufacturingInfo(&bench.context), 0);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_NE(bench.Text().find("flash_keys.manufacturing"), std::string::npos);
}

// Slots are counted from the newest record, slot 0, towards the oldest.
std::string Slot(const std::string& log, int slot) {
    return log.substr(size_t(slot) * kCalibrationLogSlot, kCalibrationLogSlot);
}

TEST(CalibrationLog, RecordLayout) {
    UnitBench bench;
    Prepare(bench);
    // The two results come from the shared calibration table and not from the context, so they
    // have to be filled in separately.
    std::strcpy(Calibration().calResult, "CAL PASS 41/41");
    std::strcpy(Calibration().accResult, "ACC PASS");
    EXPECT_EQ(UpdateCalibrationLog(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Data written");
    EXPECT_EQ(bench.context.status, Passed);
    std::string expected = Head("M4 Calibration Info:\r\n", "Fri Jan  1 00:00:05 2027") +
                           "  Cal Result: CAL PASS 41/41\r\n  Acc Result: ACC PASS\r\n";
    std::string log = AreaText(bench, kCalibrationLogAddress, kCalibrationLogSize);
    EXPECT_EQ(log.substr(0, expected.size()), expected);
    // The first byte after the text that isn't zero lies exactly at the start of slot 1. So the
    // record is zero-padded to its full slot, and what was in slot 0 has moved up by one.
    EXPECT_EQ(log.find_first_not_of('\0', expected.size()), kCalibrationLogSlot);  // the blank old slot 0 follows
    EXPECT_EQ(uint8_t(log[kCalibrationLogSlot]), 0xFF);
    EXPECT_NE(bench.Console().Output().find(expected), std::string::npos);
}

TEST(CalibrationLog, NineRunsKeepTheNewestEight) {
    UnitBench bench;
    Prepare(bench);
    std::strcpy(Calibration().accResult, "acc");
    for (int run = 1; run <= 9; ++run) {
        std::snprintf(Calibration().calResult, sizeof Calibration().calResult, "run %d", run);
        // Moves the clock so that each record gets its own time.
        bench.Clock().Advance(600);
        ASSERT_EQ(UpdateCalibrationLog(&bench.context), 0);
        ASSERT_EQ(bench.Text(), "Data written");
    }
    std::string log = AreaText(bench, kCalibrationLogAddress, kCalibrationLogSize);
    for (int slot = 0; slot < 8; ++slot) {
        std::string record = Slot(log, slot);
        EXPECT_EQ(record.rfind("M4 Calibration Info:\r\n", 0), 0u) << slot;
        // The newest run is in slot 0: slot 0 holds run 9, slot 7 holds run 9 - 7 = 2. Run 1 has
        // been pushed out of the last slot.
        EXPECT_NE(record.find("  Cal Result: run " + std::to_string(9 - slot) + "\r\n"), std::string::npos) << slot;
    }
    EXPECT_EQ(log.find("Cal Result: run 1\r\n"), std::string::npos);
}

TEST(CalibrationLog, ALongRecordIsCutAtItsSlot) {
    UnitBench bench;
    Prepare(bench);
    std::strcpy(Calibration().calResult, "first");
    std::strcpy(Calibration().accResult, "");
    ASSERT_EQ(UpdateCalibrationLog(&bench.context), 0);
    // 600 characters plus the heading don't fit into a slot. The terminator is set by hand because
    // memset leaves none.
    std::memset(Calibration().calResult, 'c', 600);
    Calibration().calResult[600] = '\0';
    ASSERT_EQ(UpdateCalibrationLog(&bench.context), 0);
    std::string log = AreaText(bench, kCalibrationLogAddress, kCalibrationLogSize);
    std::string head = Head("M4 Calibration Info:\r\n", "Fri Jan  1 00:00:05 2027") + "  Cal Result: ";
    EXPECT_EQ(log.substr(0, head.size()), head);
    // The rest of the slot is filled with 'c' to its last byte; the result line's end and the
    // second result line are cut off.
    EXPECT_EQ(log.substr(head.size(), kCalibrationLogSlot - head.size()),
              std::string(kCalibrationLogSlot - head.size(), 'c'));
    // the older record begins right after, with no terminator in between
    EXPECT_EQ(log.substr(kCalibrationLogSlot, 22), "M4 Calibration Info:\r\n");
    // The older record has moved to slot 1 whole, untouched by the long one in front of it.
    EXPECT_NE(Slot(log, 1).find("Cal Result: first\r\n"), std::string::npos);
}

TEST(CalibrationLog, AnUnreadLogIsNotOverwritten) {
    UnitBench bench;
    // A pattern unlike a record or erased flash, so any change to the log is noticed.
    std::vector<uint8_t> old(kCalibrationLogSize, 'o');
    bench.LoadFlash(kCalibrationLogAddress, old);
    Prepare(bench);
    bench.ClearRequests();
    bench.fault = [](const std::vector<uint8_t>& frame) {
        // The first 2048 bytes can still be read and the failure comes after them. A log that was
        // read in part must not be shifted and written back, or the older records would be lost.
        return FailFlashReadsOf(frame, kCalibrationLogAddress + 2048, kCalibrationLogAddress + kCalibrationLogSize);
    };
    EXPECT_EQ(UpdateCalibrationLog(&bench.context), 0);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (2304)");
    EXPECT_EQ(bench.WritesTo(61830), 0);
    EXPECT_EQ(bench.Flash(kCalibrationLogAddress, kCalibrationLogSize), old);
}

}  // namespace
