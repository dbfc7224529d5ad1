#include "platform/console.h"

#include <atomic>
#include <cstdio>

namespace platform {

void StdConsole::Write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int StdConsole::ReadChar() {
    int c = std::fgetc(stdin);
    return c == EOF ? -1 : c;
}

int CapturedConsole::ReadChar() {
    if (inputPos_ >= input_.size()) return -1;
    return static_cast<unsigned char>(input_[inputPos_++]);
}

namespace {
std::atomic<Console*> installed{nullptr};
StdConsole& TheStdConsole() {
    static StdConsole console;
    return console;
}
}  // namespace

Console& CurrentConsole() {
    Console* console = installed.load();
    return console ? *console : TheStdConsole();
}

void InstallConsole(Console* console) { installed.store(console); }

ScopedConsole::ScopedConsole(Console* console) : previous_(installed.load()) { installed.store(console); }

ScopedConsole::~ScopedConsole() { installed.store(previous_); }

}  // namespace platform
