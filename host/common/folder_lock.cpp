/*
 * Guards folders with non-blocking exclusive locks and names the process in the way when one is
 * refused. StationLocks::Take locks the current folder first, then the USB bus folder if there is
 * one. A refused lock leads to LockHolder, which looks up the folder's device and inode in
 * /proc/locks. The lock lives with the open descriptor in fd_, so the kernel drops it when the
 * process ends.
 */
#include "host/common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/common/durable_file.h"

namespace host {

FolderLock::~FolderLock() { Release(); }

// Closing the descriptor gives up the flock. With fd_ back at -1, a repeated call or the
// destructor closes nothing.
void FolderLock::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool FolderLock::Take(const std::string& folder, const std::string& what, std::string* error) {
    Release();
    // Close-on-exec: programs the station starts must not inherit its locks.
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open the " + what + " " + Quoted(folder) + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // Saved before Release, whose close may change errno.
    int why = errno;
    Release();
    if (why != EWOULDBLOCK) {
        *error = "cannot lock the " + what + " " + Quoted(folder) + ": " + std::strerror(why);
        return false;
    }
    std::string holder = LockHolder(folder);
    *error = "the " + what + " " + Quoted(folder) + " is in use by " +
             (holder.empty() ? std::string("another station") : holder) + "; one station at a time";
    return false;
}

bool StationLocks::Take(std::string* error) {
    std::error_code ec;
    std::string here = std::filesystem::current_path(ec).string();
    if (ec) {
        *error = "cannot find the working folder: " + ec.message();
        return false;
    }
    if (!workingFolder.Take(here, "working folder", error)) return false;
    std::string bus = UsbBusFolder();
    // A missing bus folder counts as success. When the bus lock is refused, the working folder
    // stays locked until it is released or this object goes.
    return !std::filesystem::is_directory(bus, ec) || usbBus.Take(bus, "USB bus folder (CVM_USB_BUS)", error);
}

std::string LockHolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    char id[64];
    // Matches the table's form: major 8, minor 1 and inode 1234 give 08:01:1234.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, inode;
        fields >> number >> kind;
        if (kind == "->") fields >> kind;  // a waiter
        fields >> mode >> access >> pid >> inode;
        if (kind != "FLOCK" || inode != id || pid == std::to_string(::getpid())) continue;
        std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        while (!command.empty() && command.back() == '\0') command.pop_back();
        // The kernel separates arguments with zero bytes; as spaces they read as one command line.
        for (char& c : command)
            if (c == '\0') c = ' ';
        return "pid " + pid + (command.empty() ? std::string() : " (" + command + ")");
    }
    return {};
}

std::string UsbBusFolder() {
    const char* bus = std::getenv("CVM_USB_BUS");
    return (bus && *bus) ? bus : "/run/corvane/usb";
}

}  // namespace host
