#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "host/run/module.h"
#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A folder of programs (bin/) and the station's library folder where an install puts the module.
struct Layout {
    support::TempFolder folder{"station-lookup"};
    fs::path root = folder.Path();
    fs::path bin;
    fs::path installed;
    Layout() {
        bin = root / "usr" / "bin";
        installed = (bin / STATION_MODULE_DIR_FROM_PROGRAMS / "libzoredod4.so").lexically_normal();
        fs::create_directories(bin);
        fs::create_directories(installed.parent_path());
    }
    static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

TEST(ModuleLookup, TheInstalledPlaceIsBelowTheProgramsOwnPrefix) {
    std::string rel = STATION_MODULE_DIR_FROM_PROGRAMS;
    EXPECT_NE(rel.front(), '/') << "an absolute place would tie the programs to one machine's layout";
    Layout l;
    EXPECT_EQ(l.installed.parent_path().filename(), "corvane");
    EXPECT_EQ(l.installed.string().rfind(l.root.string(), 0), 0u) << l.installed;
}

TEST(ModuleLookup, BesideFirstThenTheInstalledPlace) {
    Layout l;
    // Neither: the installed place, so the error names where a package puts it.
    EXPECT_EQ(host::ModuleFor(l.bin.string()), l.installed.string());
    Layout::Touch(l.installed);
    EXPECT_EQ(host::ModuleFor(l.bin.string()), l.installed.string());
    // A build folder keeps the module beside the programs; that one wins.
    Layout::Touch(l.bin / "libzoredod4.so");
    EXPECT_EQ(host::ModuleFor(l.bin.string()), (l.bin / "libzoredod4.so").string());
}

// The device library follows the module's rule; the programs stay beside the one that asks.
TEST(ModuleLookup, EveryPartByTheSameRule) {
    Layout l;
    fs::path libraries = l.installed.parent_path();
    EXPECT_EQ(host::PartFor(l.bin.string(), host::Part::DeviceLibrary), (libraries / "libcvm.so").string());
    Layout::Touch(l.bin / "libcvm.so");
    EXPECT_EQ(host::PartFor(l.bin.string(), host::Part::DeviceLibrary), (l.bin / "libcvm.so").string());
    for (auto [part, file] : {std::pair{host::Part::Emulator, "corvane-sim"},
                              {host::Part::TestServer, "testserver"},
                              {host::Part::Station, "station"}}) {
        Layout::Touch(libraries / file);  // never taken from the library folder
        EXPECT_EQ(host::PartFor(l.bin.string(), part), (l.bin / file).string());
    }
}

TEST(ModuleLookup, TheBuildFolderFindsItsOwnModule) {
    EXPECT_EQ(host::ModuleFor(STATION_BIN_DIR), std::string(STATION_BIN_DIR) + "/libzoredod4.so");
}

}  // namespace
