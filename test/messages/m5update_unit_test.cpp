// m5update's command line against an emulated M5 on a USB bus: --help, --version and a refused
// argument leave the unit as it was; with no image, the tool says where it looked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cvm/cvm.h"
#include "test/firmware/image_builder.h"
#include "test/messages/run_program.h"
#include "test/sim/sim_process.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using messages_test::RunProgram;

// The emulated M5's firmware version as the device library reads it, or -1.
double FirmwareVersion() {
    // Opens and closes the unit on every call, so the test holds no handle while m5update runs.
    // The library finds the bus through CVM_USB_BUS, which M5OnABus sets in this process; without
    // a bench there is nothing to read.
    int32_t handle = 0;
    if (CVM_Open(CVM_dtM5, CVM_ctUSB, CVM_idANY, &handle) != 0) return -1;
    double version = -1;
    // Whatever a failed read left in version is replaced by -1, which no expected version comes
    // near.
    if (CVM_eReadName(handle, "FIRMWARE_VERSION", &version) != 0) version = -1;
    CVM_Close(handle);
    return version;
}

// A bench of its own for each test: bus folder, settings, scenario and, if asked for, an image.
// The constructor only writes files; Start launches the emulator. Members are destroyed in reverse
// order, so sim goes before the folder it works in.
struct M5OnABus {
    support::TempFolder folder{"m5update-unit"};
    simtest::SimProcess sim;

    explicit M5OnABus(bool image) {
        fs::create_directories(folder.Path("bus"));
        folder.Write("station.toml", support::StationToml().ClockScale(1000));
        // The unit starts at 1.25 and the image carries 1.3, so a write shows up as a change of
        // version.
        folder.Write("scenario.json", R"({"model": "m5", "identity": {"firmware": 1.25, "bootloader": 0.95},)"
                                      R"( "features": {"restart": {"seconds": 1}}})");
        if (image)
            firmware_test::WriteFile(folder.Path("M5firmware_1_30.bin"),
                                     firmware_test::MakeImage(100008001, 1.3f, 3 * 4096));
        // For FirmwareVersion, which runs in this process; m5update gets the same bus through
        // Environment.
        setenv("CVM_USB_BUS", folder.Path("bus").c_str(), 1);
    }
    bool Start() {
        return sim.Start({"--usb-bus", folder.Path("bus"), "--scenario", folder.Path("scenario.json"), "--settings",
                          folder.Path("station.toml")},
                         1);
    }
    std::vector<std::string> Environment() const {
        return {"CVM_USB_BUS=" + folder.Path("bus"), "STATION_SETTINGS=" + folder.Path("station.toml")};
    }
};

// The image is in place during the refused runs, so a command line that went on to update would
// have something to write. The last run proves that the bench can be updated at all, without which
// the unchanged versions would prove little.
TEST(M5UpdateCommandLine, HelpVersionAndARefusedArgumentLeaveTheUnitAlone) {
    M5OnABus bench(true);
    ASSERT_TRUE(bench.Start());
    // The tolerance absorbs float rounding, as 1.3f is off by about 5e-8, yet is far below the
    // 0.05 between the two versions.
    ASSERT_NEAR(FirmwareVersion(), 1.25, 1e-4);
    // Even the image's own file name is refused with code 2: the tool finds its image by looking
    // in the folder, not from an argument.
    struct {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {{{"--help"}, 0}, {{"--version"}, 0}, {{"--bogus"}, 2}, {{"M5firmware_1_30.bin"}, 2}};
    for (const auto& c : cases) {
        auto ran = RunProgram(bench.folder.Path(), "m5update", c.arguments, bench.Environment());
        EXPECT_EQ(ran.code, c.exitCode) << c.arguments[0] << "\n" << ran.output;
        EXPECT_EQ(ran.output.find("CVM Version"), std::string::npos) << ran.output;
        EXPECT_NEAR(FirmwareVersion(), 1.25, 1e-4) << c.arguments[0] << " changed the unit";
    }
    // The same bench without an argument: the tool writes the image, which the check above sees.
    auto ran = RunProgram(bench.folder.Path(), "m5update", {}, bench.Environment());
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_NE(ran.output.find("Upgrading from file: M5firmware_1_30.bin"), std::string::npos) << ran.output;
    EXPECT_NEAR(FirmwareVersion(), 1.3, 1e-4) << ran.output;
}

// Finding no image still ends with exit code 0, so only the output tells the user, and the unit
// keeps its version.
TEST(M5UpdateCommandLine, WithoutAnImageSaysThePatternAndTheFolder) {
    M5OnABus bench(false);
    ASSERT_TRUE(bench.Start());
    auto ran = RunProgram(bench.folder.Path(), "m5update", {}, bench.Environment());
    EXPECT_EQ(ran.code, 0) << ran.output;
    // The dialogue's own words first, then the entry's line of where it looked.
    size_t notFound = ran.output.find("    Could not find file.\r\n");
    // Each search starts at the hit before it, which checks the order too. If one fails, its npos
    // makes the later ones fail as well.
    size_t error = ran.output.find("\r\nError: 1\r\n", notFound);
    // The expected path is the canonical one, with symbolic links resolved, as a temporary folder
    // may be reached through a link.
    size_t hint =
        ran.output.find("Press Enter key to continue\r\nNo firmware image: no file named M5firmware_* below " +
                            fs::canonical(bench.folder.Path()).string() +
                            "; copy the image there, or start m5update in the image's folder\r\n",
                        error);
    EXPECT_NE(notFound, std::string::npos) << ran.output;
    EXPECT_NE(error, std::string::npos) << ran.output;
    EXPECT_NE(hint, std::string::npos) << ran.output;
    EXPECT_NEAR(FirmwareVersion(), 1.25, 1e-4);
}

}  // namespace
