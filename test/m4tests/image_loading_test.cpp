// Loading the recovery image and the packed web pages from the working folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "src/m4tests/image_loading.h"
#include "src/m4tests/versions_open.h"
#include "test/support/fifo.h"
#include "test/support/unit_bench.h"

namespace {

using support::UnitBench;

// The loader compares this type with the one in the file's header; a file carrying 123 instead is
// turned away below.
constexpr uint32_t kRecoveryImageType = 100004021;
constexpr uint32_t kRecoveryImageAddress = 0x3E0000;

// Writes the highest byte first by shifting 24, 16, 8 and 0 bits, so 4096 becomes 00 00 10 00. The
// string must already reach to at + 3, since nothing is appended.
void PutBe32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
}

// A recovery image file of one page whose bytes count up.
std::string RecoveryImage(float version) {
    // A 128-byte header comes first, then one 4096-byte page. The header has the tag at 0, the
    // type at 4, the version at 8 and the payload length at 24; the remaining header bytes stay
    // zero.
    std::string file(128 + 4096, '\0');
    std::memcpy(file.data(), "CVFX", 4);
    PutBe32(file, 4, kRecoveryImageType);
    // The header stores the float's bit pattern, hence the memcpy; converting 0.6606 to an integer
    // would give 0.
    uint32_t bits;
    std::memcpy(&bits, &version, sizeof bits);
    PutBe32(file, 8, bits);
    PutBe32(file, 24, 4096);
    // The cast keeps the low byte, so the pattern repeats every 256 bytes: byte 511 is 3577 mod
    // 256 = 249.
    for (int i = 0; i < 4096; ++i) file[128 + i] = char(i * 7);
    return file;
}

// The digits after "M4recovery_" are taken as ten-thousandths: 006606 and 6606 both give 0.6606,
// and a name without digits gives 0.0000. The header says 0.6606 in every case, and that is what
// RecoveryVersion reports, even for the file named 007012.
TEST(ImageLoading, RecoveryImageVersionComesFromTheName) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"M4recovery_006606.bin", "Recovery Image 0.6606 Loaded"},
        {"M4recovery_6606.bin", "Recovery Image 0.6606 Loaded"},
        {"M4recovery_007012_beta.bin", "Recovery Image 0.7012 Loaded"},
        {"M4recovery_abc.bin", "Recovery Image 0.0000 Loaded"},
    };
    for (const Case& c : cases) {
        UnitBench bench;
        bench.Folder().Write(c.name, RecoveryImage(0.6606f));
        bench.Open(FullSet | JigAttached | CalibrationRun);
        EXPECT_EQ(LoadRecoveryImage(&bench.context), 0) << c.name;
        EXPECT_EQ(bench.Text(), c.text);
        EXPECT_EQ(bench.context.status, Passed);
        std::vector<uint8_t> image = bench.Flash(kRecoveryImageAddress, 4096);
        // Steps of 511 sample nine bytes, from 0 to 4088, enough to notice a shifted or cut-off
        // page.
        for (int i = 0; i < 4096; i += 511) ASSERT_EQ(image[i], uint8_t(i * 7)) << c.name << " byte " << i;
        // The info page now carries the file's header, version included.
        EXPECT_EQ(RecoveryVersion(&bench.context), 0);
        EXPECT_EQ(bench.Text(), "0.6606");
        EXPECT_EQ(bench.Console().Output(), "");  // a quiet update prints nothing
    }
}

TEST(ImageLoading, MissingRecoveryImageStopsTheRun) {
    UnitBench bench;
    // One letter off the expected name, so a loose match on the beginning would wrongly pick it
    // up.
    bench.Folder().Write("M4recoverX_006606.bin", RecoveryImage(0.6606f));
    bench.Open();
    EXPECT_EQ(LoadRecoveryImage(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (1)");
}

TEST(ImageLoading, RecoveryImageOfAnUnknownTypeTouchesNothing) {
    UnitBench bench;
    std::string file = RecoveryImage(0.6606f);
    PutBe32(file, 4, 123);
    bench.Folder().Write("M4recovery_006606.bin", file);
    bench.Open();
    // Opening the unit causes requests too; clearing them makes the later count cover the loader
    // alone.
    bench.ClearRequests();
    EXPECT_EQ(LoadRecoveryImage(&bench.context), 1);
    EXPECT_EQ(bench.Text(), "Comm Error: (12345)");
    EXPECT_EQ(bench.WritesTo(61820), 0);
}

// The written length is the next multiple of 4 above the size, so at least one zero always follows
// the data. 10 bytes become 12, but 12 become 16 rather than staying at 12.
TEST(ImageLoading, WebPagesAreWrittenWithTrailingZeros) {
    struct Case {
        size_t size;
        size_t written;
    } cases[] = {{10, 12}, {12, 16}, {1, 4}, {4095, 4096}};
    for (const Case& c : cases) {
        UnitBench bench;
        std::string file(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) file[i] = char(0xA0 + i % 16);
        bench.Folder().Write("PackedWebPages.bin", file);
        // Old content in the first two pages and in the region's last page makes a skipped erase
        // visible, since erased flash reads 0xFF.
        bench.LoadFlash(0, std::vector<uint8_t>(8192, 0x11));
        bench.LoadFlash(0x1FF000, std::vector<uint8_t>(16, 0x22));
        bench.Open();
        EXPECT_EQ(LoadWebPages(&bench.context), 0);
        EXPECT_EQ(bench.Text(), "Loaded " + std::to_string(c.size) + " bytes");
        EXPECT_EQ(bench.context.status, Passed);
        std::vector<uint8_t> flash = bench.Flash(0, 8192);
        for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(flash[i], uint8_t(0xA0 + i % 16)) << c.size;
        for (size_t i = c.size; i < c.written; ++i) EXPECT_EQ(flash[i], 0) << c.size << " byte " << i;
        for (size_t i = c.written; i < 8192; ++i) ASSERT_EQ(flash[i], 0xFF) << c.size << " byte " << i;
        EXPECT_EQ(bench.Flash(0x1FF000, 1)[0], 0xFF);  // the whole region was erased
        EXPECT_EQ(WebPagesWriteLength(uint32_t(c.size)), c.written);
    }
}

TEST(ImageLoading, WebPagesFileMissing) {
    UnitBench bench;
    bench.Folder().Write("WebPages.bin", "abc");
    bench.Open();
    EXPECT_EQ(LoadWebPages(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "No webpage file found.");
}

// Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
// opened the file would hang. The one-second limit turns such a hang into a failure.
TEST(ImageLoading, AWebPagesFifoIsRefusedAtOnceBeforeAnyErase) {
    UnitBench bench;
    ASSERT_TRUE(support::MakeFifo("PackedWebPages.bin"));
    bench.Open();
    bench.ClearRequests();
    int32_t returned = 0;
    EXPECT_TRUE(support::EndsWithin(std::chrono::seconds(1), bench.Path("PackedWebPages.bin"),
                                    [&] { returned = LoadWebPages(&bench.context); }));
    EXPECT_EQ(returned, 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Webpage file is not a regular file: PackedWebPages.bin");
    EXPECT_EQ(bench.WritesTo(61820), 0);
}

TEST(ImageLoading, WebPagesLargerThanTheRegionAreRefusedBeforeAnyErase) {
    UnitBench bench;
    // A file of exactly the region's size is already too large, because its zero fill would take
    // it to 2097156 bytes.
    bench.Folder().Write("PackedWebPages.bin", std::string(kWebPagesRegionSize, 'w'));
    bench.LoadFlash(0, std::vector<uint8_t>(16, 0x11));
    bench.Open();
    bench.ClearRequests();
    EXPECT_EQ(LoadWebPages(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Webpage file too large: 2097152 bytes");
    EXPECT_EQ(bench.WritesTo(61820), 0);
    EXPECT_EQ(bench.Flash(0, 1)[0], 0x11);
    // the largest file that fits: its zero fill ends exactly at the region's end
    EXPECT_EQ(WebPagesWriteLength(kWebPagesRegionSize - 1), kWebPagesRegionSize);
}

TEST(ImageLoading, FailingEraseEndsTheLoadAtOnce) {
    UnitBench bench;
    bench.Folder().Write("PackedWebPages.bin", "0123456789");
    // Fills pages 298 to 300, so the flash shows which side of the failing page 299 was erased.
    bench.LoadFlash(298 * 4096, std::vector<uint8_t>(3 * 4096, 0x33));
    bench.Open();
    bench.ClearRequests();
    // The hook sees each request frame; 0 lets it through and any other value is the error code
    // sent back. Only the write of 299 * 4096 to the erase register is refused.
    bench.fault = [](const std::vector<uint8_t>& frame) -> uint16_t {
        uint32_t page = 0;
        return support::WrittenU32(frame, 61820, &page) && page == 299 * 4096 ? 2304 : 0;
    };
    EXPECT_EQ(LoadWebPages(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (2304)");
    // Pages 0 to 299 make 300 erase requests, the refused one included; page 300 is never tried.
    EXPECT_EQ(bench.WritesTo(61820), 300);
    EXPECT_EQ(bench.WritesTo(61830), 0);
    EXPECT_EQ(bench.Flash(298 * 4096, 1)[0], 0xFF);  // erased before the failure
    EXPECT_EQ(bench.Flash(299 * 4096, 1)[0], 0x33);
    EXPECT_EQ(bench.Flash(300 * 4096, 1)[0], 0x33);
}

}  // namespace
