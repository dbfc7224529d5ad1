// m5update: updates the firmware of the M5 on USB from ./M5firmware_* and waits for a key.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "m5update/m5update.h"
#include "platform/command_line.h"
#include "src/firmware/image_files.h"

namespace {

constexpr const char* kImagePrefix = "M5firmware_";

// Only a terminal can take window requests; a pipe or a file gets no control bytes.
bool TerminalTakesWindowRequests() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// After the dialogue's "Could not find file." and "Error: 1": where the image was looked for.
void SayWhereNoImageWas() {
    char name[256] = {};
    FindImageFile(kImagePrefix, name);
    if (name[0] != '\0') return;
    std::error_code ec;
    std::string folder = std::filesystem::current_path(ec).string();
    std::printf(
        "\r\nNo firmware image: no file named %s* below %s; copy the image there, or start m5update in "
        "the image's folder\r\n",
        kImagePrefix, folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument but --help and --version is refused before a unit is opened: a mistyped
    // option must not start a flash.
    CLI::App app{
        "m5update: writes the first M5firmware_* image below the current folder into the M5 on USB "
        "(CVM_USB_BUS), restarts it and shows the versions it reads back"};
    app.name("m5update");
    app.set_version_flag("--version", "m5update " STATION_VERSION);
    app.failure_message(CLI::FailureMessage::help);
    if (auto exitCode = platform::ParseCommandLine(app, argc, argv)) return *exitCode;
    RunM5Update(TerminalTakesWindowRequests());
    SayWhereNoImageWas();
    return 0;
}
