// m5update: updates the firmware of the M5 on USB from ./M5firmware_* and waits for a key.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "m5update/m5update.h"

namespace {

// Only a terminal can take window requests; a pipe or a file gets no control bytes.
bool TerminalTakesWindowRequests() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

int main() {
    RunM5Update(TerminalTakesWindowRequests());
    return 0;
}
