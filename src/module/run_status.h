// How a station run ended, in the words its records, the operator panel and the fleet server
// share. A record carries exactly one of these in its "status" field.
#pragma once

#include <string_view>

namespace run_status {

inline constexpr std::string_view kPassed = "passed";               // every selected test passed
inline constexpr std::string_view kFailed = "failed";               // a test did not pass, or the run stopped
inline constexpr std::string_view kStationFault = "station-fault";  // a check of the station failed; no test ran
inline constexpr std::string_view kInterrupted = "interrupted";     // SIGINT or SIGTERM ended the run
inline constexpr std::string_view kIncomplete = "incomplete";  // the station died; found as a journal without its end

inline constexpr std::string_view kAll[] = {kPassed, kFailed, kStationFault, kInterrupted, kIncomplete};

constexpr bool IsRunStatus(std::string_view word) {
    for (std::string_view s : kAll)
        if (s == word) return true;
    return false;
}

// A test in a record that never ran: after a stop, an interruption or a fault.
inline constexpr std::string_view kTestNotRun = "not-run";
// The test that was running when a second signal ended the run at once.
inline constexpr std::string_view kTestInterrupted = "interrupted";

// Version of the record layout; a reader refuses records of a newer schema than it knows.
inline constexpr int kRecordSchema = 1;

}  // namespace run_status
