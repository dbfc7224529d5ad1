// Keeps what a test prints on the process's stdout while it runs, so the host can show it
// under the test's line and keep it in the run's record.
#pragma once

#include <string>

namespace host {

class ConsoleCapture {
public:
    ConsoleCapture() = default;
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Sends stdout into a temporary file from now on; false when that cannot be done (output
    // then goes where it went before).
    bool Begin();
    // Restores stdout and returns what was printed in between.
    std::string End();

private:
    int saved_ = -1;
    int file_ = -1;
};

// A console text as lines a person reads: every progress line rewritten in place with "\r"
// keeps only its last form; CR LF and LF end lines.
std::string SettledText(const std::string& console);

}  // namespace host
