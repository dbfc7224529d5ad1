// The command line of the station's programs (station, testserver, corvane-sim): one way of
// ending on --help, --version and a usage error.
#pragma once

#include <optional>

namespace CLI {
class App;
}

namespace platform {

// What a program exits with when its command line is not understood.
constexpr int kExitUsage = 2;

// Parses the command line into app. Nothing when the program goes on; otherwise what it exits
// with: 0 once --help or --version has printed, kExitUsage once the usage error has.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv);

}  // namespace platform
