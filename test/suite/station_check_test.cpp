// The module's CheckStation export against a unit plugged into the device library in this
// process and a scripted test server: every check of the widest run reports, and the unit sees
// no write and the server nothing but the station's identification.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/module/test_module.h"
#include "test/server/loopback.h"
#include "test/support/fifo.h"
#include "test/support/unit_bench.h"
#include "wire/wire_format.h"

namespace {

// The run flags that bring in the settings, file, server, meter and unit checks of the M4 suite
// together. NoJig stays out, as it would switch to the four-test table.
constexpr uint32_t kWidest =
    FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac | RestoreFactory;

// Function 3 reads; a feedback request reads when every operation in it is a read. Anything
// else may change the unit.
bool OnlyReads(const support::Bytes& frame) {
    // The function code is the last byte of the header, so a shorter frame cannot be judged and
    // counts as one that may change the unit.
    if (frame.size() < wire::kHeaderSize) return false;
    const uint8_t function = frame[wire::kHeaderSize - 1];
    if (function == wire::kReadRegisters) return true;
    if (function != wire::kFeedback) return false;
    // Starts true and is cleared by the first operation that writes; later reads cannot set it
    // again.
    bool reads = true;
    wire::WalkEnd end = wire::WalkFeedback(frame.data() + wire::kHeaderSize, frame.size() - wire::kHeaderSize,
                                           [&reads](const wire::FeedbackOp& op) { reads &= !op.write; });
    // The walk must also have finished properly. Operations behind a point where the frame could
    // not be followed might be writes, so such a frame does not pass as a read.
    return reads && end.Done();
}

// Holds its own copies of both texts, so a line stays valid after the callback's pointers are
// gone.
struct Line {
    int32_t outcome;
    std::string checked;
    std::string action;
};

// The callback given to CheckStation. The user pointer must be the vector of Line that Check
// passes in, since the cast cannot verify it, and both texts must be non-null because strings are
// built from them.
void Collect(void* user, int32_t outcome, const char* checked, const char* action) {
    static_cast<std::vector<Line>*>(user)->push_back({outcome, checked, action});
}

// Most significant byte first: 4096 becomes 00 00 10 00. The braces build the string from four
// chars, so zero bytes are kept and the length is 4 for each value.
std::string Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A station on the bench (with or without its unit): settings for the given server port, the
// station files and the images in its folder.
struct Station {
    // The bench is built first, because the settings and the files written in the body go into its
    // folder. A test that wants something missing or different removes or rewrites it afterwards.
    explicit Station(uint16_t serverPort, bool withUnit = true) : bench(Bench(withUnit)) {
        bench.WriteSettings(Settings(serverPort));
        bench.Folder().Write("ZORedoD4.cfg",
                             "SSID:a\nPASS:b\nWireless_IP:0.0.0.0\nWireless_SubNet:0.0.0.0\n"
                             "Wireless_Gateway:0.0.0.0\nWireless_DHCP:1\nEthernet_IP:127.0.0.2\n"
                             "Ethernet_DHCP:0\n");
        // The fields take 4 + 4 + 4 + 12 + 4 = 28 bytes, and the resize below pads the header with
        // zeros to 128. The final 4096 equals the number of bytes appended after the header, so
        // the two must change together.
        std::string header = "CVFX" + Be32(100004021) + Be32(0x3F291D15) + std::string(12, '\0') + Be32(4096);
        header.resize(128, '\0');
        bench.Folder().Write("M4recovery_006606.bin", header + std::string(4096, '\x5A'));
    }
    // Static because it runs in the initialiser of bench, before the station has a member to use.
    static support::UnitBench::Options Bench(bool withUnit) {
        support::UnitBench::Options options;
        options.scenario = R"({"model": "m4", "pro": true})";
        options.attach = withUnit;
        return options;
    }
    // Every setting of the widest run; the meter's port is not there.
    support::StationToml Settings(uint16_t serverPort) const {
        // Returned by value, so a test can chain Remove, SetString or Append onto a full set
        // without touching the station. The meter path lies in the bench's folder and nothing
        // creates it, so the meter check of a run that uses it fails. The password turns up again
        // as PW in the server's identification line.
        return support::StationToml()
            .Server("127.0.0.1", serverPort)
            .SetHex("server.password", 0xA1B2C3D4)
            .SetFloat("server.timeout_seconds", 0.5)
            .MeterPort(bench.Path("no-meter"));
    }
    // Requests that may have changed the unit.
    int Writes() const {
        int n = 0;
        // Counts requests, not operations: a feedback frame with three writes adds 1. The sum runs
        // over what the bench has recorded so far, so it belongs after the checks.
        for (const support::Bytes& frame : bench.Requests()) n += !OnlyReads(frame);
        return n;
    }

    support::UnitBench bench;
};

// Each call starts from an empty list and stores CheckStation's return value through failed, which
// must not be null.
std::vector<Line> Check(int32_t suite, uint32_t flags, int32_t* failed) {
    std::vector<Line> lines;
    ::fflush(stdout);
    *failed = CheckStation(suite, flags, Collect, &lines);
    return lines;
}

// Gives the first line whose checked text contains the part, or null, hence the ASSERT_NE before
// most uses. The pointer goes into the caller's vector and is dead once that vector is assigned
// again, so look lines up anew after each Check.
const Line* Find(const std::vector<Line>& lines, const std::string& part) {
    for (const Line& line : lines)
        if (line.checked.find(part) != std::string::npos) return &line;
    return nullptr;
}

TEST(CheckStation, TheWidestRunTouchesNeitherUnitNorServer) {
    // Built before the station, whose settings need the port it listens on.
    loopback::ScriptedServer server({"200\r\n"});
    Station station(server.Port());
    int32_t failed = 0;
    std::vector<Line> lines = Check(2, kWidest, &failed);

    const Line* settings = Find(lines, "station settings");
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->outcome, CheckPassed) << settings->checked;
    ASSERT_NE(Find(lines, "recovery image"), nullptr);
    EXPECT_EQ(Find(lines, "recovery image")->outcome, CheckPassed) << Find(lines, "recovery image")->checked;
    ASSERT_NE(Find(lines, "ZORedoD4.cfg"), nullptr);
    EXPECT_EQ(Find(lines, "ZORedoD4.cfg")->outcome, CheckPassed);
    ASSERT_NE(Find(lines, "test server"), nullptr);
    EXPECT_EQ(Find(lines, "test server")->outcome, CheckPassed) << Find(lines, "test server")->checked;
    ASSERT_NE(Find(lines, "an M4 answers"), nullptr);
    // The meter's port is not there: the one failure, with what to do about it.
    const Line* meter = Find(lines, "meter port");
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->outcome, CheckFailed);
    EXPECT_FALSE(meter->action.empty());
    EXPECT_EQ(failed, 1);

    // Without this, the zero writes below would also hold for a unit that had not been spoken to
    // at all.
    EXPECT_GT(station.bench.Requests().size(), 0u);
    EXPECT_EQ(station.Writes(), 0);
    // Identification only: nothing asked for, nothing reported.
    std::vector<std::string> seen = server.Lines();
    // Exactly one line, which proves that nothing followed the identification and makes the index
    // 0 below valid.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n");
}

TEST(CheckStation, SettingsFaultsAreListedWhole) {
    // Port 1 is a placeholder: this test scripts no server and looks at no server line.
    Station station(1);
    // Two needed keys gone, one more of the wrong kind; a scale no clock can run at and a key
    // nothing reads.
    station.bench.WriteSettings(station.Settings(1)
                                    .Remove("flash_keys.identity")
                                    .Remove("device.factory_settings_key")
                                    .SetString("flash_keys.calibration_log", "x")
                                    .Append("[clock]\nscale = 0\n[panel]\ncolour = 1\n"));
    int32_t failed = 0;
    std::vector<Line> lines = Check(2, kWidest, &failed);
    const Line* missing = Find(lines, "missing settings");
    // Both removed keys are searched for in this one line, so missing settings are reported
    // together, while a wrong kind or value gets a line of its own.
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->outcome, CheckFailed);
    EXPECT_NE(missing->checked.find("flash_keys.identity"), std::string::npos) << missing->checked;
    EXPECT_NE(missing->checked.find("device.factory_settings_key"), std::string::npos) << missing->checked;
    const Line* kind = Find(lines, "flash_keys.calibration_log must be");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->outcome, CheckFailed);
    const Line* scale = Find(lines, "clock.scale must be");
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->outcome, CheckFailed);
    const Line* unknown = Find(lines, "unknown setting");
    ASSERT_NE(unknown, nullptr);
    // A key that nothing reads is a warning, in contrast to the missing and wrong ones above,
    // which are failures.
    EXPECT_EQ(unknown->outcome, CheckWarning);
    EXPECT_NE(unknown->checked.find("panel.colour"), std::string::npos);
    // No value of the file reaches a message.
    for (const Line& line : lines) EXPECT_EQ(line.checked.find("A1B2C3D4"), std::string::npos) << line.checked;
    EXPECT_EQ(station.Writes(), 0);
}

// The README's own station.toml examples of the host's sections ([panel], [[preset]], [[fixture]]).
std::string ReadmeTomlExamples() {
    // A README that cannot be opened gives an empty text and so no examples; the section check in
    // the test below then fails.
    std::ifstream file(std::string(STATION_SOURCE_DIR) + "/README.md");
    std::stringstream all;
    all << file.rdbuf();
    const std::string text = all.str();
    std::string examples;
    for (size_t at = text.find("```toml\n"); at != std::string::npos; at = text.find("```toml\n", at)) {
        // Steps over the opening fence, which is 8 characters with its newline. The next search
        // starts from here too, so it cannot find the same block again.
        at += 8;
        size_t end = text.find("```", at);
        // The newline before the closing fence is part of the piece, so the blocks join on line
        // ends. Should a closing fence be missing, substr takes the rest of the text.
        examples += text.substr(at, end - at);
    }
    return examples;
}

// Changes the first occurrence only. A text without the searched part is a failure, so a reworded
// README cannot turn a misspelling case into one with nothing misspelt.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(CheckStation, TheHostSectionsAreKnownAndAMisspeltKeyInAnySectionIsNot) {
    Station station(1);
    const std::string examples = ReadmeTomlExamples();
    // Makes sure the examples cover the three host sections; otherwise the absence of warnings
    // below would say nothing about them.
    for (const char* section : {"[panel]", "[[preset]]", "[[fixture]]"})
        ASSERT_NE(examples.find(section), std::string::npos) << section;
    int32_t failed = 0;
    station.bench.WriteSettings(station.Settings(1).Append(examples));
    std::vector<Line> lines = Check(2, kWidest, &failed);
    ASSERT_NE(Find(lines, "station settings"), nullptr);
    for (const Line& line : lines) {
        // Other warnings may occur; what matters is that none of them is about an unknown key or a
        // host section.
        if (line.outcome != CheckWarning) continue;
        for (const char* word : {"unknown", "panel", "preset", "fixture"})
            EXPECT_EQ(line.checked.find(word), std::string::npos) << line.checked;
    }
    // Each case is the accepted file with one key misspelt, so the first "unknown setting" line
    // must be about that key. Keys in an array of tables are named without an index, as in
    // preset.flgs.
    struct Case {
        support::StationToml settings;
        const char* warned;
    } cases[] = {
        {station.Settings(1).SetString("meter.prot", "/dev/ttyS1").Append(examples), "meter.prot"},
        {station.Settings(1).Append(Replaced(examples, "listen =", "lisen =")), "panel.lisen"},
        {station.Settings(1).Append(Replaced(examples, "flags =", "flgs =")), "preset.flgs"},
        {station.Settings(1).Append(Replaced(examples, "usb_bus =", "usbbus =")), "fixture.usbbus"},
    };
    for (const Case& c : cases) {
        station.bench.WriteSettings(c.settings);
        lines = Check(2, kWidest, &failed);
        const Line* unknown = Find(lines, "unknown setting");
        ASSERT_NE(unknown, nullptr) << c.warned;
        EXPECT_EQ(unknown->outcome, CheckWarning);
        EXPECT_NE(unknown->checked.find(std::string(": unknown setting ") + c.warned), std::string::npos)
            << unknown->checked;
    }
}

TEST(CheckStation, StationFilesAndTheFixedSerial) {
    Station station(1);
    // A bare file name, so these removals rely on the bench's folder being the working directory.
    std::filesystem::remove("ZORedoD4.cfg");
    std::filesystem::remove("M4recovery_006606.bin");
    // The serial is hexadecimal: 1C03C892 is 470010002 in decimal, the form the message uses. The
    // MAC is MAC_H followed by MAC_L, 902E and 87002100, giving 90.2E.87.00.21.00.
    station.bench.Folder().Write("ZORedoD4_SN.cfg",
                                 "Serial:1C03C892\nMAC_L:87002100\nMAC_H:902E\nAuthCode_L:0\nAuthCode_H:0\n");
    int32_t failed = 0;
    std::vector<Line> lines = Check(2, FullSet | CalibrationRun | JigAttached | AssignSerial, &failed);
    ASSERT_NE(Find(lines, "ZORedoD4.cfg cannot be read"), nullptr);
    EXPECT_EQ(Find(lines, "ZORedoD4.cfg cannot be read")->outcome, CheckFailed);
    ASSERT_NE(Find(lines, "recovery image: no file"), nullptr);
    const Line* fixed = Find(lines, "EVERY unit gets serial 470010002 and MAC 90.2E.87.00.21.00");
    ASSERT_NE(fixed, nullptr);
    // A fixed serial is usable but would repeat from unit to unit, so it ranks as a warning and
    // not as a failure.
    EXPECT_EQ(fixed->outcome, CheckWarning);

    // The same file with just the serial changed, so the failure below comes from the serial and
    // not from the MAC.
    station.bench.Folder().Write("ZORedoD4_SN.cfg",
                                 "Serial:1\nMAC_L:87002100\nMAC_H:902E\nAuthCode_L:0\nAuthCode_H:0\n");
    // Assigning lines ends the life of what fixed points to; it must not be used from here on.
    lines = Check(2, FullSet | AssignSerial, &failed);
    ASSERT_NE(Find(lines, "gives serial 1,"), nullptr);
    EXPECT_EQ(Find(lines, "gives serial 1,")->outcome, CheckFailed);
    EXPECT_EQ(station.Writes(), 0);
}

TEST(CheckStation, AnImageThatIsNoRegularFileFailsWithoutBeingWaitedOn) {
    Station station(1);
    // The regular file has to go first, since a fifo cannot be made under a name that exists.
    std::filesystem::remove("M4recovery_006606.bin");
    ASSERT_TRUE(support::MakeFifo("M4recovery_006606.bin"));
    ASSERT_TRUE(support::MakeFifo("PackedWebPages.bin"));
    // Two runs are needed: the web pages belong to the short set, which kWidest does not include.
    struct Case {
        uint32_t flags;
        const char* fifo;
        const char* what;
    } cases[] = {
        {kWidest, "M4recovery_006606.bin", "recovery image M4recovery_006606.bin"},
        {ShortSet | JigAttached, "PackedWebPages.bin", "web pages file PackedWebPages.bin"},
    };
    for (const Case& c : cases) {
        int32_t failed = 0;
        std::vector<Line> lines;
        // Opening a fifo for reading blocks until a writer comes, and none does here. The time
        // limit turns such a wait into a failed expectation.
        EXPECT_TRUE(support::EndsWithin(std::chrono::seconds(1), station.bench.Path(c.fifo), [&] {
            lines = Check(2, c.flags, &failed);
        })) << c.what;
        const Line* line = Find(lines, std::string(c.what) + " is not a regular file");
        ASSERT_NE(line, nullptr) << c.what;
        EXPECT_EQ(line->outcome, CheckFailed);
        EXPECT_FALSE(line->action.empty());
    }
    EXPECT_EQ(station.Writes(), 0);
}

TEST(CheckStation, OnlyWhatTheRunUses) {
    // Built without a unit, so the search for one has to fail in each run below.
    Station station(1, false);
    std::filesystem::remove("station.toml");
    int32_t failed = 0;
    // The station without a jig reads no setting and no file: only the unit is looked for.
    std::vector<Line> lines = Check(2, NoJig, &failed);
    EXPECT_EQ(Find(lines, "ZORedoD4.cfg"), nullptr);
    EXPECT_EQ(Find(lines, "test server"), nullptr);
    ASSERT_NE(Find(lines, "no M4 answers"), nullptr);
    // The absent unit is the single failure, so the missing settings file was not counted.
    EXPECT_EQ(failed, 1);
    ASSERT_NE(Find(lines, "station settings"), nullptr);
    EXPECT_EQ(Find(lines, "station settings")->outcome, CheckPassed);
    // A wrong value the run does not use is worth a warning, not a fault.
    station.bench.WriteSettings(support::StationToml::Empty().SetString("server.port", "5001"));
    lines = Check(2, NoJig, &failed);
    ASSERT_NE(Find(lines, "server.port must be"), nullptr);
    EXPECT_EQ(Find(lines, "server.port must be")->outcome, CheckWarning);
    // Still 1, for the unit: a warning does not add to the count.
    EXPECT_EQ(failed, 1);
    std::filesystem::remove("station.toml");
    // The M5 calibration needs its keys, so a missing file is a failure there.
    lines = Check(3, FullSet | CalibrationRun, &failed);
    ASSERT_NE(Find(lines, "not found; this run needs"), nullptr);
    // The needed keys are named in the same line that reports the missing file.
    EXPECT_NE(Find(lines, "not found; this run needs")->checked.find("meter.port"), std::string::npos);
    ASSERT_NE(Find(lines, "no M5 answers"), nullptr);
    // There is no suite 4, and the answer is -1, which cannot be mistaken for a number of failed
    // checks.
    EXPECT_EQ(CheckStation(4, FullSet, Collect, &lines), -1);
}

}  // namespace
