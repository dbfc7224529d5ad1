// What each program says when a new user gets something wrong: every message names the file,
// folder or value at fault and the next step, and the program exits with its documented code.
// One row per case: the set-up of a fresh folder, the command, the exit code and the texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test/messages/run_program.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using messages_test::Ran;
using messages_test::RunProgram;

// The table is built before any folder or port exists, so texts carry placeholders that the test
// fills in: {dir} in shows, {port} in shows and environment. Arguments and hidden texts are used
// as they stand.
struct Case {
    const char* name;
    // Called without a check, so it must not be empty; a row with nothing to set up passes
    // Nothing. It returns void, which the ASSERT macros inside need.
    std::function<void(support::TempFolder&)> prepare;  // the folder before the program runs
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exitCode;
    // Each text is looked for after the end of the one before, so swapping two entries changes
    // what the row demands.
    std::vector<std::string> shows;                     // in this order
    std::vector<std::string> hidden{};                  // nowhere in the output
    // May be left out. It also releases what prepare took, such as a held port.
    std::function<void(support::TempFolder&)> after{};  // what must hold of the folder afterwards
};

// The meter port another program holds while a case runs.
int heldPort = -1;
// The port another program listens on while a case runs: {port} in a case's texts.
std::string heldTcpPort;

// Found by GoogleTest when it prints a parameter; without it a failure would show the struct as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Nothing(support::TempFolder&) {}

// Passing the error code picks the overload of exists that reports a failure there instead of
// throwing.
void NoRecord(support::TempFolder& folder) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(folder.Path("results"), ec)) << "a run that was refused made its results folder";
}

const Case kCases[] = {
    {"RunFlagsNoTestKnows",
     Nothing,
     "station",
     {"run", "--suite", "2", "--flags", "0x2"},
     {},
     2,
     {"run flag bits 0x2 are known to no test; the run flags are RestoreFactory"},
     {"status: passed"},
     NoRecord},
    {"RunFlagsMixingKnownAndUnknownBits",
     Nothing,
     "station",
     {"run", "--suite", "2", "--flags", "FullSet,0x1000002"},
     {},
     2,
     {"run flag bits 0x1000002 are known to no test"},
     {},
     NoRecord},
    {"RunSelectingNoTest",
     Nothing,
     "station",
     {"run", "--suite", "2", "--flags", "SetClock"},
     {},
     2,
     {"suite 2 with run flags SetClock selects no test; `station list --suite 2 --flags ...`"},
     {"status: passed", "0 of 0"},
     NoRecord},
    {"MisspeltOptionBeforeTheRequiredOne",
     Nothing,
     "station",
     {"run", "--flag", "FullSet"},
     {},
     2,
     {"unknown option: --flag", "--suite is required"},
     {},
     NoRecord},
    {"ResultsOfAFolderThatIsNotThere",
     Nothing,
     "station",
     {"results"},
     {},
     1,
     {"no records folder results: it does not exist; give the folder the runs wrote with --results DIR"}},
    {"ResultsOfAFileInTheFoldersPlace",
     [](support::TempFolder& f) { f.Write("records", "not a folder"); },
     "station",
     {"results", "--results", "records"},
     {},
     1,
     {"no records folder records: it is not a folder"}},
    {"ResultsWithABadDateIsUsage",
     Nothing,
     "station",
     {"results", "--since", "19.12.2026"},
     {},
     2,
     {"--since wants a date as YYYY-MM-DD, not \"19.12.2026\""}},
    {"ResultsAsJsonWithTheHighestSerialAndMac",
     [](support::TempFolder& f) {
         // mac goes into the JSON as it is, so the caller brings the quotes for an address and
         // leaves them off for null.
         auto record = [](uint64_t serial, const char* mac, const char* start) {
             return std::string(R"({"schema": 1, "status": "passed", "suite": 2, "serialNumber": )") +
                    std::to_string(serial) + R"(, "mac": )" + mac + R"(, "startTime": ")" + start +
                    R"(", "tests": []})";
         };
         // The highest serial and the highest address sit in different records on purpose:
         // 470010007 has the address ending in 05, 470010003 the one ending in 0A. The expected
         // "highest" pairs 470010007 with 0A, so each maximum must be found on its own.
         f.Write("results/unit-470010007-suite2-a.json",
                 record(470010007, "\"90.2E.87.00.21.05\"", "2026-12-18T10:00:00Z"));
         f.Write("results/unit-470010003-suite2-b.json",
                 record(470010003, "\"90.2E.87.00.21.0A\"", "2026-12-19T10:00:00Z"));
         // A record without a serial or address: it is listed with serial 0 but must not disturb
         // the highest values, though it has the latest start.
         f.Write("results/unit-0-suite2-c.json", record(0, "null", "2026-12-19T11:00:00Z"));
     },
     "station",
     {"results", "--json"},
     {},
     0,
     {R"("serialNumber": 0)", R"("serialNumber": 470010003)", R"("serialNumber": 470010007)",
      R"("highest": {
    "serial": 470010007,
    "mac": "90.2E.87.00.21.0A"
  })"}},
    {"M5UpdateHelp",
     Nothing,
     "m5update",
     {"--help"},
     {},
     0,
     {"Usage: m5update [OPTIONS]", "--version"},
     {"CVM Version", "Error:"}},
    {"M5UpdateVersion", Nothing, "m5update", {"--version"}, {}, 0, {"m5update " STATION_VERSION}, {"CVM Version"}},
    {"M5UpdateRefusesAnyOtherArgument",
     Nothing,
     "m5update",
     {"--force"},
     {},
     2,
     {"The following argument was not expected: --force", "Usage: m5update [OPTIONS]"},
     {"CVM Version", "Error:"}},
    {"M5UpdateWithoutAnImageSaysWhereItLooked",
     Nothing,
     "m5update",
     {},
     {},
     0,
     {"Error: 1227", "Press Enter key to continue", "No firmware image: no file named M5firmware_* below {dir}"}},
    {"CheckInAnEmptyFolderPointsToTheInstalledFiles",
     Nothing,
     "station",
     {"check"},
     {},
     1,
     {"station settings station.toml not found",
      "-> copy /etc/corvane/station.toml (or /usr/share/doc/corvane-station/examples/station.toml) here",
      "ZORedoD4.cfg cannot be read in the working folder",
      "-> copy /usr/share/doc/corvane-station/examples/ZORedoD4.cfg here and set its eight lines",
      "no M4 answers on the USB bus folder {dir}/bus (1227), which does not exist"},
     {"README"}},
    {"CheckWarnsOfTheShippedPlaceholdersAndAMissingMeterPort",
     [](support::TempFolder& f) {
         // The three values set to 0 are the ones the warning must name, in its order. The meter
         // path lies in the fresh folder, where nothing creates it.
         f.Write("station.toml", support::StationToml()
                                     .SetHex("server.password", 0)
                                     .FlashKey("image_a", 0)
                                     .FlashKey("identity", 0)
                                     .MeterPort(f.Path("no-meter")));
     },
     "station",
     {"check"},
     {},
     1,
     {"WARN  station.toml: server.password, flash_keys.image_a, flash_keys.identity are still 0, the shipped "
      "placeholder",
      "meter port {dir}/no-meter cannot be opened: it does not exist"}},
    {"CheckSaysTheMeterPortIsBusy",
     [](support::TempFolder& f) {
         f.Write("station.toml", support::StationToml().MeterPort(f.Path("meter")));
         f.Write("meter", "");
         // Kept open until after runs, because closing the descriptor would drop the lock.
         // O_CLOEXEC keeps it from passing to the program under test.
         heldPort = open(f.Path("meter").c_str(), O_RDWR | O_CLOEXEC);
         // A flock belongs to the open file, so the program, which opens the path anew, finds it
         // locked. LOCK_NB makes a lock that cannot be had fail at once instead of hanging the
         // test.
         ASSERT_EQ(flock(heldPort, LOCK_EX | LOCK_NB), 0);
     },
     "station",
     {"check"},
     {},
     1,
     {"meter port {dir}/meter cannot be opened: it is busy: another program holds it",
      "-> end the program that holds it"},
     {"still 0"},
     [](support::TempFolder&) { close(heldPort); }},
    {"CheckTakesTheShippedExampleStationFile",
     [](support::TempFolder& f) {
         // Copied from the source tree, so the row tests the very example that is packaged. It
         // supplies no other file, and the check as a whole is still expected to end with 1.
         fs::copy_file(std::string(STATION_SOURCE_DIR) + "/packaging/examples/ZORedoD4.cfg", f.Path("ZORedoD4.cfg"));
     },
     "station",
     {"check"},
     {},
     1,
     {"ok    ZORedoD4.cfg: 8 lines, every field there"}},
    {"SimOnAPortItCannotHaveSaysWhatToPass",
     [](support::TempFolder&) {
         // Takes a port and keeps listening on it, so the simulator's own bind meets an address in
         // use. The port in sa is 0, which lets the system choose a free one and avoids a clash
         // with whatever else runs on the machine.
         heldPort = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in sa{};
         sa.sin_family = AF_INET;
         sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(bind(heldPort, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
         ASSERT_EQ(listen(heldPort, 1), 0);
         socklen_t length = sizeof sa;
         // Only now is the chosen port known; sin_port is in network byte order, hence ntohs.
         getsockname(heldPort, reinterpret_cast<sockaddr*>(&sa), &length);
         heldTcpPort = std::to_string(ntohs(sa.sin_port));
     },
     "corvane-sim",
     {},
     {"CVM_TCP_PORT={port}"},
     1,
     {"corvane-sim: no station.toml: every flash region stays locked; give the flash keys with --settings FILE",
      "tcp 127.0.0.1:{port}: Address already in use; pass --tcp HOST:PORT to listen elsewhere", "or --usb-bus DIR"},
     {},
     [](support::TempFolder&) { close(heldPort); }},
    {"SimHelpNamesTheDefaultPort", Nothing, "corvane-sim", {"--help"}, {}, 0, {"127.0.0.1:502"}},
    {"ListAsJson",
     Nothing,
     "station",
     {"list", "--suite", "2", "--flags", "NoJig", "--json"},
     {},
     0,
     {R"("module": "ZOredoD4 1.27")", R"("suite": 2)", R"("runFlags": "0x400")", R"("runFlagNames": "NoJig")",
      R"("testCount": 4)", R"("reportIndex": null)", R"("index": 0)", R"("index": 3)"}},
};

class NextStep : public ::testing::TestWithParam<Case> {};

// The order matters: prepare runs first, as it may set heldTcpPort, then the placeholders are
// filled, then the program runs in the prepared folder. The checks use EXPECT, so a wrong output
// does not keep after from running.
TEST_P(NextStep, SaysWhatToDoAndExitsWithItsCode) {
    const Case& c = GetParam();
    support::TempFolder folder("next-step");
    c.prepare(folder);
    // Reads heldTcpPort when called, not when defined. With port 40001, "CVM_TCP_PORT={port}"
    // becomes "CVM_TCP_PORT=40001"; the 6 is the length of "{port}".
    auto withPort = [](std::string text) {
        for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, heldTcpPort);
        return text;
    };
    std::vector<std::string> environment;
    for (const std::string& e : c.environment) environment.push_back(withPort(e));
    Ran ran = RunProgram(folder.Path(), c.program, c.arguments, environment);
    // Only for the failure messages, so that a failed row can be repeated by hand.
    std::string command = c.program;
    for (const auto& a : c.arguments) command += " " + a;
    EXPECT_EQ(ran.code, c.exitCode) << command << "\n" << ran.output;
    size_t from = 0;
    // Taken by value, because the case is const and the placeholders are replaced in the copy.
    for (std::string text : c.shows) {
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, folder.Path());
        text = withPort(text);
        size_t at = ran.output.find(text, from);
        EXPECT_NE(at, std::string::npos) << command << "\nwanted: " << text << "\n" << ran.output;
        // A text that is missing leaves from where it was, so the ones after it are still looked
        // for and each gets its own report.
        if (at != std::string::npos) from = at + text.size();
    }
    // Searched from the start of the output, not from where the last wanted text ended.
    for (const std::string& text : c.hidden)
        EXPECT_EQ(ran.output.find(text), std::string::npos) << command << "\nunwanted: " << text << "\n" << ran.output;
    if (c.after) c.after(folder);
}

// The row's name becomes the test's name, so it must be unique in the table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, NextStep, ::testing::ValuesIn(kCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
