// Standard output and key input through one seam, so tests can capture and script them.
#pragma once

#include <string>
#include <string_view>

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
