// What every fuzz target shares: a virtual clock so that no wait is real, a private working
// folder for targets that must go through files, and a byte reader over the input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"

namespace fuzzsupport {

// Installs a virtual clock once for the whole process.
inline platform::VirtualClock& Clock() {
    static platform::VirtualClock* clock = [] {
        auto* c = new platform::VirtualClock();
        platform::InstallClock(c);
        return c;
    }();
    return *clock;
}

// Drops what the code under test prints: a fuzzer's output is its own report.
class QuietConsole : public platform::Console {
public:
    void Write(std::string_view) override {}
    int ReadChar() override { return -1; }
};

// Installs the quiet console once for the whole process.
inline void Quiet() {
    static QuietConsole* console = [] {
        auto* c = new QuietConsole();
        platform::InstallConsole(c);
        return c;
    }();
    (void)console;
}

// A fresh folder under TMPDIR, made once; files the target writes stay in it.
inline const std::string& WorkFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/station-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    return folder;
}

// Works in the folder while it lives, for code that opens files by plain names; the fuzzer
// itself keeps its own working folder, where its corpus paths lead.
class InWorkFolder {
public:
    InWorkFolder() : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (previous_ < 0 || chdir(WorkFolder().c_str()) != 0) std::abort();
    }
    ~InWorkFolder() {
        if (fchdir(previous_) != 0) std::abort();
        close(previous_);
    }
    InWorkFolder(const InWorkFolder&) = delete;
    InWorkFolder& operator=(const InWorkFolder&) = delete;

private:
    int previous_;
};

inline void WriteFile(const char* name, std::string_view bytes) {
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

// Takes bytes off the front of the input; runs dry with zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
    // Up to the next separator byte (not included) or the end.
    std::string_view Until(uint8_t separator) {
        size_t start = pos_;
        while (pos_ < size_ && data_[pos_] != separator) ++pos_;
        std::string_view piece(reinterpret_cast<const char*>(data_ + start), pos_ - start);
        if (pos_ < size_) ++pos_;
        return piece;
    }
    std::string_view Rest() {
        std::string_view piece(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return piece;
    }
    bool Empty() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzsupport
