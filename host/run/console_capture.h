// Takes what a test prints on the process's stdout while it runs: each piece goes to a sink
// as it is printed (the console shows it at once) and the whole is kept for the run's record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace host {

class ConsoleCapture {
public:
    using Sink = std::function<void(std::string_view)>;
    ConsoleCapture() = default;
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Sends stdout into a pipe from now on; a reader thread hands each piece to sink. False
    // when that cannot be done (output then goes where it went before).
    bool Begin(Sink sink);
    // Restores stdout and returns all that was printed in between.
    std::string End();

private:
    int saved_ = -1;
    int read_ = -1;
    std::thread reader_;
    std::string text_;
};

// A console text as lines a person reads: every progress line rewritten in place with "\r"
// keeps only its last form; CR LF and LF end lines.
std::string SettledText(const std::string& console);

}  // namespace host
