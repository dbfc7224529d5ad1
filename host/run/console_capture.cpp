/*
 * Diverts the process's stdout into a pipe and collects what arrives, and reduces console text to
 * its final lines. Begin swaps the descriptor and starts a reader thread; End swaps it back, which
 * lets the reader finish, and joins it before taking text_. A saved_ of 0 or more marks a capture
 * in progress.
 */
#include "host/run/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace host {

ConsoleCapture::~ConsoleCapture() {
    if (saved_ >= 0) End();
}

bool ConsoleCapture::Begin(Sink sink) {
    // Text printed earlier but still buffered would otherwise end up in the pipe.
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        if (saved_ >= 0) close(saved_);
        close(fds[0]);
        close(fds[1]);
        saved_ = -1;
        return false;
    }
    // Stdout now holds the write end; a second open copy here would keep the reader from ever
    // seeing the end.
    close(fds[1]);
    read_ = fds[0];
    text_.clear();
    reader_ = std::thread([this, sink = std::move(sink)] {
        char chunk[4096];
        while (true) {
            ssize_t n = read(read_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text_.append(chunk, static_cast<size_t>(n));
            if (sink) sink(std::string_view(chunk, static_cast<size_t>(n)));
        }
    });
    return true;
}

std::string ConsoleCapture::End() {
    if (saved_ < 0) return {};
    // Flushed while stdout is still the pipe, or the last buffered text would miss the capture.
    std::fflush(stdout);
    // Putting stdout back closes the pipe's last writer: the reader sees its end.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
    close(read_);
    read_ = -1;
    return std::move(text_);
}

std::string SettledText(const std::string& console) {
    std::string out, line;
    for (size_t i = 0; i < console.size(); ++i) {
        char c = console[i];
        if (c == '\r' && i + 1 < console.size() && console[i + 1] == '\n') continue;
        // "10%\r20%\n" comes out as "20%\n".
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
