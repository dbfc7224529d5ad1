/*
 * Keeps one counter per kind of event. Note either writes a line at once or adds to the counter,
 * and Flush turns a counter into a summary and clears it. No timer runs here, so counted events
 * reach the log only when the caller calls Flush.
 */
#include "testserver/flood_log.h"

#include <cstdio>

namespace testserver {

namespace {

constexpr std::chrono::seconds kSummaryEvery{1};

const char* const kSummaries[FloodLog::kKinds] = {
    " more connections refused (--max-connections, --max-connections-per-address)",
    " more unidentified connections closed to make room for new ones",
    " more connections closed, not identified in time (--identify-seconds)",
};

}  // namespace

void FloodLog::Note(Kind kind, Clock::time_point now, const std::function<std::string()>& line) {
    Counter& c = counters_[kind];
    // While a count is pending, even a late event joins it, so the summary comes before any new
    // single line.
    if (c.untold == 0 && now - c.lastLine >= kSummaryEvery) {
        log_(line());
        c.lastLine = now;
        return;
    }
    ++c.untold;
}

void FloodLog::Flush(Clock::time_point now) {
    for (size_t k = 0; k < kKinds; ++k) {
        Counter& c = counters_[k];
        if (c.untold == 0 || now - c.lastLine < kSummaryEvery) continue;
        double seconds = std::chrono::duration<double>(now - c.lastLine).count();
        char span[32];
        // With 42 events counted and 1.3 s since the last line, the text starts with "42" and ends
        // with "in the last 1.3 s".
        std::snprintf(span, sizeof span, "%.1f", seconds);
        log_(std::to_string(c.untold) + kSummaries[k] + " in the last " + span + " s");
        c.untold = 0;
        c.lastLine = now;
    }
}

}  // namespace testserver
