/*
 * Runs the m5update dialogue in-process against an emulated unit and checks the console text, the
 * flash and the keys left over. A test builds a UnitBench, puts an image, a FIFO or nothing in its
 * working folder, queues key presses and calls RunM5Update; files and keys must be there before
 * that call. The run returns 0 when the update fails as well, so a failure shows in the captured
 * text and the unit's memory, not in the return value.
 */
#include "m5update/m5update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cvm/cvm.h"
#include "src/console/text_output.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/fifo.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::Counter;
using firmware_test::MakeImage;
using firmware_test::UpdateUnit;
using firmware_test::WriteFile;

// The version is read from the library at run time, so the expected text follows it; %f prints six
// decimals, 1.5 as 1.500000.
std::string VersionLine() {
    double version = 0.0;
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &version);
    char line[64];
    std::snprintf(line, sizeof line, "CVM Version = %f\r\n\r\n", version);
    return line;
}

TEST(M5Update, AWholeUpdateOnTheConsole) {
    support::UnitBench bench(UpdateUnit{}.Bench());
    // 2 × 4096 + 100 bytes: two pages are written, the last 100 bytes are not.
    auto image = MakeImage(100008001, 1.3f, 2 * 4096 + 100);
    WriteFile("M5firmware_1_30.bin", image);
    // The erased area is 512 pages from 0x400000, so its last page is at 0x400000 + 511 × 4096 =
    // 0x5FF000. Filled with zeros here, it reads 0xFF at the end only if the erase went that far.
    bench.Unit().Flash().Load(0x5FF000, std::vector<uint8_t>(4096, 0x00));
    // A completed update prompts twice, for any key and then for Enter, so two keys are queued.
    bench.Console().AddInput("y\n");

    EXPECT_EQ(RunM5Update(false), 0);

    const std::string& out = bench.Console().Output();
    const std::string head = VersionLine() +
                             "Upgrading from file: M5firmware_1_30.bin \r\n"
                             "Beginning upgrade process\r\nImage type: 100008001\r\n"
                             "\rChecking Corvane Device\r\n"
                             "    Current FW: 1.2500, BL: 0.9500\r\n"
                             "    USB Packet size: 512\r\n"
                             "Checking Upgrade File\r\n"
                             "    Intended Device:    100008001\r\n"
                             "    Bytes in Image:     8292\r\n"
                             "    FW Version in file: 1.3000\r\n"
                             "    Image Address: 0x00400000\r\n"
                             "    Image Info:    0x00680000\r\n" +
                             Counter("Erasing: ", 512) + "Erasing Info Page\r\n" + Counter("Writing: ", 2) +
                             "Writing Info Page\r\nRestarting\r\n";
    ASSERT_GE(out.size(), head.size()) << out;
    EXPECT_EQ(out.substr(0, head.size()), head);
    // The unit came back running the version its new info page names.
    const std::string tail =
        "\r\nFinal Check\r\n    Current FW: 1.3000, BL: 0.9500\r\nPress any keyPress Enter key to continue";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The number of polls in the wait is not fixed, so the counter is cut out and only its two
    // ends are compared. The tail starts with the counter's line end, which is therefore not in
    // the cut.
    std::string waiting = out.substr(head.size(), out.size() - head.size() - tail.size());
    EXPECT_EQ(waiting.rfind("Waiting: 0 / 14\rWaiting: 0 / 14", 0), 0u);
    const std::string lastCount = "\rWaiting: 14 / 14";
    ASSERT_GE(waiting.size(), lastCount.size());
    EXPECT_EQ(waiting.substr(waiting.size() - lastCount.size()), lastCount);

    auto flash = bench.Unit().Flash().View(0x400000, 2 * 4096 + 100);
    // The file's first 128 bytes go to the info page, so the flash data starts at image byte 128.
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 2 * 4096, image.begin() + 128));
    EXPECT_TRUE(std::all_of(flash.begin() + 2 * 4096, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    auto info = bench.Unit().Flash().View(0x680000, 128);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), image.begin()));
    auto last = bench.Unit().Flash().View(0x5FF000, 4096);
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](uint8_t b) { return b == 0xFF; }));  // erased too

    char key = 0;
    EXPECT_EQ(ReadKey(&key), -1);  // both keys were read
}

TEST(M5Update, NoM5AttachedShowsTheCodeAndWaitsForOneKey) {
    UpdateUnit unit;
    unit.model = sim::Model::M4;  // only an M4 on the bus
    support::UnitBench bench(unit.Bench());
    WriteFile("M5firmware_1_30.bin", MakeImage(100008001, 1.3f, 4096));
    // A failed run has a single prompt and may take one key; the b must still be unread
    // afterwards.
    bench.Console().AddInput("ab");
    EXPECT_EQ(RunM5Update(false), 0);
    int32_t handle = 0;
    int32_t code = CVM_Open(CVM_dtM5, CVM_ctUSB, CVM_idANY, &handle);
    ASSERT_NE(code, 0);
    EXPECT_EQ(bench.Console().Output(),
              VersionLine() + "Error: " + std::to_string(code) + "\r\nPress Enter key to continue");
    char key = 0;
    ASSERT_EQ(ReadKey(&key), 1);
    EXPECT_EQ(key, 'b');
}

TEST(M5Update, NoImageFileFailsTheUpdateWithLoadError1) {
    support::UnitBench bench(UpdateUnit{}.Bench());
    bench.Console().AddInput("\n");
    EXPECT_EQ(RunM5Update(false), 0);
    const std::string& out = bench.Console().Output();
    // The file name is empty, which leaves two spaces before the line end.
    EXPECT_EQ(out.rfind(VersionLine() + "Upgrading from file:  \r\n    Could not find file.\r\n", 0), 0u);
    const std::string tail = "Checking Upgrade File\r\n\r\nError: 1\r\nError: 1\r\nPress Enter key to continue";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(M5Update, AFifoNamedAsTheImageEndsTheUpdateAtOnceWithTheUnitUntouched) {
    support::UnitBench bench(UpdateUnit{}.Bench());
    ASSERT_TRUE(support::MakeFifo("M5firmware_x"));
    auto image = bench.Unit().Flash().View(0x400000, 4096);
    auto info = bench.Unit().Flash().View(0x680000, 128);
    const std::vector<uint8_t> imageBefore(image.begin(), image.end()), infoBefore(info.begin(), info.end());
    bench.Console().AddInput("\n");
    int32_t exitCode = -1;
    // Opening a FIFO for reading blocks until a writer appears, so the run gets a time limit
    // instead of hanging the test.
    EXPECT_TRUE(support::EndsWithin(std::chrono::seconds(1), bench.Path("M5firmware_x"),
                                    [&] { exitCode = RunM5Update(false); }));
    EXPECT_EQ(exitCode, 0);
    const std::string& out = bench.Console().Output();
    EXPECT_EQ(out.rfind(VersionLine() + "Upgrading from file: M5firmware_x \r\n    Not a regular file.\r\n", 0), 0u)
        << out;
    const std::string tail = "Checking Upgrade File\r\n\r\nError: 2\r\nError: 2\r\nPress Enter key to continue";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Reading the versions is allowed, but a single register write, even of a flash key, fails the
    // test.
    for (const wire::FeedbackOp& op : bench.Ops()) EXPECT_FALSE(op.write) << op.address;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), imageBefore.begin()));
    EXPECT_TRUE(std::equal(info.begin(), info.end(), infoBefore.begin()));
}

TEST(M5Update, AWindowIsPlacedOnlyWhenAsked) {
    support::UnitBench bench(UpdateUnit{}.Bench());
    // No key is queued, and just the start of the output matters. The sequences are terminal
    // window controls: 3;0;0 moves the window to the top left corner, 4;680;840 asks for 680
    // pixels of height and 840 of width.
    RunM5Update(true);
    EXPECT_EQ(bench.Console().Output().rfind("\x1b[3;0;0t\x1b[4;680;840tCVM Version = ", 0), 0u);
}

}  // namespace
