/*
 * Drives UpgradeFromFile against an emulated unit and checks what it prints, which requests it
 * sends and what the flash holds afterwards. A test writes an image file, opens a handle, usually
 * clears the request record so that the counts cover the update alone, and runs the upgrade.
 * Faulty files and settings must be caught before the first erase, because an erase already
 * destroys the firmware in the unit. An upgrade with a restart closes the handle it was given, so
 * a test that goes on afterwards opens a new one.
 */
#include "src/firmware/upgrade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "src/settings/settings.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::Counter;
using firmware_test::MakeImage;
using firmware_test::UpdateUnit;
using firmware_test::WriteFile;
using support::UnitBench;

constexpr uint16_t kRegFlashKey = 61800;
constexpr uint16_t kRegErase = 61820;
constexpr uint16_t kRegFlashWrite = 61830;
constexpr uint16_t kRegRestart = 61996;
constexpr uint16_t kRegFirmware = 60004;
constexpr uint32_t kM5Firmware = 100008001;

// Checks the waiting counter between "Restarting" and "Final Check": it starts at 0, never
// goes back, is rewritten in place and ends at the wait with a line end.
void ExpectWaitingCounter(const std::string& transcript, int wait) {
    // A failed ASSERT in here leaves this helper only; the calling test goes on with its own
    // checks.
    const std::string begin = "Restarting\r\n";
    const std::string end = "Final Check\r\n";
    size_t from = transcript.find(begin);
    size_t to = transcript.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string counter = transcript.substr(from + begin.size(), to - from - begin.size());
    const std::string tail = "Waiting: " + std::to_string(wait) + " / " + std::to_string(wait) + "\r\n";
    ASSERT_GE(counter.size(), tail.size());
    EXPECT_EQ(counter.substr(counter.size() - tail.size()), tail);
    // Drops the final \r\n, whose \r would otherwise be taken for the start of another piece.
    counter.resize(counter.size() - 2);
    int previous = 0;
    size_t pieces = 0;
    // Cuts the text at each \r, which stays at the front of the piece it starts; searching from at
    // + 1 skips the piece's own. "Waiting: 0 / 14\rWaiting: 1 / 14" gives one piece from 0 and one
    // from 15.
    for (size_t at = 0; at < counter.size(); ++pieces) {
        size_t next = counter.find('\r', at + 1);
        std::string piece = counter.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const std::string lead = pieces == 0 ? "Waiting: " : "\rWaiting: ";
        ASSERT_EQ(piece.compare(0, lead.size(), lead), 0) << piece;
        int elapsed = -1;
        int total = -1;
        ASSERT_EQ(std::sscanf(piece.c_str() + lead.size(), "%d / %d", &elapsed, &total), 2) << piece;
        EXPECT_EQ(total, wait);
        if (pieces == 0) { EXPECT_EQ(elapsed, 0); }
        EXPECT_GE(elapsed, previous);
        previous = elapsed;
        at = next == std::string::npos ? counter.size() : next;
    }
    // Ten polls a second would give 140 pieces for a wait of 14; asking for nine a second, 126,
    // leaves room for a few less.
    EXPECT_GE(pieces, static_cast<size_t>(wait) * 9);  // a poll every 100 ms
}

// Returns a copy, so the result does not change with later writes to the flash.
std::vector<uint8_t> FlashBytes(sim::Device& device, uint32_t address, uint32_t length) {
    auto view = device.Flash().View(address, length);
    return {view.begin(), view.end()};
}

// An erased byte reads 0xFF. A length of 0 counts as erased.
bool AllErased(sim::Device& device, uint32_t address, uint32_t length) {
    for (uint8_t b : device.Flash().View(address, length)) {
        if (b != 0xFF) return false;
    }
    return true;
}

// There is no bounds check: from + length must not exceed the size of `bytes`. Slice(image, 128,
// 4096) is the first page of flash data, behind the 128 bytes for the info page.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
    return {bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length)};
}

// Counts erases and flash writes, the operations that change the flash. Key writes are left out,
// so 0 here does not mean that nothing was written to the unit.
size_t FlashOps(const UnitBench& bench) {
    return bench.CountOps(true, kRegErase) + bench.CountOps(true, kRegFlashWrite);
}

// The wait is 40 s for a bootloader below 0.89 and 14 s above it. The two floats around that
// limit, about 0.88999999 and 0.89000005, pin the comparison down: done in float, the first would
// count as equal to 0.89 and not as below it.
TEST(Upgrade, BootloaderVersionChoosesTheRestartWait) {
    struct Case {
        float bootloader;
        int wait;
    } cases[] = {
        {0.89f, 40},  // widened, the float nearest 0.89 is below 0.89
        {std::nextafter(0.89f, 1.0f), 14},
        {0.95f, 14},
        {0.5f, 40},
    };
    for (const Case& c : cases) {
        UpdateUnit unit;
        unit.bootloader = c.bootloader;
        UnitBench bench(unit.Bench());
        WriteFile("image.bin", MakeImage(kM5Firmware, 1.3f, 4096));
        int32_t handle = bench.OpenHandle();
        // The bench clock adds up the time slept, so the upgrade's own wait is the difference
        // between two readings and takes no real time.
        double before = bench.Clock().Slept();
        ASSERT_EQ(UpgradeFromFile(handle, "image.bin", 1), 0) << bench.Console().Output();
        ExpectWaitingCounter(bench.Console().Output(), c.wait);
        double waited = bench.Clock().Slept() - before;
        EXPECT_GE(waited, c.wait - 1.0) << c.bootloader;
        EXPECT_LT(waited, c.wait + 1.0) << c.bootloader;
    }
}

// The image type selects the addresses and whether the unit restarts. For this one the info page
// lies one page below the image, 0x386000 - 0x1000 = 0x385000, and no restart follows, so the
// final check still shows the old version 1.25 although the image carries 2.5.
TEST(Upgrade, ARowWithoutRestartGoesFromTheInfoPageToTheFinalCheckOnTheSameHandle) {
    UpdateUnit unit;
    unit.model = sim::Model::M4;
    UnitBench bench(unit.Bench());
    auto image = MakeImage(100007011, 2.5f, 2 * 4096);
    WriteFile("aux.bin", image);
    int32_t handle = bench.OpenHandle();
    ASSERT_EQ(UpgradeFromFile(handle, "aux.bin", 1), 0) << bench.Console().Output();
    const std::string& out = bench.Console().Output();
    std::string expectedTail = "    Image Address: 0x00386000\r\n    Image Info:    0x00385000\r\n" +
                               Counter("Erasing: ", 2) + "Erasing Info Page\r\n" + Counter("Writing: ", 2) +
                               "Writing Info Page\r\nFinal Check\r\n    Current FW: 1.2500, BL: 0.9500\r\n";
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);
    EXPECT_EQ(bench.CountOps(true, kRegRestart), 0u);
    // Without a restart there is nothing to wait for, so the clock must not have moved through
    // sleeping.
    EXPECT_EQ(bench.Clock().Slept(), 0.0);
    double firmware = 0;
    EXPECT_EQ(CVM_eReadAddress(handle, kRegFirmware, CVM_FLOAT32, &firmware), 0);  // still open
    EXPECT_EQ(FlashBytes(bench.Unit(), 0x386000, 2 * 4096), Slice(image, 128, 2 * 4096));
    EXPECT_EQ(FlashBytes(bench.Unit(), 0x385000, 128), Slice(image, 0, 128));
}

TEST(Upgrade, QuietModePrintsOnlyWhatItMust) {
    UnitBench bench(UpdateUnit{}.Bench());
    auto image = MakeImage(kM5Firmware, 1.3f, 4096);
    WriteFile("image.bin", image);
    int32_t handle = bench.OpenHandle();
    ASSERT_EQ(UpgradeFromFile(handle, "image.bin", 0), 0);
    EXPECT_EQ(bench.Console().Output(), "");
    // The restart and its wait still run; the final check reads nothing.
    auto ops = bench.Ops();
    ASSERT_EQ(bench.CountOps(true, kRegRestart), 1u);
    // The restart being the last operation shows that no version is read after it.
    EXPECT_TRUE(ops.back().write && ops.back().address == kRegRestart);
    EXPECT_GE(bench.Clock().Slept(), 13.0);
    EXPECT_EQ(FlashBytes(bench.Unit(), 0x400000, 4096), Slice(image, 128, 4096));

    bench.Console().Clear();
    handle = bench.OpenHandle();  // the restart closed the first connection
    // Errors are printed in quiet mode too: the reason first, then the code.
    EXPECT_EQ(UpgradeFromFile(handle, "absent.bin", 0), kImageCannotOpen);
    EXPECT_EQ(bench.Console().Output(), "    Could not find file.\r\n\r\nError: 1\r\n");
}

TEST(Upgrade, WholePagesAreWrittenWithTheRequestsThePacketSizeAllows) {
    struct Case {
        uint16_t packetSize;
        uint8_t writeRegisters;  // pointer and data of one request
        // A register holds 2 bytes and the pointer takes 2 registers. At 512, 130 - 2 = 128
        // registers carry 256 bytes, and 4096 / 256 = 16 requests fill a page; at 64, 18 - 2 = 16
        // registers carry 32 bytes, which takes 128 requests.
        size_t requestsPerPage;
    } cases[] = {{512, 130, 16}, {64, 18, 128}};
    for (const Case& c : cases) {
        UpdateUnit unit;
        unit.packetSize = c.packetSize;
        UnitBench bench(unit.Bench());
        // 3 × 4096 + 100 image bytes, and a file longer still: three pages are written.
        auto image = MakeImage(kM5Firmware, 1.3f, 3 * 4096 + 100, 5 * 4096);
        WriteFile("image.bin", image);
        // Zeros here show whether the erase covers its whole area and not just the three pages the
        // image needs.
        bench.Unit().Flash().Load(0x5FF000, std::vector<uint8_t>(4096, 0x00));  // the area's last page
        int32_t handle = bench.OpenHandle();
        bench.ClearRequests();
        ASSERT_EQ(UpgradeFromFile(handle, "image.bin", 0), 0) << c.packetSize;
        // 512 pages of the image area and the info page.
        EXPECT_EQ(bench.CountOps(true, kRegErase), 513u);
        // The info page always goes in 4 requests of 32 bytes (18 registers).
        size_t infoRequests = c.writeRegisters == 18 ? 4 : 0;
        // With small packets the info page's requests have the same 18 registers as the image's
        // and fall into this count: 3 × 128 + 4 = 388. With large packets they differ, which
        // leaves 3 × 16 = 48.
        EXPECT_EQ(bench.CountOps(true, kRegFlashWrite, c.writeRegisters), 3 * c.requestsPerPage + infoRequests)
            << c.packetSize;
        EXPECT_EQ(bench.CountOps(true, kRegFlashWrite), 3 * c.requestsPerPage + 4);
        // Each erase and each flash write needs its own key write. For 512-byte packets that makes
        // 513 + 48 + 4 = 565.
        EXPECT_EQ(bench.CountOps(true, kRegFlashKey), 513 + 3 * c.requestsPerPage + 4);
        EXPECT_EQ(FlashBytes(bench.Unit(), 0x400000, 3 * 4096), Slice(image, 128, 3 * 4096)) << c.packetSize;
        // From behind the third page to the end of the area at 0x600000, which includes the 100
        // leftover bytes that are not written and the page filled with zeros above.
        EXPECT_TRUE(AllErased(bench.Unit(), 0x403000, 0x200000 - 0x3000)) << c.packetSize;
        EXPECT_EQ(FlashBytes(bench.Unit(), 0x680000, 128), Slice(image, 0, 128));
        EXPECT_TRUE(AllErased(bench.Unit(), 0x680080, 4096 - 128));
    }
}

TEST(Upgrade, AnUnknownImageTypeStopsAfterTheChecksWithTheFlashUntouched) {
    UnitBench bench(UpdateUnit{}.Bench());
    WriteFile("image.bin", MakeImage(12345, 1.3f, 2 * 4096));
    int32_t handle = bench.OpenHandle();
    bench.ClearRequests();
    EXPECT_EQ(UpgradeFromFile(handle, "image.bin", 1), kUpgradeUnknownImageType);
    EXPECT_EQ(bench.Console().Output(),
              "Beginning upgrade process\r\nImage type: 12345\r\n"
              "\rChecking Corvane Device\r\n    Current FW: 1.2500, BL: 0.9500\r\n    USB Packet size: 512\r\n"
              "Checking Upgrade File\r\n    Intended Device:    12345\r\n    Bytes in Image:     8192\r\n"
              "    FW Version in file: 1.3000\r\n\r\nError: 12345\r\n");
    EXPECT_EQ(FlashOps(bench), 0u);
    // The versions and the packet size are read in one request, and nothing else goes to the unit.
    EXPECT_EQ(bench.Requests().size(), 1u);
    // The state stays at the step that failed.
    EXPECT_EQ(CurrentUpgradeState(), CheckFile);
}

TEST(Upgrade, BadFilesAreRefusedBeforeAnyErase) {
    auto wrongMagic = MakeImage(kM5Firmware, 1.3f, 4096);
    wrongMagic[0] = 'X';
    auto shortHeader = MakeImage(kM5Firmware, 1.3f, 0);
    // 100 bytes are fewer than the 128 of a full header.
    shortHeader.resize(100);
    // The sizes sit right at the limits: 4095 bytes make no whole page, 513 pages are one more
    // than the 512 that get erased, and a file one byte shorter than its header says counts as
    // truncated.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t code;
    } cases[] = {
        {"wrong_magic", wrongMagic, kImageBadMagic},
        {"short_header", shortHeader, kImageShortHeader},
        {"no_whole_page", MakeImage(kM5Firmware, 1.3f, 4095), kUpgradeNoWholePage},
        {"header_only", MakeImage(kM5Firmware, 1.3f, 0), kUpgradeNoWholePage},
        {"more_pages_than_erased", MakeImage(kM5Firmware, 1.3f, 513 * 4096), kUpgradeImageTooLarge},
        {"truncated", MakeImage(kM5Firmware, 1.3f, 3 * 4096, 2 * 4096 + 5), kUpgradeFileTruncated},
        {"truncated_by_one", MakeImage(kM5Firmware, 1.3f, 3 * 4096, 3 * 4096 - 1), kUpgradeFileTruncated},
        {"absent", {}, kImageCannotOpen},
    };
    // One unit and one handle serve all the cases, which works because a refused file leaves both
    // the flash and the connection as they were.
    UnitBench bench(UpdateUnit{}.Bench());
    int32_t handle = bench.OpenHandle();
    for (const Case& c : cases) {
        // The absent case must not have a file, or it would fail for another reason.
        if (std::strcmp(c.name, "absent") != 0) WriteFile(c.name, c.bytes);
        bench.ClearRequests();
        bench.Console().Clear();
        EXPECT_EQ(UpgradeFromFile(handle, c.name, 0), c.code) << c.name;
        EXPECT_NE(bench.Console().Output().find("\r\nError: " + std::to_string(c.code) + "\r\n"), std::string::npos)
            << c.name;
        EXPECT_EQ(FlashOps(bench), 0u) << c.name;
    }
}

TEST(Upgrade, AMissingSettingIsRefusedBeforeAnyErase) {
    UnitBench::Options options = UpdateUnit{}.Bench();
    // The restart command is used at the very end of an update, yet its absence must stop the run
    // at the start; found later, it would leave a written unit that cannot be restarted.
    options.settings = support::StationToml().Remove("device.restart_command");
    UnitBench bench(options);
    WriteFile("image.bin", MakeImage(kM5Firmware, 1.3f, 4096));
    int32_t handle = bench.OpenHandle();
    EXPECT_EQ(UpgradeFromFile(handle, "image.bin", 1), station::kSettingsMissingKey);
    EXPECT_NE(bench.Console().Output().find("device.restart_command"), std::string::npos);
    EXPECT_EQ(FlashOps(bench), 0u);
}

TEST(Upgrade, AUnitPulledMidWriteReportsTheCodeAndASecondRunStartsOverAndCompletes) {
    UnitBench bench(UpdateUnit{}.Bench());
    auto image = MakeImage(kM5Firmware, 1.3f, 4 * 4096);
    WriteFile("image.bin", image);
    int32_t handle = bench.OpenHandle();
    // Gone from the bus after the device check, the erases, the info erase, a page and a bit.
    const size_t pulledAfter = bench.Requests().size() + 1 + 512 + 1 + 16 + 5;
    // The mark lies 1 + 512 + 1 + 16 + 5 = 535 requests ahead, inside the second page, as a page
    // takes 16 requests. Beyond it requests are dropped until the fault is cleared, like those to
    // a unit that was unplugged.
    bench.fault = [&](const support::Bytes&) {
        return bench.Requests().size() > pulledAfter ? support::Answer::Dropped() : support::Answer();
    };
    int32_t code = UpgradeFromFile(handle, "image.bin", 1);
    EXPECT_EQ(code, CVM_ERR_CONNECTION_LOST);
    const std::string& out = bench.Console().Output();
    EXPECT_NE(out.find("Writing: 1 / 4\rWriting: 2 / 4"), std::string::npos);
    std::string tail = "Writing: 2 / 4\r\nError: " + std::to_string(code) + "\r\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(CurrentUpgradeState(), WriteImage);
    // The second page got only part of its data, so it must differ from the image.
    EXPECT_NE(FlashBytes(bench.Unit(), 0x401000, 4096), Slice(image, 128 + 4096, 4096));

    bench.fault = nullptr;  // back on the bus
    bench.Console().Clear();
    bench.ClearRequests();
    // The first handle lost its connection, so the second run needs a new one.
    int32_t again = bench.OpenHandle();
    ASSERT_EQ(UpgradeFromFile(again, "image.bin", 1), 0) << bench.Console().Output();
    EXPECT_EQ(bench.Console().Output().rfind("Beginning upgrade process\r\nImage type: 100008001\r\n"
                                             "\rChecking Corvane Device\r\n",
                                             0),
              0u);
    // The second run does not resume at the page where the first stopped: it erases the whole area
    // and the info page again, then writes from the first page.
    EXPECT_EQ(bench.CountOps(true, kRegErase), 513u);
    EXPECT_EQ(FlashBytes(bench.Unit(), 0x400000, 4 * 4096), Slice(image, 128, 4 * 4096));
    EXPECT_EQ(FlashBytes(bench.Unit(), 0x680000, 128), Slice(image, 0, 128));
}

TEST(Upgrade, AUnitThatDoesNotComeBackFailsTheFinalCheck) {
    UpdateUnit unit;
    unit.restartComesBack = false;
    UnitBench bench(unit.Bench());
    WriteFile("image.bin", MakeImage(kM5Firmware, 1.3f, 4096));
    int32_t handle = bench.OpenHandle();
    int32_t code = UpgradeFromFile(handle, "image.bin", 1);
    // The exact code is left open; the test asks for a failure and for the same number in the
    // printed text.
    EXPECT_NE(code, 0);
    // Image and info page are written by now, so the failure belongs to the last step.
    EXPECT_EQ(CurrentUpgradeState(), FinalCheck);
    std::string tail = "Final Check\r\n\r\nError: " + std::to_string(code) + "\r\n";
    const std::string& out = bench.Console().Output();
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
