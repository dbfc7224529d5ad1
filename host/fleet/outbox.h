// The records a station keeps for the fleet server until it acknowledges them: `outbox/` in
// the results folder holds a second name (a hard link) of each such record. Records the server
// refuses for good go to `outbox/refused/`, each with a note of why.
#pragma once

#include <string>
#include <vector>

namespace host {

constexpr const char* kOutboxFolder = "outbox";
constexpr const char* kRefusedFolder = "refused";
// How the note of a refused record is named: the record's name with this after it.
constexpr const char* kRefusedNoteSuffix = ".why";

// The outbox of a results folder.
std::string OutboxOf(const std::string& resultsDir);

// Makes the outbox of a station that now has a fleet, with every record already in the folder
// waiting in it: the fleet gets the runs from before it too. Nothing when it is there. False
// with a message.
bool OpenOutbox(const std::string& resultsDir, std::string* error);

struct WaitingRecord {
    std::string path;        // in the outbox
    double writtenAt = 0.0;  // when it was written (real epoch seconds)
};

// The records waiting, the oldest first. False with a message when the outbox cannot be read;
// a folder without an outbox has none waiting.
bool WaitingRecords(const std::string& resultsDir, std::vector<WaitingRecord>* out, std::string* error);

// The fleet has it: its outbox name goes (the record stays in the results folder).
bool Acknowledge(const std::string& waitingPath, std::string* error);

// The fleet refused it for good: moved to outbox/refused/ beside a note of why.
bool SetAside(const std::string& waitingPath, const std::string& why, std::string* error);

// What is sent for a waiting record: its text as written, or, for a record without a runId
// (written before runs had one), the record with a runId derived from its file name and its
// start time, the same at every upload. *runId says which.
bool UploadBody(const std::string& waitingPath, std::string* body, std::string* runId, std::string* error);

// The runId of a record that has none: a version 4 UUID made from the SHA-256 of its file name
// and start time.
std::string DerivedRunId(const std::string& fileName, const std::string& startTime);

}  // namespace host
