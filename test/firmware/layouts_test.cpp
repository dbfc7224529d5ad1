// Every image type written end to end into an emulated unit: the M5 types through the update
// tool, the M4 types through the quiet update the recovery image test runs. Each leaves the
// flash exactly as the layout says, and the pages a unit keeps for life untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "m5update/m5update.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/m5_suite.h"
#include "src/firmware/upgrade.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::MakeImage;
using firmware_test::UpdateUnit;
using firmware_test::WriteFile;
using support::UnitBench;

constexpr uint32_t kPage = 4096;

struct Row {
    uint32_t type;
    sim::Model model;
    uint32_t imageAddress;
    uint32_t pagesToErase;
    uint32_t infoAddress;
    uint32_t pages;  // image pages the test writes
};

std::string Name(const ::testing::TestParamInfo<Row>& info) {
    return std::to_string(info.param.type) + "_" + std::to_string(info.param.pages) + "pages";
}

// Pages every unit keeps: the calibration records and the info pages of all image types.
const uint32_t kKept[] = {0x3C3000, 0x3C4000, 0x3C6000, 0x3C7000, 0x627000,
                          0x380000, 0x382000, 0x385000, 0x680000, 0x682000};

// Fills every kept page the model's flash holds with a pattern of its own.
void FillKeptPages(sim::Device& device) {
    for (uint32_t page : kKept) {
        if (page + kPage > device.Flash().Size()) continue;
        std::vector<uint8_t> bytes(kPage);
        for (uint32_t i = 0; i < kPage; ++i) bytes[i] = static_cast<uint8_t>((page >> 12) + 7 * i);
        device.Flash().Load(page, bytes);
    }
}

std::vector<uint8_t> WholeFlash(sim::Device& device) {
    auto view = device.Flash().View(0, device.Flash().Size());
    return {view.begin(), view.end()};
}

// The flash an update of `image` through `row` must leave: its area erased except the kept
// pages, its own info page erased, the image's whole pages written, its header on the info page.
std::vector<uint8_t> Expected(std::vector<uint8_t> flash, const Row& row, const std::vector<uint8_t>& image) {
    for (uint32_t p = 0; p < row.pagesToErase; ++p) {
        uint32_t at = row.imageAddress + p * kPage;
        if (std::find(std::begin(kKept), std::end(kKept), at) == std::end(kKept)) {
            std::fill_n(flash.begin() + at, kPage, 0xFF);
        }
    }
    std::fill_n(flash.begin() + row.infoAddress, kPage, 0xFF);
    std::copy_n(image.begin() + 128, row.pages * kPage, flash.begin() + row.imageAddress);
    std::copy_n(image.begin(), 128, flash.begin() + row.infoAddress);
    return flash;
}

class Layouts : public ::testing::TestWithParam<Row> {};

TEST_P(Layouts, WriteTheImageAndKeepWhatTheUnitKeeps) {
    const Row& row = GetParam();
    UpdateUnit unit;
    unit.model = row.model;
    UnitBench bench(unit.Bench());
    FillKeptPages(bench.Unit());
    auto image = MakeImage(row.type, 1.3f, row.pages * kPage);
    const auto before = WholeFlash(bench.Unit());

    if (row.model == sim::Model::M5) {
        WriteFile("M5firmware_1_30.bin", image);
        bench.Console().AddInput("y\n");
        EXPECT_EQ(RunM5Update(false), 0);
        EXPECT_EQ(bench.Console().Output().find("Error: "), std::string::npos) << bench.Console().Output();
        EXPECT_NE(bench.Console().Output().find("Erasing: " + std::to_string(row.pagesToErase) + " / " +
                                                std::to_string(row.pagesToErase) + "\r\n"),
                  std::string::npos);
    } else {
        WriteFile("M4recovery_1_30.bin", image);
        int32_t handle = bench.OpenHandle();
        EXPECT_EQ(UpgradeFromFile(handle, "M4recovery_1_30.bin", 0), 0) << bench.Console().Output();
        CVM_Close(handle);
    }
    EXPECT_TRUE(WholeFlash(bench.Unit()) == Expected(before, row, image)) << "the flash is not as the layout says";
}

INSTANTIATE_TEST_SUITE_P(M4, Layouts,
                         ::testing::Values(Row{100004001, sim::Model::M4, 0x200000, 120, 0x380000, 120},
                                           Row{100007001, sim::Model::M4, 0x200000, 120, 0x380000, 3},
                                           Row{100007002, sim::Model::M4, 0x200000, 120, 0x380000, 3},
                                           Row{100004021, sim::Model::M4, 0x3E0000, 32, 0x382000, 32},
                                           Row{100007021, sim::Model::M4, 0x3E0000, 32, 0x382000, 5},
                                           Row{100007011, sim::Model::M4, 0x386000, 2, 0x385000, 2},
                                           Row{100007012, sim::Model::M4, 0x386000, 2, 0x385000, 1}),
                         Name);

// 100008021's area holds the calibration block at its page 39 and the firmware's info page at
// page 128: 39 pages is the largest image it takes.
INSTANTIATE_TEST_SUITE_P(M5, Layouts,
                         ::testing::Values(Row{100008001, sim::Model::M5, 0x400000, 512, 0x680000, 512},
                                           Row{100008021, sim::Model::M5, 0x600000, 256, 0x682000, 2},
                                           Row{100008021, sim::Model::M5, 0x600000, 256, 0x682000, 39}),
                         Name);

static_assert(kM5BlockAddress == 0x627000 && kCalAreaAddress == 0x3C4000, "the kept pages above");

TEST(Layouts, AnImageReachingAKeptPageIsRefusedBeforeAnyErase) {
    struct Case {
        uint32_t type;
        uint32_t pages;
    } cases[] = {{100008021, 40}, {100008021, 129}, {100008021, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages);
        UnitBench bench(UpdateUnit{}.Bench());
        FillKeptPages(bench.Unit());
        const auto before = WholeFlash(bench.Unit());
        WriteFile("M5firmware_1_30.bin", MakeImage(c.type, 1.3f, c.pages * kPage));
        bench.Console().AddInput("y\n");
        EXPECT_EQ(RunM5Update(false), 0);
        const std::string& out = bench.Console().Output();
        EXPECT_NE(out.find("    Image Info:    0x00682000\r\n\r\nError: 12349\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Erasing"), std::string::npos) << out;
        EXPECT_EQ(bench.CountOps(true, 61820), 0u);
        EXPECT_TRUE(WholeFlash(bench.Unit()) == before) << "the flash changed";
    }
}

}  // namespace
