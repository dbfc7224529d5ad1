#include "platform/command_line.h"

#include <CLI/CLI.hpp>

namespace platform {

std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version: printed by exit, which gives 0
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the message; CLI11's own exit codes are not the station's
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace platform
