// Slows down guessing of a web server's token: after a few wrong tokens from one address, each
// further one makes that address wait twice as long as the last before it may try again. A
// right token clears the address.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

struct GuessPolicy {
    int freeGuesses = 5;                        // wrong tokens answered without a wait
    std::chrono::milliseconds firstWait{1000};  // the wait after the first wrong one beyond those
    std::chrono::milliseconds longestWait{900000};
    // An address this long clear of wrong tokens after its wait starts over.
    std::chrono::seconds memory{3600};
};

class GuessThrottle {
public:
    explicit GuessThrottle(GuessPolicy policy) : policy_(policy) {}

    // Milliseconds the address must still wait at `now` (epoch seconds); 0 when it may try.
    int64_t WaitMs(const std::string& address, double now);
    // Counts a wrong token; the wait it starts, 0 while free guesses remain.
    int64_t Wrong(const std::string& address, double now);
    void Right(const std::string& address);

    // Addresses remembered at most, and how long one is remembered after its wait by default.
    static constexpr size_t kMaxAddresses = 4096;
    static constexpr double kMemorySeconds = 3600;

private:
    struct Guesses {
        int wrong = 0;
        int64_t notBefore = 0;  // epoch milliseconds: the end of its wait, or its last wrong token
    };
    GuessPolicy policy_;
    std::mutex mutex_;
    std::unordered_map<std::string, Guesses> byAddress_;
};

// The Retry-After value of a wait: whole seconds, rounded up, at least 1.
int64_t RetryAfterSeconds(int64_t waitMs);

}  // namespace web
