// The unit's connection dropped in the middle of a firmware write: the update ends with the
// library's code, and the update run again on a new connection writes the whole image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "src/firmware/upgrade.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::MakeImage;
using firmware_test::UpdateUnit;
using support::UnitBench;

constexpr uint32_t kM5Firmware = 100008001;
constexpr uint32_t kImageArea = 0x400000;
constexpr uint32_t kInfoPage = 0x680000;
constexpr uint32_t kPages = 4;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                bytes.begin() + static_cast<long>(from + length));
}

struct DropCase {
    const char* name;
    uint64_t dropAt;  // request number; the update's first is the device check, then 512 erases and the info erase
    bool afterServing;
    int32_t state;  // where the update stands when the drop ends it
};

class FirmwareDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(FirmwareDrop, TheUpdateRunAgainCompletes) {
    const DropCase& c = GetParam();
    UnitBench bench(UpdateUnit{}.Bench());

    const std::vector<uint8_t> image = MakeImage(kM5Firmware, 1.3f, kPages * 4096);
    firmware_test::WriteFile("image.bin", image);
    int32_t handle = bench.OpenHandle();
    ASSERT_NE(handle, 0);
    // The request numbered dropAt never gets its reply: the connection closes before it reaches
    // the unit or after the unit carried it out.
    const size_t dropAt = bench.Requests().size() + c.dropAt;
    bench.fault = [&](const support::Bytes&) {
        if (bench.Requests().size() != dropAt) return support::Answer();
        return c.afterServing ? support::Answer::DroppedAfterServing() : support::Answer::Dropped();
    };
    const double start = bench.Clock().Now();
    int32_t code = UpgradeFromFile(handle, "image.bin", 1);
    EXPECT_EQ(code, CVM_ERR_CONNECTION_LOST) << bench.Console().Output();
    EXPECT_EQ(CurrentUpgradeState(), c.state);
    const std::string& out = bench.Console().Output();
    const std::string tail = "\r\nError: " + std::to_string(code) + "\r\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The info page is what makes an image count: it must not be there after a cut write.
    EXPECT_NE(bench.Flash(kInfoPage, 128), Slice(image, 0, 128));
    EXPECT_LT(bench.Clock().Now() - start, 60.0);
    // The lost handle keeps failing with a code instead of reaching a half-known connection.
    double value = 0;
    EXPECT_EQ(CVM_eReadAddress(handle, 60000, CVM_FLOAT32, &value), CVM_ERR_CONNECTION_LOST);
    CVM_Close(handle);

    bench.Console().Clear();
    int32_t again = bench.OpenHandle();
    ASSERT_NE(again, 0);
    ASSERT_EQ(UpgradeFromFile(again, "image.bin", 1), 0) << bench.Console().Output();
    EXPECT_EQ(bench.Flash(kImageArea, kPages * 4096), Slice(image, 128, kPages * 4096));
    EXPECT_EQ(bench.Flash(kInfoPage, 128), Slice(image, 0, 128));
    CVM_Close(again);
}

INSTANTIATE_TEST_SUITE_P(Points, FirmwareDrop,
                         ::testing::Values(DropCase{"FirstPageBeforeTheUnit", 1 + 512 + 1 + 3, false, WriteImage},
                                           DropCase{"SecondPageAfterTheUnit", 1 + 512 + 1 + 16 + 5, true, WriteImage},
                                           DropCase{"InfoPageAfterTheUnit", 1 + 512 + 1 + 63, true, WriteInfo}),
                         [](const ::testing::TestParamInfo<DropCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace
