/*
 * Keeps a run's progress on disk as one JSON object per line and turns it into the run's record at
 * the end. A Journal is opened first, then takes a run line, a start and an end line for each
 * test, and an end line from Finish; each is synced before the call goes on and also kept in
 * memory. If the file fails, the record is built from memory and goes to the results folder, the
 * note file or standard error. An exclusive lock, held while the journal is open, tells a live
 * station's journal from an abandoned one. FinaliseJournal and RecordNotedRuns recover what dead
 * stations left.
 */
#include "host/records/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/common/durable_file.h"
#include "host/common/utf8_text.h"
#include "host/records/results.h"
#include "host/run/checks.h"
#include "host/run/console_capture.h"
#include "host/run/measurements.h"
#include "host/run/run_flags.h"
#include "host/run/runner.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

namespace {
// Room kept in the .journal-failed note for the record of a run whose journal fails: a
// calibration run's record is about 9 KB.
constexpr size_t kNoteRoom = 64 * 1024;

// With indent -1 the object takes a single line, and JSON escapes any newline inside a text. So a
// raw newline occurs only at the end, and ReadJournal relies on that to split the file.
std::string LineText(const nlohmann::ordered_json& line) {
    // Texts are made valid UTF-8 before they get here; replace is the last guard.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json UnitFacts(const RunOutcome& run) {
    return {{"serialNumber", run.serialNumber},
            {"firmwareVersion", run.firmwareVersion},
            {"bootloaderVersion", run.bootloaderVersion}};
}

// Files a line under its kind in content.
void Take(JournalContent* content, nlohmann::ordered_json line) {
    // A line of another type is dropped silently. A second run or end line replaces the earlier
    // one, while starts and tests add up in the order they came.
    std::string type = line.value("type", "");
    if (type == "run") content->header = std::move(line);
    else if (type == "start") content->starts.push_back(std::move(line));
    else if (type == "test") content->tests.push_back(std::move(line));
    else if (type == "end") content->end = std::move(line);
}

// A bare file name has no parent part; "." stands for the current folder, so that callers have a
// folder to sync or search.
std::string FolderOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// The folder is synced after the unlink, as otherwise a power cut could bring the removed name
// back.
bool RemoveJournal(const std::string& path, std::string* error) {
    if (unlink(path.c_str()) != 0) {
        *error = "cannot remove the journal " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    return SyncFolder(FolderOf(path), error);
}
}  // namespace

Journal::~Journal() {
    if (fd_ >= 0) close(fd_);  // also drops the lock
}

// Creates a journal under an unused name, locks it and makes its name durable. No line is written
// yet, so a station that dies here leaves an empty journal, which FinaliseJournal removes as one
// that held no run.
bool Journal::Open(const std::string& dir, const RunIdentity& identity, std::string* error) {
    dir_ = dir;
    identity_ = identity;
    runId_ = NewRunId();
    std::string base = dir + "/run-" + CompactTime(platform::NowSeconds()) + "-" + std::to_string(::getpid());
    path_ = base + kJournalSuffix;
    // Time and process id may still repeat when one process opens journals in quick succession;
    // the second one gets "-2" before the suffix.
    for (int n = 2; std::filesystem::exists(path_); ++n) path_ = base + "-" + std::to_string(n) + kJournalSuffix;
    // O_EXCL fails rather than take over a file that appeared since the check above. O_APPEND
    // keeps writes at the end of the file even after a cut by ftruncate. O_CLOEXEC keeps the
    // descriptor from programs the station starts, which would otherwise hold the lock after it
    // has died.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot start the journal " + Quoted(path_) + ": " + std::strerror(errno);
        return false;
    }
    // Room for this run's record, should the disk fill before it is written.
    ReserveRoom(dir_ + "/" + kJournalFailedNote, kNoteRoom);
    // fdatasync on the file does not cover its name in the folder; without this sync a power cut
    // could lose the whole journal.
    return SyncFolder(dir_, error);
}

// The caller must hold mutex_. True means that the line is on disk, false that the journal has
// failed now or did so earlier.
bool Journal::Append(const nlohmann::ordered_json& line) {
    // Memory comes first and takes the line even when the disk does not: RecordWithoutJournal
    // builds the whole record from it.
    Take(&memory_, line);
    // The first failure is final. Later lines are not tried, so the file has no gap in the middle
    // and failure_ keeps the original cause.
    if (fd_ < 0 || !failure_.empty()) return false;
    std::string text = LineText(line);
    size_t done = 0;
    // write may take just part of the text or be interrupted by a signal; the loop carries on from
    // the bytes already taken.
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != text.size() || fdatasync(fd_) != 0) {
        failure_ = "the run's journal " + Quoted(path_) +
                   " could not be made durable: " + std::strerror(done != text.size() && errno == 0 ? ENOSPC : errno);
        // A torn line is cut off: the journal stays what it was after its last durable line.
        if (ftruncate(fd_, durable_) != 0) {}
        return false;
    }
    // Marks the end of the last line that was synced. After lines of 300 and 120 bytes it stands
    // at 420; if a third line breaks off after 50 bytes, the file is cut back to 420.
    durable_ += static_cast<off_t>(text.size());
    return true;
}

// Writes the line that has to come first: FinaliseJournal makes no record of a journal that has
// tests but no run line. Optional facts are left out when unset instead of being written empty.
void Journal::RunStarted(const RunOutcome& run) {
    nlohmann::ordered_json line;
    line["type"] = "run";
    line["schema"] = run_status::kRecordSchema;
    line["runId"] = runId_;
    line["station"] = ValidUtf8(identity_.station);
    line["suite"] = run.suite;
    line["runFlags"] = run.runFlags;
    line["module"] = ValidUtf8(identity_.modulePath);
    if (!identity_.preset.empty()) line["preset"] = ValidUtf8(identity_.preset);
    if (!identity_.operatorName.empty()) line["operator"] = ValidUtf8(identity_.operatorName);
    if (!identity_.fixture.empty()) line["fixture"] = ValidUtf8(identity_.fixture);
    if (identity_.scannedSerial) line["scannedSerial"] = identity_.scannedSerial;
    line["moduleVersion"] = ValidUtf8(run.versionText);
    line["startTime"] = run.startTime;
    line["reportIndex"] = run.reportIndex;
    line["pid"] = static_cast<int64_t>(::getpid());
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const std::string& n : run.names) names.push_back(ValidUtf8(n));
    line["tests"] = names;
    // The lock is taken only once the line is complete, so it covers just the shared state and the
    // write.
    std::lock_guard<std::mutex> lock(mutex_);
    Append(line);
}

void Journal::TestStarted(const RunOutcome&, int32_t index) {
    // Made durable before the test touches the unit, so that a run killed in it names it.
    nlohmann::ordered_json line = {{"type", "start"}, {"index", index}, {"startTime", platform::NowSeconds()}};
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered so that Finish can name the test that was under way if the run ends before
    // TestEnded.
    running_ = index;
    Append(line);
}

void Journal::TestEnded(const RunOutcome& run, const TestRecord& test) {
    nlohmann::ordered_json line;
    line["type"] = "test";
    line["index"] = test.index;
    line["status"] = test.status;
    line["resultText"] = ValidUtf8(test.resultText);
    line["returned"] = test.returned;
    line["startTime"] = test.startTime;
    line["durationSeconds"] = test.duration;
    if (!test.console.empty()) line["console"] = ValidUtf8(SettledText(test.console));
    if (!test.measurements.empty()) line["measurements"] = MeasurementsJson(test.measurements);
    // The unit's facts go with every test line, as they stand in the run at that moment; a run cut
    // short still has those of its last finished test.
    line["unit"] = UnitFacts(run);
    std::lock_guard<std::mutex> lock(mutex_);
    // -1 means that no test is under way; Finish then writes no runningTest.
    running_ = -1;
    Append(line);
}

bool Journal::Healthy(std::string* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) return true;
    if (error) *error = failure_;
    return false;
}

namespace {
// Shared by Failed, which reports the fault during the run, and RecordWithoutJournal, which stores
// it, so both give the same advice.
CheckLine JournalCheck(const std::string& failure) {
    return {CheckFailed, failure,
            "make room on the results disk (or give the station another results folder, --results), then test the "
            "unit again",
            "station"};
}
}  // namespace

// Gives the same answer as Healthy, reversed and as a check line; check is left alone while the
// journal is sound.
bool Journal::Failed(CheckLine* check) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) return false;
    if (check) *check = JournalCheck(failure_);
    return true;
}

// Ends the run once. It appends the end line and makes the record from the file; if either step
// fails, it falls back on the lines kept in memory. The mutex is held throughout, which is why
// Append and RecordWithoutJournal take no lock themselves.
std::string Journal::Finish(std::string_view status, const nlohmann::ordered_json& extra, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later call, such as Abort after RunEnded, gets the first call's result and writes nothing.
    if (finished_) return record_;
    if (fd_ < 0) {
        *error = "no test had started; nothing to record";
        return {};
    }
    finished_ = true;
    nlohmann::ordered_json line;
    line["type"] = "end";
    line["status"] = std::string(status);
    line["endTime"] = platform::NowSeconds();
    if (running_ >= 0) line["runningTest"] = running_;
    // The extra fields are copied last and so replace a field of the same name set above.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) line[key] = value;
    if (Append(line)) {
        // Reads the journal back from disk, so the record rests on what was really stored. The
        // descriptor stays open until this succeeds, which keeps the lock and stops another
        // station from taking the journal for an orphan.
        record_ = FinaliseJournal(path_, error);
        if (!record_.empty()) {
            close(fd_);
            fd_ = -1;
            return record_;
        }
    }
    return RecordWithoutJournal(line, error);
}

std::string Journal::RecordWithoutJournal(nlohmann::ordered_json end, std::string* error) {
    // failure_ is set when a journal line failed; otherwise FinaliseJournal failed and left its
    // reason in error.
    std::string why = failure_.empty() ? *error : failure_;
    if (!failure_.empty()) {
        // The run stopped because its journal failed: a fault of the station, whatever the
        // tests said, with the failed check as the record's why.
        CheckLine check = JournalCheck(failure_);
        // Checks already in the end line are kept, and the journal's own is added after them.
        nlohmann::ordered_json checks = end.contains("checks") ? end["checks"] : nlohmann::ordered_json::array();
        checks.push_back({{"checked", check.checked}, {"action", check.action}, {"from", check.from}});
        end["status"] = std::string(run_status::kStationFault);
        end["checks"] = checks;
        end["reason"] = "the run was stopped: its journal could not be made durable";
    }
    // Append already filed the first version of the end line; this puts the amended one, with the
    // station fault, in its place.
    memory_.end = end;
    nlohmann::ordered_json record = RunRecord(memory_);
    std::string recordError, noteError;
    // The places are tried in order: a record file, the note with its reserved room, then standard
    // error. written stays empty until one of them has taken the record.
    std::string written = WriteRecord(record, dir_, &recordError);
    if (written.empty()) {
        std::string note = dir_ + "/" + kJournalFailedNote;
        if (AppendDurably(note, LineText(record), &noteError)) written = note;
    }
    if (written.empty()) {
        // Nowhere on disk takes it: the operator's console keeps it whole.
        std::fprintf(stderr, "station: the run's record, which no file could take:\n%s", LineText(record).c_str());
        std::fflush(stderr);
        *error = why + "; " + recordError + "; " + noteError +
                 "; the record is on standard error, the journal keeps what was made durable";
        return {};
    }
    std::string removeError;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // A journal that cannot be removed is only reported, because the record exists by now;
    // FinaliseJournal later finds that record and drops the journal.
    if (!RemoveJournal(path_, &removeError)) std::fprintf(stderr, "station: %s\n", removeError.c_str());
    record_ = written;
    // A path that ends in the note's name means that WriteRecord failed, so its error is added to
    // the message. Otherwise the record is in its usual place and only the journal's trouble is
    // told.
    if (written.size() > std::strlen(kJournalFailedNote) &&
        written.compare(written.size() - std::strlen(kJournalFailedNote), std::string::npos, kJournalFailedNote) == 0)
        *error = why + "; " + recordError + "; the record is kept in " + Quoted(written);
    else *error = why;
    return written;
}

std::string Journal::Abort(std::string* error) { return Finish(run_status::kInterrupted, {}, error); }

// Returns nothing to its caller, so a failure is kept in endError_ until Ended is asked.
void Journal::RunEnded(const RunOutcome& run) {
    nlohmann::ordered_json why = nlohmann::ordered_json::object();
    if (!run.stopReason.empty()) why = {{"stopped", true}, {"reason", run.stopReason}};
    Finish(run.Status(), why, &endError_);
}

// Records a run that was stopped by its checks, with the failed ones as the reason. The run line
// is written first because the record needs its header; RunStarted and Finish each take the mutex,
// so it must not be held here.
void Journal::StationFault(const RunOutcome& listed, const CheckReport& checks) {
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const CheckLine& c : checks.Failures())
        failed.push_back({{"checked", ValidUtf8(c.checked)}, {"action", ValidUtf8(c.action)}, {"from", c.from}});
    RunStarted(listed);
    Finish(run_status::kStationFault, {{"checks", failed}}, &endError_);
}

std::string Journal::Ended(std::string* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *error = endError_;
    return record_;
}

JournalContent ReadJournal(const std::string& path) {
    JournalContent content;
    std::ifstream in(path, std::ios::binary);
    // Lets the caller tell a file that could not be opened from an empty one, since both leave the
    // content blank.
    content.read = in.is_open();
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    size_t at = 0;
    while (at < text.size()) {
        // Only a line with its newline counts. Append writes the newline as the last byte, so a
        // tail without one was cut off, even if it happens to parse.
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            content.torn = true;  // written up to here when the station died
            break;
        }
        auto line = nlohmann::ordered_json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        // A damaged line is marked and passed over, and the reading goes on, so the good lines
        // after it still reach the record.
        if (line.is_discarded() || !line.is_object()) {
            content.torn = true;
            continue;
        }
        Take(&content, std::move(line));
    }
    return content;
}

std::string FinaliseJournal(const std::string& path, std::string* error, std::string* found) {
    return FinaliseJournal(path, nullptr, error, found);
}

// Makes the record of a closed or abandoned journal and then removes the journal. An empty result
// with an empty error means that there was nothing to record; otherwise error says what failed.
std::string FinaliseJournal(const std::string& path, const nlohmann::ordered_json& end, std::string* error,
                            std::string* found) {
    std::string said;
    if (!found) found = &said;
    JournalContent content = ReadJournal(path);
    // Comes before every other step, so a journal of a schema this station refuses is neither
    // converted nor removed.
    if (std::string refusal = SchemaRefusal(content.header); !refusal.empty()) {
        *error = "cannot make a record of the journal " + Quoted(path) + ": " + refusal;
        return {};
    }
    if (!content.read) {
        *error = "cannot read the journal " + Quoted(path) + ": " + std::strerror(errno);
        return {};
    }
    if (content.header.is_null()) {
        // Lines without a header belong to a run that cannot be identified; the journal is left in
        // place and reported, not deleted.
        if (!content.starts.empty() || !content.tests.empty() || content.end) {
            *error = "cannot make a record of the journal " + Quoted(path) + ": its first line, the run's, is missing";
            return {};
        }
        // Created, and the station died before the run's first line was durable: no test ran.
        *found = std::string("held no run (") + (content.torn ? "torn in" : "empty before") +
                 " its first line: the station died before the run began); removed, nothing recorded";
        error->clear();
        RemoveJournal(path, error);
        return {};
    }
    // The end passed in is used only when the journal lacks one of its own; what the run itself
    // wrote wins.
    if (!content.end && end.is_object()) content.end = end;
    // A journal without its end stopped being written when its process died: that is its end.
    if (content.end && !content.end->contains("endTime")) {
        // The file was last changed when its last line was written, so its modification time
        // stands in for the missing end time, with the nanoseconds added as a fraction of a
        // second.
        struct stat journalFile {};
        if (stat(path.c_str(), &journalFile) == 0)
            (*content.end)["endTime"] = static_cast<double>(journalFile.st_mtim.tv_sec) +
                                        static_cast<double>(journalFile.st_mtim.tv_nsec) * 1e-9;
    }
    std::string dir = FolderOf(path);
    nlohmann::ordered_json record = RunRecord(content);
    // Looks for the record first: a station may have died between writing it and removing the
    // journal, and writing again would give one run two records.
    std::string written = FindRecordOfRun(record, dir);
    if (!written.empty()) {
        *found = "was left after its run's record " + Quoted(written) + " was written; removed";
    } else {
        written = WriteRecord(record, dir, error);
        if (written.empty()) return {};
        *found = content.end ? "was left before its record was written; recorded as " + record.value("status", "")
                             : "was left by a station that died; recorded as incomplete";
    }
    // The journal goes last, once the record exists; dying before this point leaves both, and the
    // next call clears that up.
    if (!RemoveJournal(path, error)) return {};
    return written;
}

// Moves the records kept in the note into files of their own and returns a message for each one
// written. The note's lock is held from before the first read until after the emptying, so no
// record added under that lock can be wiped unread.
std::vector<std::string> RecordNotedRuns(const std::string& dir, std::string* error) {
    std::vector<std::string> done;
    std::string note = dir + "/" + kJournalFailedNote;
    int fd = open(note.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return done;
    // A run that appends its record meanwhile waits.
    struct stat st {};
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return done;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    std::set<std::string> noted;  // the runs whose record the note holds
    bool read = pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    // Stays true only while every usable record is written or already there. Nothing is deleted
    // below unless it is, so an interrupted transfer is tried again by the next call.
    bool all = read;
    for (size_t at = 0; all && at < text.size();) {
        // Unlike ReadJournal, this also tries a last piece without a newline: find then gives
        // npos, min cuts it to the text's size, and the loop ends after it.
        size_t end = std::min(text.find('\n', at), text.size());
        auto record = nlohmann::ordered_json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (record.is_discarded() || !record.is_object() || !record.contains("tests")) continue;  // torn
        if (std::string refusal = SchemaRefusal(record); !refusal.empty()) {
            *error = "cannot make a record of a run kept in " + Quoted(note) + ": " + refusal;
            all = false;
            break;
        }
        // Noted before the check for an existing record, so that the journals of runs recorded
        // earlier are cleaned up below as well.
        noted.insert(record.value("runId", ""));
        if (!FindRecordOfRun(record, dir).empty()) continue;  // written before a station died here
        std::string written = WriteRecord(record, dir, error);
        all = !written.empty();  // else the note stays for the next run
        if (all)
            done.push_back("results: the record of a run whose journal failed, kept in " + Quoted(note) +
                           ", is written: " + Quoted(written));
    }
    if (!read) *error = "cannot read " + Quoted(note) + ": " + std::strerror(errno);
    // The journals go before the note is emptied. If the station dies in between, the note still
    // holds the records, and the next call finds them already written.
    if (all) {
        // The journal of such a run (its station died before removing it) holds less than the
        // note did: it goes, so that the run keeps its one record.
        for (const std::string& journal : OrphanedJournals(dir)) {
            JournalContent content = ReadJournal(journal);
            // Only journals whose runId is in the note are removed; other orphans stay for
            // FinaliseJournal.
            if (content.header.is_object() && noted.count(content.header.value("runId", "")) > 0)
                RemoveJournal(journal, error);
        }
        // Emptied, and its room made ready again for the next run whose journal fails.
        if (ftruncate(fd, 0) != 0 || fdatasync(fd) != 0)
            *error = "cannot empty " + Quoted(note) + ": " + std::strerror(errno);
        else if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kNoteRoom)) != 0) {}
    }
    close(fd);
    return done;
}

// Finds abandoned journals by trying a shared lock without waiting: it fails while a live station
// holds its exclusive one. Being shared, the probe does not disturb another process that is
// probing at the same time.
std::vector<std::string> OrphanedJournals(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // increment(ec) ends the loop on a read error where ++ would throw; the journals found so far
    // are still returned.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != kJournalSuffix) continue;
        std::string path = it->path().string();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // A running station holds its journal's lock.
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) found.push_back(path);
        // Closing drops the probe's lock at once, so the result says who held what at that moment
        // and reserves nothing for the caller.
        close(fd);
    }
    // A folder lists its files in no fixed order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace host
