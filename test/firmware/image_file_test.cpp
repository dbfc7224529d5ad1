/*
 * Checks how an image file is loaded from disk and how its header is decoded. Most cases write a
 * file into a temporary folder, load it with LoadImageFile and compare the error code, the size or
 * data, and what the console received. ReadImageHeader then works on the loaded file and hands
 * back the load's own error, so a caller may check either one. The version rule is tested apart
 * from files, on a bare 128-byte header.
 */
#include "src/firmware/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/console.h"
#include "test/firmware/image_builder.h"
#include "test/support/fifo.h"
#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using firmware_test::MakeImage;
using firmware_test::WriteFile;

class ImageFileTest : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return dir_.Path(name); }

    support::TempFolder dir_{"image_file"};
    platform::CapturedConsole console_;
    // Declared after console_, whose address it takes: members are built in order and destroyed in
    // reverse, so the console outlives its installation.
    platform::ScopedConsole scoped_{&console_};
};

TEST_F(ImageFileTest, AMissingFileSaysSoWhetherOrNotVerbose) {
    ImageFile file;
    LoadImageFile(Path("absent").c_str(), &file);
    EXPECT_EQ(file.error, kImageCannotOpen);
    EXPECT_EQ(console_.Output(), "    Could not find file.\r\n");
    ImageHeader header;
    // A failed load carries over to the header call, which leaves the fields at zero rather than
    // at stray values.
    EXPECT_EQ(ReadImageHeader(file, &header), kImageCannotOpen);
    EXPECT_EQ(header.intendedDevice, 0u);
    EXPECT_EQ(header.imageBytes, 0u);
}

TEST_F(ImageFileTest, LoadCodesOfBrokenFiles) {
    // The cases step through the checks in order: too short for the magic, a wrong magic, a header
    // cut off, then files that load. A body longer than the header's imageBytes is no load error.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t error;
    } cases[] = {
        {"empty", {}, kImageBadMagic},
        {"three", {'C', 'V', 'F'}, kImageBadMagic},
        {"wrong_magic",
         [] {
             auto b = MakeImage(100008001, 1.0f, 4096);
             b[3] = 'Y';
             return b;
         }(),
         kImageBadMagic},
        {"short_header",
         [] {
             // One byte short of the 128-byte header with the magic intact, so the length alone
             // decides the code.
             auto b = MakeImage(100008001, 1.0f, 0);
             b.resize(127);
             return b;
         }(),
         kImageShortHeader},
        {"header_only", MakeImage(100008001, 1.0f, 0), kImageLoaded},
        {"oversized", MakeImage(100008001, 1.0f, 4096, 3 * 4096 + 17), kImageLoaded},
    };
    for (const Case& c : cases) {
        WriteFile(Path(c.name), c.bytes);
        ImageFile file;
        LoadImageFile(Path(c.name).c_str(), &file);
        EXPECT_EQ(file.error, c.error) << c.name;
        // The size is the file's real length even when the load is refused.
        EXPECT_EQ(file.size, static_cast<int32_t>(c.bytes.size())) << c.name;
        ImageHeader header;
        EXPECT_EQ(ReadImageHeader(file, &header), c.error) << c.name;
        if (c.error != kImageLoaded) { EXPECT_EQ(header.imageBytes, 0u) << c.name; }
    }
    EXPECT_EQ(console_.Output(), "");  // only a file that cannot be opened is reported
}

TEST_F(ImageFileTest, AFolderCannotBeReadToItsEnd) {
    ImageFile file;
    LoadImageFile(dir_.Path().c_str(), &file);
    EXPECT_EQ(file.error, kImageReadIncomplete);
}

// Opening a fifo for reading normally blocks until a writer appears, so the load runs under a one
// second limit. Links are judged by what they point to: the one to an image loads, the one to a
// fifo does not.
TEST_F(ImageFileTest, OnlyARegularFileIsReadAndAFifoIsNotWaitedOn) {
    ASSERT_TRUE(support::MakeFifo(Path("fifo")));
    fs::create_symlink(Path("fifo"), Path("link_to_fifo"));
    fs::create_directory(Path("folder"));
    WriteFile(Path("image"), MakeImage(100008001, 1.0f, 0));
    fs::create_symlink(Path("image"), Path("link_to_image"));
    struct Case {
        const char* name;
        int32_t error;
        const char* said;
    } cases[] = {
        {"fifo", kImageReadIncomplete, "    Not a regular file.\r\n"},
        {"link_to_fifo", kImageReadIncomplete, "    Not a regular file.\r\n"},
        {"folder", kImageReadIncomplete, "    Not a regular file.\r\n"},
        {"link_to_image", kImageLoaded, ""},
    };
    for (const Case& c : cases) {
        // The console is shared by all cases, so it is emptied to compare each message alone.
        console_.Clear();
        ImageFile file;
        EXPECT_TRUE(support::EndsWithin(std::chrono::seconds(1), Path("fifo"), [&] {
            LoadImageFile(Path(c.name).c_str(), &file);
        })) << c.name;
        EXPECT_EQ(file.error, c.error) << c.name;
        EXPECT_EQ(console_.Output(), c.said) << c.name;
        if (c.error != kImageLoaded) { EXPECT_EQ(file.data, nullptr) << c.name; }
    }
}

TEST_F(ImageFileTest, AFileBeyondTheSizeFieldIsNotLoaded) {
    // A sparse file of 2 GiB: its length does not fit the image's int32 size.
    auto image = MakeImage(100008001, 1.0f, 4096);
    WriteFile(Path("huge"), image);
    // 2^31 is 2147483648, one more than an int32 can hold. The header stays valid, so only the
    // length can cause the refusal.
    fs::resize_file(Path("huge"), uint64_t{1} << 31);
    ImageFile file;
    LoadImageFile(Path("huge").c_str(), &file);
    EXPECT_EQ(file.error, kImageReadIncomplete);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(console_.Output(), "");
}

TEST_F(ImageFileTest, HeaderFieldsAreBigEndian) {
    // The length 8197 is 0x2005, stored as 00 00 20 05; read in the wrong byte order it would be
    // 0x05200000.
    WriteFile(Path("image"), MakeImage(100008001, 1.5f, 2 * 4096 + 5));
    ImageFile file;
    LoadImageFile(Path("image").c_str(), &file);
    ImageHeader header;
    ASSERT_EQ(ReadImageHeader(file, &header), 0);
    EXPECT_EQ(header.intendedDevice, 100008001u);
    EXPECT_EQ(header.imageVersion, 1.5f);
    EXPECT_EQ(header.imageBytes, 2u * 4096 + 5);
    // The loaded data starts with the header itself, not with the image body.
    EXPECT_EQ(std::memcmp(file.data.get(), "CVFX", 4), 0);
    ReleaseImageFile(&file);
    EXPECT_EQ(file.data, nullptr);
}

TEST_F(ImageFileTest, APathEndingInALineFeedOpensWithoutIt) {
    WriteFile(Path("image"), MakeImage(100008001, 1.0f, 0));
    // The path is cut at the line feed, so "ignored" goes too, and file.path keeps the shortened
    // name.
    std::string withLineEnd = Path("image") + "\nignored";
    ImageFile file;
    LoadImageFile(withLineEnd.c_str(), &file);
    EXPECT_EQ(file.error, kImageLoaded);
    EXPECT_EQ(std::string(file.path), Path("image"));
}

// A negative float or one above 1000 is taken as two number bytes instead: 01 19 gives 1 + 25 /
// 100 = 1.25, and 01 02 gives 1 + 2 / 100 = 1.02.
TEST(ImageVersion, ReadingRule) {
    struct Case {
        uint8_t bytes[4];
        float version;
    } cases[] = {
        {{0x3F, 0x80, 0x00, 0x00}, 1.0f},     // a plain float
        {{0xBF, 0x80, 0x01, 0x19}, 1.25f},    // negative: byte 10 + byte 11 / 100
        {{0x44, 0x7A, 0x00, 0x00}, 1000.0f},  // 1000 itself is a float version
        {{0x44, 0x7A, 0x01, 0x02}, 1.02f},    // just above 1000
        {{0x3F, 0x63, 0xD7, 0x0A}, 0.89f},
    };
    for (const Case& c : cases) {
        uint8_t header[128] = {};
        // The version sits at header offset 8, so the last two bytes of a case are header bytes 10
        // and 11.
        std::memcpy(header + 8, c.bytes, 4);
        EXPECT_EQ(ReadImageVersion(header), c.version) << int(c.bytes[0]) << " " << int(c.bytes[3]);
    }
}

}  // namespace
