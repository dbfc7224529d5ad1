// Bash completion of a program's command line, written from its CLI11 command tree: the
// subcommands and the options each takes. Hidden options are left out.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace platform {

// A script for bash-completion: `complete -F` of a function for program.
std::string BashCompletion(const CLI::App& app, const std::string& program);

}  // namespace platform
