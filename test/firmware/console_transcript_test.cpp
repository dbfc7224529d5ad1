// The whole console output of updates, byte for byte, against transcripts kept beside the
// tests (test/firmware/transcripts/, recorded from a tool that wrote each piece at once), and
// the number of writes the console receives for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "m5update/m5update.h"
#include "platform/console.h"
#include "src/firmware/upgrade.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::MakeImage;
using firmware_test::UpdateUnit;
using firmware_test::WriteFile;
using support::UnitBench;

constexpr uint32_t kM5Firmware = 100008001;

// Counts the writes it receives and notes how much had arrived at each read.
class CountingConsole : public platform::CapturedConsole {
public:
    using CapturedConsole::CapturedConsole;
    void Write(std::string_view text) override {
        ++writes;
        CapturedConsole::Write(text);
    }
    int ReadChar() override {
        outputAtReads.push_back(Output());
        return CapturedConsole::ReadChar();
    }
    int writes = 0;
    std::vector<std::string> outputAtReads;
};

using Run = void (*)(UnitBench& bench, CountingConsole& console);

struct Transcript {
    const char* name;  // the file under test/firmware/transcripts/
    uint16_t packetSize;
    // Runs the update on the bench, with the unit's handle opened where it needs one.
    Run run;
    // Reads of a key, each after the prompt before it: "Press any key", "Press Enter key ...".
    std::vector<std::string> prompts;
    // Writes made outside the update (the tool's own lines before and after it).
    int toolWrites;
    // The counts of the restart wait, each written once: 0 to 14 s.
    int waitCounts;
};

std::string TranscriptPath(const char* name) {
    return std::string(STATION_SOURCE_DIR) + "/test/firmware/transcripts/" + name;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Transcript kTranscripts[] = {
    // The tool from its first line to its last key, 64 pages in requests of 32 bytes.
    {"m5update_64_pages.bin",
     64,
     [](UnitBench&, CountingConsole& console) {
         WriteFile("M5firmware_1_30.bin", MakeImage(kM5Firmware, 1.3f, 64 * 4096));
         console.AddInput("y\n");
         RunM5Update(false);
     },
     {"Press any key", "Press Enter key to continue"},
     4,
     15},
    // Gone from the bus after the device check, the erases, the info erase, a page and a bit.
    {"pulled_mid_write.bin",
     512,
     [](UnitBench& bench, CountingConsole&) {
         WriteFile("image.bin", MakeImage(kM5Firmware, 1.3f, 4 * 4096));
         int32_t handle = bench.OpenHandle();
         const size_t pulledAfter = bench.Requests().size() + 1 + 512 + 1 + 16 + 5;
         bench.fault = [&bench, pulledAfter](const support::Bytes&) {
             return bench.Requests().size() > pulledAfter ? support::Answer::Dropped() : support::Answer();
         };
         UpgradeFromFile(handle, "image.bin", 1);
     },
     {},
     0,
     0},
    // A refusal before any erase, with the setting it missed.
    {"missing_setting.bin",
     512,
     [](UnitBench& bench, CountingConsole&) {
         bench.WriteSettings(support::StationToml().Remove("device.restart_command"));
         WriteFile("image.bin", MakeImage(kM5Firmware, 1.3f, 4096));
         UpgradeFromFile(bench.OpenHandle(), "image.bin", 1);
     },
     {},
     0,
     0},
};

TEST(ConsoleTranscript, EveryUpdateWritesTheRecordedBytesInFewWrites) {
    const bool record = std::getenv("STATION_RECORD_TRANSCRIPTS") != nullptr;
    for (const Transcript& t : kTranscripts) {
        SCOPED_TRACE(t.name);
        UpdateUnit unit;
        unit.packetSize = t.packetSize;
        UnitBench bench(unit.Bench());
        CountingConsole console;
        platform::ScopedConsole scoped(&console);
        auto start = std::chrono::steady_clock::now();
        t.run(bench, console);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The bench's temporary folder, in a refusal that names station.toml, is the same
        // placeholder in every run.
        std::string output = console.Output();
        const std::string folder = bench.Path("");
        for (size_t at; (at = output.find(folder)) != std::string::npos;) output.replace(at, folder.size(), "FOLDER/");
        if (record) {
            std::ofstream(TranscriptPath(t.name), std::ios::binary) << output;
            continue;
        }
        EXPECT_EQ(output, ReadWhole(TranscriptPath(t.name)));
        // The update's first piece at once, then one every 50 ms of real time at most, one for
        // each count of the restart wait, and what it still held when it ended.
        EXPECT_LE(console.writes, t.toolWrites + 2 + int(seconds / 0.05) + t.waitCounts) << seconds << " s";
        ASSERT_EQ(console.outputAtReads.size(), t.prompts.size());
        for (size_t i = 0; i < t.prompts.size(); ++i) {
            const std::string& before = console.outputAtReads[i];
            ASSERT_GE(before.size(), t.prompts[i].size());
            EXPECT_EQ(before.substr(before.size() - t.prompts[i].size()), t.prompts[i]);
        }
    }
    if (record) GTEST_SKIP() << "transcripts recorded";
}

}  // namespace
