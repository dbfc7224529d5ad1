// An exclusive lock on a folder for the length of a run: the working folder (station files,
// results) and the USB bus folder (the units) each serve one station at a time.
#pragma once

#include <string>

namespace host {

class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks folder (flock on the folder itself; nothing is written into it). False with a
    // message naming what the folder is (`what`) and the process that holds it.
    bool Take(const std::string& folder, const std::string& what, std::string* error);
    void Release();

private:
    int fd_ = -1;
};

// What a station locks while it talks to a unit or the meter: its working folder (the current
// one) and the USB bus folder when there is one. False with a message naming the holder.
struct StationLocks {
    FolderLock workingFolder;
    FolderLock usbBus;
    bool Take(std::string* error);
};

// The process that holds a lock on path ("pid 4242: station run --suite 2 ..."), or empty.
std::string LockHolder(const std::string& path);

// The USB bus folder the device library searches: CVM_USB_BUS or its default.
std::string UsbBusFolder();

}  // namespace host
