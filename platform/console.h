// Standard output and key input through one seam, so tests can capture and script them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

class Console {
public:
    virtual ~Console() = default;
    virtual void Write(std::string_view text) = 0;
    // One character of input, or -1 at end of input.
    virtual int ReadChar() = 0;
};

// Writes to stdout (flushed, so progress lines show at once) and reads stdin.
class StdConsole : public Console {
public:
    void Write(std::string_view text) override;
    int ReadChar() override;
};

// Keeps what is written; hands out scripted input.
class CapturedConsole : public Console {
public:
    explicit CapturedConsole(std::string input = {}) : input_(std::move(input)) {}
    void Write(std::string_view text) override { output_ += text; }
    int ReadChar() override;
    const std::string& Output() const { return output_; }
    void Clear() { output_.clear(); }
    void AddInput(std::string_view more) { input_ += more; }

private:
    std::string input_;
    size_t inputPos_ = 0;
    std::string output_;
};

// Holds what is written and hands it on to `target` in one piece, at most every `interval`
// seconds (the first text goes out at once), of real time unless another clock is given. What
// it holds goes out on Flush, before any read (a prompt is on the screen before the operator is
// asked) and when it ends, so `target` receives exactly the bytes written, in their order.
// Safe to share between threads; `target` and `clock` must outlive it.
class CoalescedConsole : public Console {
public:
    explicit CoalescedConsole(Console& target, Clock* clock = nullptr, double interval = 0.05);
    ~CoalescedConsole() override;
    CoalescedConsole(const CoalescedConsole&) = delete;
    CoalescedConsole& operator=(const CoalescedConsole&) = delete;
    void Write(std::string_view text) override;
    int ReadChar() override;
    void Flush();
    // While held, time passes nothing on: only Flush, a read or the end do.
    void Hold(bool holding);

private:
    void FlushLocked(double now);

    Console& target_;
    RealClock realClock_;
    Clock& clock_;
    const double interval_;
    std::mutex mutex_;
    std::string held_;
    double lastFlush_;
    bool holding_ = false;
};

// The console in force; stdout/stdin until one is installed (the caller keeps ownership).
Console& CurrentConsole();
void InstallConsole(Console* console);

// Installs a console for the length of a scope.
class ScopedConsole {
public:
    explicit ScopedConsole(Console* console);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

private:
    Console* previous_;
};

}  // namespace platform
