/*
 * Diverts the process's stdout into a temporary file and later hands back what was written. Begin
 * parks the real stdout in saved_, which also marks a capture as running; End restores it and
 * reads the file. SettledText works on plain strings and needs no capture.
 */
#include "host/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace host {

ConsoleCapture::~ConsoleCapture() {
    if (saved_ >= 0) End();
}

bool ConsoleCapture::Begin() {
    std::fflush(stdout);
    char path[] = "/tmp/station-console-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) return false;
    unlink(path);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0) {
        if (saved_ >= 0) close(saved_);
        close(file_);
        saved_ = file_ = -1;
        return false;
    }
    return true;
}

std::string ConsoleCapture::End() {
    if (saved_ < 0) return {};
    // Text still in stdio's buffer belongs to the capture, so it must reach the file before stdout
    // is switched back.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    std::string text;
    // file_ shares its offset with the diverted stdout, so it stands at the end until rewound.
    if (lseek(file_, 0, SEEK_SET) == 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(file_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    }
    close(file_);
    file_ = -1;
    return text;
}

std::string SettledText(const std::string& console) {
    std::string out, line;
    for (size_t i = 0; i < console.size(); ++i) {
        char c = console[i];
        if (c == '\r' && i + 1 < console.size() && console[i + 1] == '\n') continue;
        // A lone CR starts the line over: "10%", CR, "20%", LF leaves just 20%.
        if (c == '\r') {
            line.clear();
        } else if (c == '\n') {
            out += line + "\n";
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out += line + "\n";
    return out;
}

}  // namespace host
