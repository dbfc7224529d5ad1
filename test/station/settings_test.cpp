#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "src/settings/settings.h"
#include "test/support/temp_folder.h"

namespace {

using station::Settings;

const char* kGood = R"(
[server]
host = "localhost"
port = 5001
password = 0xA1B2C3D4

[meter]
port = "/dev/ttyS0"

[flash_keys]
image_a = 0x12345678

[clock]
scale = 20.0
)";

TEST(Settings, TypedAccessors) {
    Settings s;
    std::string error;
    ASSERT_EQ(Settings::LoadText(kGood, "station.toml", &s, &error), 0) << error;
    std::string host;
    EXPECT_EQ(s.String("server.host", &host, &error), 0);
    EXPECT_EQ(host, "localhost");
    uint32_t password = 0;
    EXPECT_EQ(s.U32("server.password", &password, &error), 0);
    EXPECT_EQ(password, 0xA1B2C3D4u);
    double scale = 0;
    EXPECT_EQ(s.Number("clock.scale", &scale, &error), 0);
    EXPECT_DOUBLE_EQ(scale, 20.0);
    double port = 0;
    EXPECT_EQ(s.Number("server.port", &port, &error), 0);  // an integer is a number too
    EXPECT_DOUBLE_EQ(port, 5001.0);
}

TEST(Settings, MissingKeyAndWrongTypeNameTheKeyButNoValue) {
    Settings s;
    std::string error;
    ASSERT_EQ(Settings::LoadText(kGood, "station.toml", &s, &error), 0);
    uint32_t key = 0;
    EXPECT_EQ(s.U32("flash_keys.info_a", &key, &error), station::kSettingsMissingKey);
    EXPECT_NE(error.find("flash_keys.info_a"), std::string::npos);
    std::string text;
    EXPECT_EQ(s.String("server.password", &text, &error), station::kSettingsWrongType);
    EXPECT_NE(error.find("server.password"), std::string::npos);
    EXPECT_NE(error.find("string"), std::string::npos);
    EXPECT_EQ(error.find("A1B2C3D4"), std::string::npos);
    EXPECT_EQ(error.find("2712847316"), std::string::npos);
}

TEST(Settings, OutOfRangeKeysAreRefused) {
    Settings s;
    std::string error;
    ASSERT_EQ(Settings::LoadText("[flash_keys]\nimage_a = 0x1FFFFFFFF\ninfo_a = -1\n", "t", &s, &error), 0);
    uint32_t key = 7;
    EXPECT_EQ(s.U32("flash_keys.image_a", &key, &error), station::kSettingsWrongType);
    EXPECT_EQ(s.U32("flash_keys.info_a", &key, &error), station::kSettingsWrongType);
    EXPECT_EQ(key, 7u);
}

TEST(Settings, MalformedFileAndMissingFile) {
    Settings s;
    std::string error;
    EXPECT_EQ(Settings::LoadText("[server\nhost = ", "bad.toml", &s, &error), station::kSettingsParseError);
    EXPECT_NE(error.find("bad.toml"), std::string::npos);
    EXPECT_EQ(Settings::LoadFile("/nonexistent/station.toml", &s, &error), station::kSettingsNoFile);
    EXPECT_NE(error.find("/nonexistent/station.toml"), std::string::npos);
}

TEST(ProcessSettings, LoadsOnceFromTheNamedFileAndInstallsTheBenchClock) {
    support::TempFolder dir("settings");
    const std::string path = dir.Path("station.toml");
    dir.Write("station.toml", kGood);
    ::setenv("STATION_SETTINGS", path.c_str(), 1);
    station::ResetProcessSettings();
    platform::InstallClock(nullptr);
    std::string error;
    ASSERT_NE(station::ProcessSettings(&error), nullptr) << error;
    EXPECT_TRUE(platform::ClockInstalled());  // clock.scale = 20
    // Loaded once: changing the file does not change what the process sees until a reset.
    dir.Write("station.toml", "[server]\nhost = \"elsewhere\"\n");
    std::string host;
    EXPECT_EQ(station::SettingString("server.host", &host, &error), 0);
    EXPECT_EQ(host, "localhost");
    station::ResetProcessSettings();
    EXPECT_EQ(station::SettingString("server.host", &host, &error), 0);
    EXPECT_EQ(host, "elsewhere");
    platform::InstallClock(nullptr);
    ::unsetenv("STATION_SETTINGS");
    station::ResetProcessSettings();
}

}  // namespace
