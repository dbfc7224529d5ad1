// The journal of a run: one JSON line per event, beside the run's record, each made durable
// (fdatasync) as it is written. When the run ends the record is made from the journal and the
// journal removed; a journal found without its record tells how far a run got before the
// station died.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/journal_content.h"
#include "host/run/run_events.h"

namespace host {

struct RunIdentity {
    std::string station;  // the station's name
    std::string modulePath;
    std::string preset;  // the panel's preset that started the run; empty from a terminal
};

constexpr const char* kJournalSuffix = ".journal";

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

    void RunStarted(const RunOutcome& run) override;
    void TestStarted(const RunOutcome& run, int32_t index) override;
    void TestEnded(const RunOutcome& run, const TestRecord& test) override;
    // The run is over: the end line with the run's status, then the record (Ended() says how).
    void RunEnded(const RunOutcome& run) override;
    // A failed check kept the run from starting: the listed tests, every one not run, and the
    // failed checks ([{"checked": ..., "action": ..., "from": ...}]) under status station fault.
    void StationFault(const RunOutcome& listed, const CheckReport& checks) override;

    // How the end of the run went: the record's path, or empty with the reason in *error; a
    // journal that failed to make a line durable before the end says so in *lineFailure.
    std::string Ended(std::string* error, std::string* lineFailure) const;

    // Writes the end line with status (and extra fields, e.g. the failed checks), makes the
    // record from the journal and removes the journal. Once only; safe from another thread
    // while a test runs (a second signal). Returns the record's path, or empty with a message.
    std::string Finish(std::string_view status, const nlohmann::ordered_json& extra, std::string* error);
    // Finish as a second signal does: the test that is running is marked interrupted.
    std::string Abort(std::string* error);
    // False after a line could not be made durable; error says why.
    bool Healthy(std::string* error) const;

private:
    bool Append(const nlohmann::ordered_json& line);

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
    std::string lineFailureAtEnd_;
};

// Reads a journal; a last line without its line end or not valid JSON is dropped.
JournalContent ReadJournal(const std::string& path);

// Makes the record of a journal (status from its end line, else `incomplete`), writes it
// durably beside it and removes the journal. Returns the record's path, or empty with a message.
std::string FinaliseJournal(const std::string& path, std::string* error);
// The same for the journal of a run whose process the caller saw die: end is the end line the
// run could not write (status, and why: "signal", "lastTest", "reason"); a journal that has
// its own end line keeps it.
std::string FinaliseJournal(const std::string& path, const nlohmann::ordered_json& end, std::string* error);

// The journals in dir that no running station holds.
std::vector<std::string> OrphanedJournals(const std::string& dir);

}  // namespace host
