// `station check`: the checks of `station run`, alone.
#pragma once

#include <cstdint>
#include <string>

#include "host/commands/run_command.h"
#include "host/run/checks.h"

namespace host {

struct CheckOptions : SuiteRun {
    bool json = false;
};

// Prints the checks (every line, or JSON). Exit code: 0 every check passed (warnings allowed),
// 1 a check failed, 2 when the module or suite cannot be used.
int CheckCommand(const CheckOptions& options);

}  // namespace host
