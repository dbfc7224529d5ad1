// Log lines that a flood of connections brings by the thousand (refused, closed to make room,
// not identified in time): of each kind, the first after a quiet second is written as it is,
// the rest are counted and written as one summary line a second.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "testserver/protocol.h"

namespace testserver {

class FloodLog {
public:
    using Clock = std::chrono::steady_clock;
    enum Kind { kRefused, kMadeRoom, kNotIdentified, kKinds };

    explicit FloodLog(Log log) : log_(std::move(log)) {}
    // One event of the kind; line makes its own text when it is written as it is.
    void Note(Kind kind, Clock::time_point now, const std::function<std::string()>& line);
    // Writes the summaries whose second has passed.
    void Flush(Clock::time_point now);

private:
    struct Counter {
        Clock::time_point lastLine{};
        size_t untold = 0;
    };
    Log log_;
    std::array<Counter, kKinds> counters_{};
};

}  // namespace testserver
