/*
 * Tracks, per address under one mutex, how many wrong tokens came and until when the next try must
 * wait; callers ask WaitMs before comparing a token, then report the result with Wrong or Right.
 */
#include "web/guessing.h"

#include <algorithm>
#include <cmath>

namespace web {

namespace {
int64_t Milliseconds(double seconds) { return std::llround(seconds * 1000); }
}  // namespace

int64_t GuessThrottle::WaitMs(const std::string& address, double now) {
    int64_t nowMs = Milliseconds(now);
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end() || nowMs >= it->second.notBefore) return 0;
    return it->second.notBefore - nowMs;
}

int64_t GuessThrottle::Wrong(const std::string& address, double now) {
    int64_t nowMs = Milliseconds(now);
    const int64_t memoryMs = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.memory).count();
    std::lock_guard lock(mutex_);
    if (byAddress_.size() >= kMaxAddresses && !byAddress_.count(address)) {
        // Entries past their memory go first; if none is, an arbitrary one is dropped, so the map
        // never exceeds kMaxAddresses.
        std::erase_if(byAddress_, [nowMs, memoryMs](const auto& a) { return nowMs - a.second.notBefore > memoryMs; });
        if (byAddress_.size() >= kMaxAddresses) byAddress_.erase(byAddress_.begin());
    }
    Guesses& g = byAddress_[address];
    if (g.wrong > 0 && nowMs - g.notBefore > memoryMs) g = {};
    ++g.wrong;
    g.notBefore = nowMs;
    if (g.wrong <= policy_.freeGuesses) return 0;
    // With the default policy the 6th wrong token gives 0 doublings and 1000 ms, the 8th 2 and
    // 4000 ms; from the 16th on longestWait caps it.
    int doublings = std::min(g.wrong - policy_.freeGuesses - 1, 40);
    double ms = static_cast<double>(policy_.firstWait.count()) * std::ldexp(1.0, doublings);
    int64_t wait = static_cast<int64_t>(std::min(ms, static_cast<double>(policy_.longestWait.count())));
    g.notBefore = nowMs + wait;
    return wait;
}

void GuessThrottle::Right(const std::string& address) {
    std::lock_guard lock(mutex_);
    byAddress_.erase(address);
}

int64_t RetryAfterSeconds(int64_t waitMs) { return std::max<int64_t>(1, (waitMs + 999) / 1000); }

}  // namespace web
