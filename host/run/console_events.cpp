/*
 * Prints a run's progress through its own copy of stdout, which keeps reaching the console while
 * stdout itself is diverted. TestStarted launches a ticker thread that redraws the elapsed time,
 * TestOutput prints the test's text under a margin, and TestEnded stops the ticker and prints the
 * outcome. Both threads write under mutex_, and atLineStart_ tells them whether the cursor is free
 * for a new line.
 */
#include "host/run/console_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/common/utf8_text.h"
#include "src/module/run_status.h"

namespace host {

namespace {
constexpr const char* kMargin = "      | ";
}

ConsoleEvents::ConsoleEvents(bool live) {
    std::fflush(stdout);
    // The copy is taken here, so the object has to be built before stdout is diverted.
    terminal_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    live_ = live && terminal_ >= 0 && isatty(terminal_);
}

ConsoleEvents::~ConsoleEvents() {
    StopTicker();
    if (terminal_ >= 0) close(terminal_);
}

void ConsoleEvents::Write(std::string_view text) {
    if (terminal_ < 0) return;
    while (!text.empty()) {
        // A write may take only part of the text, so the rest is tried again. An error other than
        // an interruption drops the rest and the run goes on.
        ssize_t n = write(terminal_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void ConsoleEvents::ClearTicker() {
    if (!tickerShown_) return;
    // Returns to the first column and erases to the end of the line.
    Write("\r\033[K");
    tickerShown_ = false;
}

void ConsoleEvents::TestStarted(const RunOutcome& run, int32_t index) {
    std::fflush(stdout);
    if (!live_) return;
    StopTicker();
    running_ = true;
    std::string name = run.names[index];
    ticker_ = std::thread([this, index, name] {
        auto begin = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_) {
            // Only on a line of its own: a test's progress line stays as the test left it.
            if (atLineStart_) {
                double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                char line[160];
                std::snprintf(line, sizeof line, "\r%2d  %-26s %6.1f s ", index, name.c_str(), elapsed);
                Write(line);
                tickerShown_ = true;
            }
            // Redraws about ten times a second. The wait releases the mutex, so test output can be
            // printed in between, and StopTicker ends it early.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
        }
        ClearTicker();
    });
}

void ConsoleEvents::TestOutput(int32_t, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearTicker();
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n') {
            shown += '\n';
            atLineStart_ = true;
            continue;
        }
        if (c == '\r') {
            // A progress line rewritten in place keeps its margin.
            shown += '\r';
            // The margin is due again: "10%\r20%" is written as margin, 10%, return, margin, 20%.
            atLineStart_ = true;
            continue;
        }
        if (atLineStart_) {
            shown += kMargin;
            atLineStart_ = false;
        }
        shown += c;
    }
    Write(shown);
}

void ConsoleEvents::TestEnded(const RunOutcome&, const TestRecord& r) {
    // Before the lock is taken: the ticker needs the mutex to finish, so joining it while holding
    // the mutex would never return.
    StopTicker();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!atLineStart_) Write("\n");
    atLineStart_ = true;
    char line[1024];
    std::snprintf(line, sizeof line, "%2d  %-26s %-8s %6.2f s  %s\n", r.index, VisibleText(r.name).c_str(),
                  run_status::TestStatusName(r.status), r.duration, VisibleText(r.resultText).c_str());
    Write(line);
}

void ConsoleEvents::StopTicker() {
    {
        // Changed under the mutex so that the ticker cannot miss the wake-up between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

}  // namespace host
