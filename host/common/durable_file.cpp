/*
 * Writes files so that they outlast a crash, and probes beforehand whether such writes can
 * succeed. A whole file goes to a temporary beside its target, is synced, renamed over the target,
 * and the folder is synced last; an append works in place under a file lock and is cut back on
 * failure. The process id in the temporary's name is what the sweep for stale parts later uses to
 * tell whether the writer still lives.
 */
#include "host/common/durable_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace host {

namespace {
// A bare file name has an empty parent, which open() would reject, so "a.json" gives ".".
std::string FolderOf(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Reads errno, so call it straight after the failing call, before any clean-up can change it.
std::string Why(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + Quoted(path) + ": " + std::strerror(errno);
}

// write() may take only part of the text: after 10 of 25 bytes the next call starts at offset 10.
// A return of 0 counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// An empty path comes out as '' so that it stays one shell word; it's becomes 'it'\''s', closing
// the quotes around an escaped one.
std::string Quoted(const std::string& path) {
    bool plain = !path.empty();
    for (unsigned char c : path) plain = plain && (std::isalnum(c) || std::strchr("/._-+:,@%=", c) != nullptr);
    if (plain) return path;
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool SyncFolder(const std::string& folder, std::string* error) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        if (error) *error = Why("sync folder", folder);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error, bool privateFile,
                    const std::string& alsoAt) {
    std::string temporary = path + ".part-" + std::to_string(::getpid());
    unlink(temporary.c_str());  // a leftover keeps its mode; the new file gets its own
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateFile ? 0600 : 0644);
    if (fd < 0) {
        *error = Why("write", path);
        return false;
    }
    // Synced before the rename; otherwise a power cut could leave the final name on a file whose
    // data never reached the disk.
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    if (!written) *error = Why("write", path);
    if (close(fd) != 0 && written) {
        *error = Why("write", path);
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    if (!alsoAt.empty()) {
        // link() fails when alsoAt already exists, whereas the rename below replaces whatever is
        // at path.
        bool linked = link(temporary.c_str(), alsoAt.c_str()) == 0;
        if (!linked) *error = Why("link " + Quoted(path) + " as", alsoAt);
        if (!linked || !SyncFolder(FolderOf(alsoAt), error)) {
            // Only a link made by this call is removed; after a failed link() the name may belong
            // to an earlier file.
            if (linked) unlink(alsoAt.c_str());
            unlink(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = Why("write", path);
        if (!alsoAt.empty()) unlink(alsoAt.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return SyncFolder(FolderOf(path), error);
}

// Creating a real file also catches what permission bits do not show, such as a read-only mount.
bool FolderWritable(const std::string& folder, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = "cannot create the folder " + Quoted(folder) + ": " + ec.message();
        return false;
    }
    std::string probe = folder + "/.station-probe-" + std::to_string(::getpid());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write into the folder " + Quoted(folder) + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool FolderHasRoom(const std::string& folder, size_t bytes, std::string* error) {
    std::string probe = folder + "/.station-probe-" + std::to_string(::getpid());
    unlink(probe.c_str());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write into the folder " + Quoted(folder) + ": " + std::strerror(errno);
        return false;
    }
    // Real blocks, written and synced: an empty file needs none, and a full disk takes it.
    bool written = WriteAll(fd, std::string(bytes, '\n')) && fsync(fd) == 0;
    // Saved because close() and unlink() may overwrite errno before the message is built.
    int why = errno;
    close(fd);
    unlink(probe.c_str());
    if (!written) {
        *error =
            "no room for " + std::to_string(bytes / 1024) + " KiB in " + Quoted(folder) + ": " + std::strerror(why);
        return false;
    }
    return true;
}

// Must not run while another thread is in WriteFileWhole on this folder, as this process's own
// parts count as gone. Signal 0 delivers nothing and only tests for the process; EPERM means it
// exists under another user, so just ESRCH lets the file go. A folder that cannot be read yields
// an empty list.
std::vector<std::string> RemoveStaleParts(const std::string& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        size_t at = name.rfind(".part-");
        if (at == std::string::npos || at + 6 == name.size()) continue;
        std::string digits = name.substr(at + 6);
        // For "run.json.part-4711" the digits are "4711"; at most 9 of them keeps the number
        // within a 32-bit pid_t.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // This process writes none now; another one that lives may be writing it.
        bool gone = pid == ::getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
        if (gone && unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
    }
    return removed;
}

bool AppendDurably(const std::string& path, const std::string& text, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = Why("write", path);
        return false;
    }
    // The size is read under the lock, as it is the point to cut back to: if 40 of 120 bytes reach
    // a 900-byte file, it returns to 900. Without a known size nothing is cut, since the zeroed
    // st_size would empty the file.
    struct stat st {};
    // Appenders of one file take turns; what a failed write left is then theirs to cut off.
    bool known = flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0;
    bool written = known && WriteAll(fd, text) && fdatasync(fd) == 0;
    if (!written) {
        *error = Why("write", path);
        // What a failed write left is cut off again, so that the next append starts a line.
        if (known && ftruncate(fd, st.st_size) != 0) {}
    }
    // Closing releases the lock, so the cut above has to come first.
    close(fd);
    return written && SyncFolder(FolderOf(path), error);
}

// KEEP_SIZE allocates blocks past the end but leaves the file's length alone, so the next append
// still lands right after the existing text. A request for 0 bytes returns false, as fallocate
// rejects it.
bool ReserveRoom(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool reserved = flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 &&
                    fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes)) == 0;
    close(fd);
    return reserved;
}

bool FileWritable(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = Quoted(path) + " is a folder";
        return false;
    }
    // Checked here because FolderWritable would create a missing folder instead of reporting it.
    std::string folder = FolderOf(path);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no folder " + Quoted(folder) + " for " + Quoted(path);
        return false;
    }
    return FolderWritable(folder, error);
}

}  // namespace host
