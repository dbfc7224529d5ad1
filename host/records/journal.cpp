#include "host/records/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/common/durable_file.h"
#include "host/common/utf8_text.h"
#include "host/records/results.h"
#include "host/run/checks.h"
#include "host/run/console_capture.h"
#include "host/run/run_flags.h"
#include "host/run/runner.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

namespace {
std::string LineText(const nlohmann::ordered_json& line) {
    // Texts are made valid UTF-8 before they get here; replace is the last guard.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json UnitFacts(const RunOutcome& run) {
    return {{"serialNumber", run.serialNumber},
            {"firmwareVersion", run.firmwareVersion},
            {"bootloaderVersion", run.bootloaderVersion}};
}
}  // namespace

Journal::~Journal() {
    if (fd_ >= 0) close(fd_);  // also drops the lock
}

bool Journal::Open(const std::string& dir, const RunIdentity& identity, std::string* error) {
    dir_ = dir;
    identity_ = identity;
    std::string base = dir + "/run-" + CompactTime(platform::NowSeconds()) + "-" + std::to_string(::getpid());
    path_ = base + kJournalSuffix;
    for (int n = 2; std::filesystem::exists(path_); ++n) path_ = base + "-" + std::to_string(n) + kJournalSuffix;
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot start the journal " + Quoted(path_) + ": " + std::strerror(errno);
        return false;
    }
    return SyncFolder(dir_, error);
}

bool Journal::Append(const nlohmann::ordered_json& line) {
    if (fd_ < 0 || !failure_.empty()) return false;
    std::string text = LineText(line);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != text.size() || fdatasync(fd_) != 0) {
        failure_ = "cannot write the journal " + Quoted(path_) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Journal::RunStarted(const RunOutcome& run) {
    nlohmann::ordered_json line;
    line["type"] = "run";
    line["schema"] = run_status::kRecordSchema;
    line["station"] = ValidUtf8(identity_.station);
    line["suite"] = run.suite;
    line["runFlags"] = run.runFlags;
    line["module"] = ValidUtf8(identity_.modulePath);
    if (!identity_.preset.empty()) line["preset"] = ValidUtf8(identity_.preset);
    line["moduleVersion"] = ValidUtf8(run.versionText);
    line["startTime"] = run.startTime;
    line["reportIndex"] = run.reportIndex;
    line["pid"] = static_cast<int64_t>(::getpid());
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const std::string& n : run.names) names.push_back(ValidUtf8(n));
    line["tests"] = names;
    std::lock_guard<std::mutex> lock(mutex_);
    Append(line);
}

void Journal::TestStarted(const RunOutcome&, int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = index;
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
    line["unit"] = UnitFacts(run);
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = -1;
    Append(line);
}

bool Journal::Healthy(std::string* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) return true;
    if (error) *error = failure_;
    return false;
}

std::string Journal::Finish(std::string_view status, const nlohmann::ordered_json& extra, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) line[key] = value;
    if (!Append(line)) {
        *error = failure_;
        return {};
    }
    record_ = FinaliseJournal(path_, error);
    if (!record_.empty()) {
        close(fd_);
        fd_ = -1;
    }
    return record_;
}

std::string Journal::Abort(std::string* error) { return Finish(run_status::kInterrupted, {}, error); }

void Journal::RunEnded(const RunOutcome& run) {
    Healthy(&lineFailureAtEnd_);
    Finish(run.Status(), {}, &endError_);
}

void Journal::StationFault(const RunOutcome& listed, const CheckReport& checks) {
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const CheckLine& c : checks.Failures())
        failed.push_back({{"checked", ValidUtf8(c.checked)}, {"action", ValidUtf8(c.action)}, {"from", c.from}});
    RunStarted(listed);
    Finish(run_status::kStationFault, {{"checks", failed}}, &endError_);
}

std::string Journal::Ended(std::string* error, std::string* lineFailure) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *error = endError_;
    *lineFailure = lineFailureAtEnd_;
    return record_;
}

JournalContent ReadJournal(const std::string& path) {
    JournalContent content;
    std::ifstream in(path, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            content.torn = true;  // written up to here when the station died
            break;
        }
        auto line = nlohmann::ordered_json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (line.is_discarded() || !line.is_object()) {
            content.torn = true;
            continue;
        }
        std::string type = line.value("type", "");
        if (type == "run") content.header = std::move(line);
        else if (type == "test") content.tests.push_back(std::move(line));
        else if (type == "end") content.end = std::move(line);
    }
    return content;
}

std::string FinaliseJournal(const std::string& path, std::string* error) {
    return FinaliseJournal(path, nullptr, error);
}

std::string FinaliseJournal(const std::string& path, const nlohmann::ordered_json& end, std::string* error) {
    JournalContent content = ReadJournal(path);
    if (std::string refusal = SchemaRefusal(content.header); !refusal.empty()) {
        *error = "cannot make a record of the journal " + Quoted(path) + ": " + refusal;
        return {};
    }
    if (!content.end && end.is_object()) content.end = end;
    // A journal without its end stopped being written when its process died: that is its end.
    if (content.end && !content.end->contains("endTime")) {
        struct stat written {};
        if (stat(path.c_str(), &written) == 0)
            (*content.end)["endTime"] =
                static_cast<double>(written.st_mtim.tv_sec) + static_cast<double>(written.st_mtim.tv_nsec) * 1e-9;
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    std::string written = WriteRecord(RunRecord(content), dir, error);
    if (written.empty()) return {};
    if (unlink(path.c_str()) != 0) {
        *error = "cannot remove the journal " + Quoted(path) + ": " + std::strerror(errno);
        return {};
    }
    if (!SyncFolder(dir, error)) return {};
    return written;
}

std::vector<std::string> OrphanedJournals(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != kJournalSuffix) continue;
        std::string path = it->path().string();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // A running station holds its journal's lock.
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) found.push_back(path);
        close(fd);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace host
