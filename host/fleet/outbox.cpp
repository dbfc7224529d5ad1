/*
 * Tracks what still has to be sent by file names alone, with no list in memory or index on disk.
 * OpenOutbox gives existing records a second name in the outbox, WaitingRecords lists those names
 * by age, and UploadBody turns one into the text to send. The caller then ends that record's wait
 * with Acknowledge or SetAside, depending on the answer. A crash before that last step leaves the
 * name in place, so the record is sent again. Changes of names are followed by a folder sync to
 * make them last.
 */
#include "host/fleet/outbox.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/common/durable_file.h"
#include "host/common/run_id.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// A record file of the results folder: unit-<serial>-suite<N>-<start>[-K].json.
bool IsRecordName(const std::string& name) {
    // The prefix and the suffix take 5 characters each, and more than 10 asks for something
    // between them: "unit-.json" fails, "unit-7.json" passes. A note such as "unit-7.json.why"
    // fails on its ending.
    return name.rfind("unit-", 0) == 0 && name.size() > 5 + 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

bool ReadWhole(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (!in || !(all << in.rdbuf())) {
        *error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    *text = all.str();
    return true;
}

}  // namespace

std::string OutboxOf(const std::string& resultsDir) { return resultsDir + "/" + kOutboxFolder; }

bool OpenOutbox(const std::string& resultsDir, std::string* error) {
    std::string outbox = OutboxOf(resultsDir);
    std::error_code ec;
    // An outbox that is there counts as filled, because the rename below is what gives it this
    // name. Existing records are therefore linked once, not at every call.
    if (fs::is_directory(outbox, ec)) return true;
    if (!FolderWritable(resultsDir, error)) return false;
    // Made whole under another name, then renamed: a crash leaves no half-filled outbox.
    std::string making = outbox + ".part-" + std::to_string(::getpid());
    // Clears what an earlier process with the same id may have left; its old links would make
    // link() fail below, as that never replaces a name.
    fs::remove_all(making, ec);
    fs::create_directory(making, ec);
    if (ec) {
        *error = "cannot make " + Quoted(outbox) + ": " + ec.message();
        return false;
    }
    for (const auto& e : fs::directory_iterator(resultsDir, ec)) {
        std::string name = e.path().filename().string();
        if (!IsRecordName(name) || !e.is_regular_file(ec)) continue;
        // A hard link copies no data and keeps the modification time, by which WaitingRecords
        // sorts. It needs both names on one file system, which holds as the outbox lies inside the
        // results folder.
        if (link(e.path().c_str(), (making + "/" + name).c_str()) != 0) {
            *error =
                "cannot place " + Quoted(e.path().string()) + " in " + Quoted(outbox) + ": " + std::strerror(errno);
            fs::remove_all(making, ec);
            return false;
        }
    }
    // The links are synced before the rename, so that the final name does not outlast a power cut
    // without its contents.
    bool made = !ec && SyncFolder(making, error);
    if (ec) *error = "cannot read " + Quoted(resultsDir) + ": " + ec.message();
    if (made && std::rename(making.c_str(), outbox.c_str()) != 0) {
        *error = "cannot make " + Quoted(outbox) + ": " + std::strerror(errno);
        made = false;
    }
    if (!made) {
        fs::remove_all(making, ec);
        // Renaming onto a folder that has entries fails, so the slower of two processes ends here
        // and uses the other's outbox. *error may hold text even when this returns true; go by the
        // result.
        return fs::is_directory(outbox, ec);  // another station process made it meanwhile
    }
    return SyncFolder(resultsDir, error);
}

bool WaitingRecords(const std::string& resultsDir, std::vector<WaitingRecord>* out, std::string* error) {
    out->clear();
    std::string outbox = OutboxOf(resultsDir);
    std::error_code ec;
    if (!fs::exists(outbox, ec)) return true;
    fs::directory_iterator it(outbox, ec);
    // increment(ec) reports a failure instead of throwing. The loop then ends, and the check after
    // it turns the partial list into an error.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        struct stat info {};
        // A name that vanished after it was listed, perhaps acknowledged by another process, fails
        // stat and is passed over. The refused folder is dropped by its name.
        if (!IsRecordName(name) || stat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        out->push_back({it->path().string(),
                        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9});
    }
    if (ec) {
        *error = "cannot read " + Quoted(outbox) + ": " + ec.message();
        return false;
    }
    // Equal times are ordered by path, so that the order is the same at each call.
    std::sort(out->begin(), out->end(), [](const WaitingRecord& a, const WaitingRecord& b) {
        return a.writtenAt != b.writtenAt ? a.writtenAt < b.writtenAt : a.path < b.path;
    });
    return true;
}

bool Acknowledge(const std::string& waitingPath, std::string* error) {
    // A name already gone counts as success, so acknowledging twice does no harm.
    if (unlink(waitingPath.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + Quoted(waitingPath) + ": " + std::strerror(errno);
        return false;
    }
    return SyncFolder(fs::path(waitingPath).parent_path().string(), error);
}

bool SetAside(const std::string& waitingPath, const std::string& why, std::string* error) {
    fs::path from(waitingPath);
    std::string refused = (from.parent_path() / kRefusedFolder).string();
    if (!FolderWritable(refused, error)) return false;
    std::string to = refused + "/" + from.filename().string();
    // The note is written before the move. A crash between the two leaves the record waiting, to
    // be refused again; the other order could leave a refused record without its reason.
    if (!WriteFileWhole(to + kRefusedNoteSuffix, why + "\n", error)) return false;
    if (std::rename(waitingPath.c_str(), to.c_str()) != 0) {
        *error = "cannot move " + Quoted(waitingPath) + " to " + Quoted(refused) + ": " + std::strerror(errno);
        return false;
    }
    // The move changes two folders, and both need a sync. The one that gains the name goes first.
    return SyncFolder(refused, error) && SyncFolder(from.parent_path().string(), error);
}

std::string DerivedRunId(const std::string& fileName, const std::string& startTime) {
    // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would hash
    // alike.
    std::string named = fileName + "\n" + startTime;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(named.data()), named.size(), digest);
    unsigned char bytes[16];
    // The id takes the first 16 of the digest's 32 bytes. No clock or random source is used, so
    // repeated uploads carry the same id.
    std::memcpy(bytes, digest, sizeof bytes);
    return RunIdOfBytes(bytes);
}

bool UploadBody(const std::string& waitingPath, std::string* body, std::string* runId, std::string* error) {
    if (!ReadWhole(waitingPath, body, error)) return false;
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object
    // either. The ordered type keeps the keys in the file's order.
    auto record = nlohmann::ordered_json::parse(*body, nullptr, false);
    // Not a record at all: sent as it is, for the server to refuse.
    if (!record.is_object()) {
        runId->clear();
        return true;
    }
    auto id = record.find("runId");
    // Here *body stays byte for byte what was read. In the derived case below only the text sent
    // changes; the file is not rewritten.
    if (id != record.end() && id->is_string()) {
        *runId = id->get<std::string>();
        return true;
    }
    std::string start = record.contains("startTime") && record["startTime"].is_string()
                            ? record["startTime"].get<std::string>()
                            : std::string();
    *runId = DerivedRunId(fs::path(waitingPath).filename().string(), start);
    // runId at the top, after schema, as a record written now holds it.
    nlohmann::ordered_json given;
    if (record.contains("schema")) given["schema"] = record["schema"];
    given["runId"] = *runId;
    for (auto& [key, value] : record.items())
        if (key != "schema") given[key] = value;
    *body = given.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return true;
}

}  // namespace host
