/*
 * Checks how station.toml text becomes typed settings, how keys and values are judged against a
 * registry of known keys, and how the process loads its settings and clock. A text is loaded into
 * a Settings and read back, and both the return code and the wording of the error count. Sections
 * and rows of an array of tables come out as Settings of their own, which the registry checks take
 * in turn. The ProcessSettings tests change state shared by the whole process, so they reset it
 * before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"
#include "test/support/temp_folder.h"

namespace {

using station::Settings;

// flash_keys.info_a is left out, and the test of missing keys relies on that.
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
    // Both the hex and the decimal spelling of the password are looked for, since a message could
    // print the number either way.
    EXPECT_EQ(error.find("A1B2C3D4"), std::string::npos);
    EXPECT_EQ(error.find("2712847316"), std::string::npos);
}

TEST(Settings, OutOfRangeKeysAreRefused) {
    Settings s;
    std::string error;
    // Loading succeeds, since both are valid TOML integers. The 32-bit range is judged at the
    // read: 0x1FFFFFFFF needs 33 bits and -1 is below 0.
    ASSERT_EQ(Settings::LoadText("[flash_keys]\nimage_a = 0x1FFFFFFFF\ninfo_a = -1\n", "t", &s, &error), 0);
    // Finding 7 again at the end shows that a refused read leaves the output alone.
    uint32_t key = 7;
    EXPECT_EQ(s.U32("flash_keys.image_a", &key, &error), station::kSettingsWrongType);
    EXPECT_EQ(s.U32("flash_keys.info_a", &key, &error), station::kSettingsWrongType);
    EXPECT_EQ(key, 7u);
}

TEST(Settings, MalformedFileAndMissingFile) {
    Settings s;
    std::string error;
    // The second argument is the label that messages carry, here in place of a file path.
    EXPECT_EQ(Settings::LoadText("[server\nhost = ", "bad.toml", &s, &error), station::kSettingsParseError);
    EXPECT_NE(error.find("bad.toml"), std::string::npos);
    EXPECT_EQ(Settings::LoadFile("/nonexistent/station.toml", &s, &error), station::kSettingsNoFile);
    EXPECT_NE(error.find("/nonexistent/station.toml"), std::string::npos);
}

const char* kWithHostSections = R"(
[server]
host = "localhost"
[panel]
listen = "127.0.0.1:8080"
token = "secret-token"
[[preset]]
name = "A"
suite = 2
flags = "FullSet"
[[preset]]
name = "B"
suite = 3
flags = 0x40080
[[fixture]]
name = "Jig A"
dir = "a"
)";

TEST(SettingKeys, EveryKeyOfTheHostSectionsIsKnownOnceAndAMisspeltOneIsNot) {
    Settings s;
    std::string error;
    ASSERT_EQ(Settings::LoadText(kWithHostSections, "t.toml", &s, &error), 0) << error;
    std::vector<std::string> keys = s.Keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "preset.name"), 1) << "two tables, one key";
    EXPECT_TRUE(station::UnknownSettingKeys(s).empty());
    // usbbus continues the last [[fixture]] table of the text, so it is reported as
    // fixture.usbbus. [meter] opens a section of its own.
    const std::string misspelt = std::string(kWithHostSections) + "usbbus = \"u\"\n[meter]\nprot = \"x\"\n";
    ASSERT_EQ(Settings::LoadText(misspelt, "t.toml", &s, &error), 0) << error;
    EXPECT_EQ(station::UnknownSettingKeys(s), (std::vector<std::string>{"fixture.usbbus", "meter.prot"}));
    // Loading into the same Settings replaces what it held. The empty array has no rows to take
    // keys from, so the bare name preset is reported, after panel.lisen although the text has it
    // first.
    ASSERT_EQ(Settings::LoadText("preset = []\n[panel]\nlisen = \"1\"\n", "t.toml", &s, &error), 0) << error;
    EXPECT_EQ(station::UnknownSettingKeys(s), (std::vector<std::string>{"panel.lisen", "preset"}));
}

TEST(SettingKeys, SectionsAndTablesAreJudgedByTheirRows) {
    // A bad case gives a piece of the expected message. Rows are counted from 1: with suites 2 and
    // 4 the first row is good and the message names preset 2. The flags case is one past the
    // limit.
    struct Case {
        const char* text;
        const char* key;
        const char* says;  // empty: good
    } cases[] = {
        {"[panel]\nlisten = \"0.0.0.0:8443\"\n", "panel.listen", ""},
        {"[panel]\nlisten = \"nowhere\"\n", "panel.listen", "t.toml: panel.listen must be ADDRESS:PORT"},
        {"[panel]\ntest_time_limit_seconds = 0\n", "panel.test_time_limit_seconds", "must be a positive number"},
        {"[[preset]]\nsuite = 3\n", "preset.suite", ""},
        {"[[preset]]\nsuite = 2\n[[preset]]\nsuite = 4\n", "preset.suite", "t.toml: preset 2.suite must be 2 or 3"},
        {"[[preset]]\nflags = \"FullSet\"\n", "preset.flags", ""},
        {"[[preset]]\nflags = 0x100000000\n", "preset.flags", "preset 1.flags must be a number 0..0xFFFFFFFF"},
        {"[[fixture]]\ndir = 3\n", "fixture.dir", "t.toml: fixture 1.dir must be a text"},
        {"[server]\nport = 0\n", "server.port", "t.toml: setting server.port must be an integer 1..65535"},
    };
    for (const Case& c : cases) {
        Settings file;
        std::string error;
        ASSERT_EQ(Settings::LoadText(c.text, "t.toml", &file, &error), 0) << error;
        const std::string section = std::string(c.key).substr(0, std::string(c.key).find('.'));
        std::vector<Settings> parts;
        // Rows of an array of tables are checked one by one and panel as one section. Other keys,
        // such as server.port, are checked on the whole file.
        if (section == "preset" || section == "fixture") {
            ASSERT_EQ(file.Tables(section, &parts, &error), 0) << error;
        } else if (section == "panel") {
            ASSERT_EQ(file.Section(section, &parts.emplace_back(), &error), 0) << error;
        } else {
            parts.push_back(std::move(file));
        }
        int32_t code = 0;
        for (const Settings& part : parts) {
            // The first refusal is kept, so a good row after it can't turn code back to 0.
            // FindSettingKey's result is dereferenced, so the key of a case has to be a registered
            // one.
            if (code == 0) code = station::CheckSettingValue(part, *station::FindSettingKey(c.key), &error);
        }
        if (*c.says == '\0') {
            EXPECT_EQ(code, 0) << c.text << error;
        } else {
            EXPECT_EQ(code, station::kSettingsWrongType) << c.text;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

TEST(SettingKeys, TheShapeOfAHostSectionIsChecked) {
    Settings s;
    Settings part;
    std::vector<Settings> tables;
    std::string error;
    // Both shapes are wrong: panel is a plain number where a section is expected, and fixture is a
    // single table instead of an array of them.
    ASSERT_EQ(Settings::LoadText("panel = 1\n[fixture]\nname = \"A\"\n", "t.toml", &s, &error), 0) << error;
    EXPECT_EQ(s.Section("panel", &part, &error), station::kSettingsWrongType);
    EXPECT_NE(error.find("t.toml: panel must be a section"), std::string::npos) << error;
    EXPECT_EQ(s.Tables("fixture", &tables, &error), station::kSettingsWrongType);
    EXPECT_NE(error.find("t.toml: fixture must be written [[fixture]]"), std::string::npos) << error;
    // A missing section is an error, but a missing array of tables reads as no rows with code 0.
    EXPECT_EQ(s.Section("meter", &part, &error), station::kSettingsMissingKey);
    EXPECT_EQ(s.Tables("preset", &tables, &error), 0);
    EXPECT_TRUE(tables.empty());
    // A table's key is read by its row, and a key the registry lacks is refused.
    ASSERT_EQ(Settings::LoadText(kWithHostSections, "t.toml", &s, &error), 0) << error;
    ASSERT_EQ(s.Tables("preset", &tables, &error), 0);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].Source(), "t.toml: preset 2");
    int64_t suite = 0;
    EXPECT_EQ(station::ReadSetting(tables[1], "preset.suite", &suite, &error), 0) << error;
    EXPECT_EQ(suite, 3);
    std::string text;
    // A key the registry lacks gives the wrong-type code, while tls_key, which is known but not
    // set in the text, gives the missing-key code.
    EXPECT_EQ(station::ReadSetting(tables[1], "preset.colour", &text, &error), station::kSettingsWrongType);
    ASSERT_EQ(s.Section("panel", &part, &error), 0);
    EXPECT_EQ(station::ReadSetting(part, "panel.tls_key", &text, &error), station::kSettingsMissingKey);
    EXPECT_EQ(station::ReadSetting(part, "panel.token", &text, &error), 0);
    EXPECT_EQ(text, "secret-token");
}

TEST(ProcessSettings, LoadsOnceFromTheNamedFileAndInstallsTheBenchClock) {
    support::TempFolder dir("settings");
    const std::string path = dir.Path("station.toml");
    dir.Write("station.toml", kGood);
    ::setenv("STATION_SETTINGS", path.c_str(), 1);
    // Settings and clock may be left from an earlier test in this process. Without both resets the
    // file might not be read, or ClockInstalled() could be true for another reason.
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

// Each run's settings give the process its bench clock: a clock it made for an earlier run (the
// module may stay loaded between runs) is made again, one a test installed stays.
TEST(ProcessSettings, EachLoadMakesItsOwnBenchClockAgainAndLeavesOthersAlone) {
    support::TempFolder dir("settings");
    const std::string path = dir.Path("station.toml");
    ::setenv("STATION_SETTINGS", path.c_str(), 1);
    platform::InstallClock(nullptr);
    auto scaleNow = [] {
        auto* scaled = dynamic_cast<platform::ScaledClock*>(&platform::CurrentClock());
        return scaled ? scaled->Scale() : 0.0;
    };
    std::string error;
    // Two scales in a row: the second load must replace the clock the first one made, not keep it
    // because a clock is already installed.
    for (double scale : {20.0, 50.0}) {
        dir.Write("station.toml", "[clock]\nscale = " + std::to_string(scale) + "\n");
        station::ResetProcessSettings();
        ASSERT_NE(station::ProcessSettings(&error), nullptr) << error;
        EXPECT_EQ(scaleNow(), scale);
    }
    // Without a [clock] section the load takes away the clock an earlier load made.
    dir.Write("station.toml", "[server]\nhost = \"elsewhere\"\n");
    station::ResetProcessSettings();
    ASSERT_NE(station::ProcessSettings(&error), nullptr) << error;
    EXPECT_FALSE(platform::ClockInstalled());  // real time again
    // This clock lives on the stack, so it has to be uninstalled before the test returns. The load
    // below asks for scale 20 and must still leave it in place.
    platform::ScaledClock own(3.0);
    platform::InstallClock(&own);
    dir.Write("station.toml", "[clock]\nscale = 20\n");
    station::ResetProcessSettings();
    ASSERT_NE(station::ProcessSettings(&error), nullptr) << error;
    EXPECT_EQ(&platform::CurrentClock(), &own);
    platform::InstallClock(nullptr);
    ::unsetenv("STATION_SETTINGS");
    station::ResetProcessSettings();
}

}  // namespace
