// The journal of a run: one JSON line per event, beside the run's record, each made durable
// (fdatasync) as it is written. When the run ends the record is made from the journal and the
// journal removed; a journal found without its record tells how far a run got before the
// station died.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/run_id.h"
#include "host/records/journal_content.h"
#include "host/run/checks.h"
#include "host/run/run_events.h"

namespace host {

struct RunIdentity {
    std::string station;  // the station's name
    std::string modulePath;
    std::string preset;          // the panel's preset that started the run; empty from a terminal
    std::string operatorName;    // who ran it; empty when nobody signed on
    std::string fixture;         // the fixture of the station it ran on; empty when not said
    uint64_t scannedSerial = 0;  // the serial scanned from the unit's label; 0 when none was
};

constexpr const char* kJournalSuffix = ".journal";
// Where the records of runs whose journal failed go when the folder takes no record file: one
// whole record per line, written into records by the next run that finds room.
constexpr const char* kJournalFailedNote = ".journal-failed";

class Journal : public RunEvents {
public:
    Journal() = default;
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Creates a new journal in dir and holds a lock on it while this object lives, so that no
    // other station takes it for an orphan.
    bool Open(const std::string& dir, const RunIdentity& identity, std::string* error);
    const std::string& Path() const { return path_; }
    const std::string& RunId() const { return runId_; }

    void RunStarted(const RunOutcome& run) override;
    void TestStarted(const RunOutcome& run, int32_t index) override;
    void TestEnded(const RunOutcome& run, const TestRecord& test) override;
    // The run is over: the end line with the run's status (and, when it was stopped, why:
    // "stopped", "reason"), then the record (Ended() says how).
    void RunEnded(const RunOutcome& run) override;
    // A failed check kept the run from starting: the listed tests, every one not run, and the
    // failed checks ([{"checked": ..., "action": ..., "from": ...}]) under status station fault.
    void StationFault(const RunOutcome& listed, const CheckReport& checks) override;

    // How the end of the run went: the record's path, or empty with the reason in *error
    // (Failed() tells whether a line could not be made durable).
    std::string Ended(std::string* error) const;

    // Writes the end line with status (and extra fields, e.g. the failed checks), makes the
    // record from the journal and removes the journal. Once only; safe from another thread
    // while a test runs (a second signal). Returns the record's path, or empty with a message.
    // After a line could not be made durable the record is a station fault that says why, made
    // from what the run told the journal: written as a record file when the folder takes one,
    // else into the folder's .journal-failed note, else whole on standard error (the journal
    // then stays, cut back to its last durable line).
    std::string Finish(std::string_view status, const nlohmann::ordered_json& extra, std::string* error);
    // Finish as a second signal does: the test that is running is marked interrupted.
    std::string Abort(std::string* error);
    // False after a line could not be made durable; error says why.
    bool Healthy(std::string* error) const;
    // The failed check of a journal that is no longer healthy: the run is to stop.
    bool Failed(CheckLine* check) const;

private:
    bool Append(const nlohmann::ordered_json& line);
    std::string RecordWithoutJournal(nlohmann::ordered_json end, std::string* error);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string dir_;
    std::string path_;
    RunIdentity identity_;
    int32_t running_ = -1;
    bool finished_ = false;
    std::string failure_;
    std::string record_;
    std::string endError_;
    std::string runId_;
    off_t durable_ = 0;      // the journal's length up to its last durable line
    JournalContent memory_;  // every line the run gave, durable or not
};

// Reads a journal; a last line without its line end or not valid JSON is dropped.
JournalContent ReadJournal(const std::string& path);

// Makes the record of a journal (status from its end line, else `incomplete`), writes it
// durably beside it and removes the journal. A record of the same run (its runId) already
// there is kept and not written twice; a journal that holds no run (empty, or torn in its
// first line: the station died before the run began) is removed with no record. Returns the
// record's path, or empty with a message (empty and no message: no run, nothing recorded);
// found, when given, says what was found and done ("recorded as incomplete").
std::string FinaliseJournal(const std::string& path, std::string* error, std::string* found = nullptr);
// The same for the journal of a run whose process the caller saw die: end is the end line the
// run could not write (status, and why: "signal", "lastTest", "reason"); a journal that has
// its own end line keeps it.
std::string FinaliseJournal(const std::string& path, const nlohmann::ordered_json& end, std::string* error,
                            std::string* found = nullptr);

// Writes the records kept in dir's .journal-failed note as record files (those of runs not
// recorded yet) and removes the note. Returns what it did, a line each; a message in error.
std::vector<std::string> RecordNotedRuns(const std::string& dir, std::string* error);

// The journals in dir that no running station holds.
std::vector<std::string> OrphanedJournals(const std::string& dir);

}  // namespace host
