// The words of outcomes that the module, the station's records, its panel and the fleet server
// share, and the rules over them. The only place they are spelled: the pages read them from
// vocabulary.js, which the build writes from this file (cmake/Vocabulary.cmake reads each word,
// list of words and number declared `inline constexpr` below).
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "src/module/test_module.h"

namespace run_status {

// How a station run ended. A record carries exactly one of these in its "status" field.
inline constexpr std::string_view kPassed = "passed";               // every selected test passed
inline constexpr std::string_view kFailed = "failed";               // a test did not pass, or the run stopped
inline constexpr std::string_view kStationFault = "station-fault";  // a check failed (no test ran), or the journal
inline constexpr std::string_view kInterrupted = "interrupted";     // SIGINT or SIGTERM ended the run
inline constexpr std::string_view kIncomplete = "incomplete";  // the station died; found as a journal without its end

inline constexpr std::string_view kAll[] = {kPassed, kFailed, kStationFault, kInterrupted, kIncomplete};
// Runs that are no attempt on the unit: it was never really tested.
inline constexpr std::string_view kNoAttempt[] = {kStationFault, kInterrupted};

// A test's status as the module sets it (TestStatus), in records, events and server reports.
inline constexpr std::string_view kTestPassed = "Passed";
inline constexpr std::string_view kTestWarning = "Warning";
inline constexpr std::string_view kTestFinding = "Finding";
inline constexpr std::string_view kTestFailed = "Failed";
inline constexpr std::string_view kTestNotRunStatus = "NotRun";  // the module's status of a test it did not run
inline constexpr std::string_view kTestUnknown = "Unknown";      // a status the module should never set

inline constexpr std::string_view kTestStatuses[] = {kTestPassed, kTestWarning, kTestFinding, kTestFailed,
                                                     kTestNotRunStatus};
// The test statuses that count as passed (JUnit's view: a warning or a finding is no failure).
inline constexpr std::string_view kTestCountsAsPassed[] = {kTestPassed, kTestWarning, kTestFinding};

// Marks of a test in a record that are not a status the module set.
inline constexpr std::string_view kTestNotRun = "not-run";  // never ran: after a stop, an interruption, a fault
inline constexpr std::string_view kTestInterrupted = "interrupted";  // running when a second signal ended the run

// The outcome of one check of the station before a run (CheckOutcome of test_module.h).
inline constexpr std::string_view kCheckPassed = "passed";
inline constexpr std::string_view kCheckWarning = "warning";
inline constexpr std::string_view kCheckFailed = "failed";

// The process step a run is of, derived from its suite and run flags alone (RunStep), so that a
// run started from a terminal and one of a renamed preset land in the same step. A record
// carries it in "step"; yield is counted per step.
inline constexpr std::string_view kStepCalibration = "calibration";       // suite 2 on the jig, CalibrationRun
inline constexpr std::string_view kStepProduction = "production";         // suite 2 on the jig, the full set
inline constexpr std::string_view kStepShortSet = "short-set";            // suite 2 on the jig, the short set
inline constexpr std::string_view kStepNoJig = "no-jig";                  // suite 2 without the jig
inline constexpr std::string_view kStepM5Calibration = "m5-calibration";  // suite 3
inline constexpr std::string_view kSteps[] = {kStepCalibration, kStepProduction, kStepShortSet, kStepNoJig,
                                              kStepM5Calibration};

// The serial a unit reports before it is given its own: it names no unit.
inline constexpr int kFactoryDefaultSerial = 470010000;
// The module's verdict on one measurement (MeasurementOutcome of test_module.h).
inline constexpr std::string_view kMeasurementPassed = "passed";
inline constexpr std::string_view kMeasurementFailed = "failed";
inline constexpr std::string_view kMeasurementNotJudged = "not-judged";  // read and shown, judged by nothing

// Version of the record layout (and of the journal it is made from). A field added to a record
// keeps it; a field renamed or changed in meaning raises it. A reader refuses a record of a
// newer schema than it knows (IsNewerSchema, NewerSchemaRefusal).
inline constexpr int kRecordSchema = 1;

namespace detail {
constexpr bool Among(std::string_view word, const std::string_view* begin, const std::string_view* end) {
    for (const std::string_view* w = begin; w != end; ++w)
        if (*w == word) return true;
    return false;
}
}  // namespace detail

constexpr bool IsRunStatus(std::string_view word) { return detail::Among(word, std::begin(kAll), std::end(kAll)); }

// Whether a run of this status is an attempt on its unit (station faults and interrupted runs
// are not).
constexpr bool CountsAsAttempt(std::string_view runStatus) {
    return !detail::Among(runStatus, std::begin(kNoAttempt), std::end(kNoAttempt));
}

// Whether a test of this status in a record counts as passed (Passed, Warning, Finding).
constexpr bool CountsAsPassed(std::string_view testStatus) {
    return detail::Among(testStatus, std::begin(kTestCountsAsPassed), std::end(kTestCountsAsPassed));
}

constexpr bool IsTestStatus(std::string_view word) {
    return detail::Among(word, std::begin(kTestStatuses), std::end(kTestStatuses));
}

// Whether a test of a record ran to its end (neither marked not-run nor interrupted).
constexpr bool TestRan(std::string_view testStatus) {
    return testStatus != kTestNotRun && testStatus != kTestInterrupted;
}

// The word of a TestStatus value; kTestUnknown for a value that is none. Null-terminated.
constexpr const char* TestStatusName(int32_t status) {
    switch (status) {
        case NotRun: return kTestNotRunStatus.data();
        case Passed: return kTestPassed.data();
        case Warning: return kTestWarning.data();
        case Finding: return kTestFinding.data();
        case Failed: return kTestFailed.data();
        default: return kTestUnknown.data();
    }
}

// The word of a CheckOutcome value (a value that is none reads as failed). Null-terminated.
constexpr const char* CheckOutcomeName(int32_t outcome) {
    switch (outcome) {
        case CheckPassed: return kCheckPassed.data();
        case CheckWarning: return kCheckWarning.data();
        default: return kCheckFailed.data();
    }
}

// The step of a run of this suite and run flags.
constexpr std::string_view RunStep(int32_t suite, uint32_t runFlags) {
    if (suite == 3) return kStepM5Calibration;
    if ((runFlags & NoJig) || !(runFlags & JigAttached)) return kStepNoJig;
    if (runFlags & CalibrationRun) return kStepCalibration;
    if ((runFlags & ShortSet) && !(runFlags & FullSet)) return kStepShortSet;
    return kStepProduction;
}

// Whether a serial number names a unit (neither 0 nor the factory default).
constexpr bool IsUnitSerial(uint64_t serial) { return serial != 0 && serial != kFactoryDefaultSerial; }

// The unit a run was of: the serial the unit reports when it names one, else the serial scanned
// from its label; 0 when the run is of no known unit (it is listed, never counted as a unit).
constexpr uint64_t RunUnit(uint64_t reportedSerial, uint64_t scannedSerial) {
    if (IsUnitSerial(reportedSerial)) return reportedSerial;
    return IsUnitSerial(scannedSerial) ? scannedSerial : 0;
}

// Whether a run whose label was scanned is of another unit than the one on the fixture: both
// serials name a unit and they differ. (A run that assigns the serial checks nothing.)
constexpr bool IsWrongUnit(uint64_t scannedSerial, uint64_t reportedSerial) {
    return IsUnitSerial(scannedSerial) && IsUnitSerial(reportedSerial) && scannedSerial != reportedSerial;
}

// Why a run of the wrong unit was stopped.
inline std::string WrongUnitReason(uint64_t scannedSerial, uint64_t reportedSerial) {
    return "wrong unit: scanned " + std::to_string(scannedSerial) + ", unit reports " + std::to_string(reportedSerial);
}

// The word of a MeasurementOutcome value (a value that is none reads as failed). Null-terminated.
constexpr const char* MeasurementOutcomeName(int32_t outcome) {
    switch (outcome) {
        case MeasurementPassed: return kMeasurementPassed.data();
        case MeasurementNotJudged: return kMeasurementNotJudged.data();
        default: return kMeasurementFailed.data();
    }
}

// Whether a record (or journal) stating this schema is of a newer layout than this build reads.
constexpr bool IsNewerSchema(double schema) { return schema > kRecordSchema; }

// A reader's refusal of a record of a newer schema, naming both versions (the record's as it
// writes it).
inline std::string NewerSchemaRefusal(std::string_view schema) {
    return "the record has schema " + std::string(schema) + ", newer than schema " + std::to_string(kRecordSchema) +
           " that this program reads: read it with a newer version";
}

}  // namespace run_status
