/*
 * Routes output and key input through the installed console, or through stdin and stdout when
 * there is none. CoalescedConsole gathers text under its mutex and has no timer: held text moves
 * on when a later Write finds the interval over, or on a flush, a read or its end.
 */
#include "platform/console.h"

#include <atomic>
#include <cstdio>
#include <limits>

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
    // The cast keeps a byte of 0xFF at 255, apart from the -1 that means end of input.
    return static_cast<unsigned char>(input_[inputPos_++]);
}

CoalescedConsole::CoalescedConsole(Console& target, Clock* clock, double interval)
    : target_(target),
      clock_(clock ? *clock : realClock_),
      interval_(interval),
      lastFlush_(-std::numeric_limits<double>::infinity()) {}

CoalescedConsole::~CoalescedConsole() { Flush(); }

void CoalescedConsole::Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ += text;
    if (holding_) return;
    double now = clock_.Now();
    // A clock set back counts as the interval passed: the text never waits on a jump. The
    // microsecond spares an interval its rounding in epoch seconds.
    if (now - lastFlush_ >= interval_ - 1e-6 || now < lastFlush_) FlushLocked(now);
}

int CoalescedConsole::ReadChar() {
    // Flush lets the mutex go before the read blocks, so other threads can still write meanwhile.
    Flush();
    return target_.ReadChar();
}

void CoalescedConsole::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(clock_.Now());
}

void CoalescedConsole::Hold(bool holding) {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = holding;
}

void CoalescedConsole::FlushLocked(double now) {
    // Set even when nothing is held, so an empty flush also starts a new interval. The caller
    // holds mutex_, which keeps the pieces in order.
    lastFlush_ = now;
    if (held_.empty()) return;
    target_.Write(held_);
    held_.clear();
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

// Scopes must end in the reverse of their order, as each puts back the pointer it found, null
// included.
ScopedConsole::ScopedConsole(Console* console) : previous_(installed.load()) { installed.store(console); }

ScopedConsole::~ScopedConsole() { installed.store(previous_); }

}  // namespace platform
