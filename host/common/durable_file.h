// Files that survive a crash or a power cut: written through a temporary file, synced,
// renamed into place, and the folder synced so the rename itself lasts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// Writes text to path whole or not at all. False with a message naming the path. A private
// file is readable by its owner only, from the moment it is created. With alsoAt, the file is
// linked there too (another name in the same file system) before it is renamed into place: once
// it is at path, it is at alsoAt as well.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error, bool privateFile = false,
                    const std::string& alsoAt = {});

// fsync of a folder, so that a file created, renamed or removed in it stays so.
bool SyncFolder(const std::string& folder, std::string* error);

// Whether a file can be created in folder (made when missing): creates and removes a probe.
bool FolderWritable(const std::string& folder, std::string* error);

// Whether folder has room for a file of bytes: writes and syncs a probe of that size and removes
// it. False with a message (no space, over the file-size limit) naming the folder.
bool FolderHasRoom(const std::string& folder, size_t bytes, std::string* error);

// Removes the temporaries (`NAME.part-PID`) in folder that writes of processes now gone left;
// returns their paths.
std::vector<std::string> RemoveStaleParts(const std::string& folder);

// Appends text to path (made when missing) and syncs it, whole or not at all. False with a
// message.
bool AppendDurably(const std::string& path, const std::string& text, std::string* error);

// Allocates room for bytes more past the end of path (made when missing), so that appending
// them later needs no free space on the disk. False where the file system cannot.
bool ReserveRoom(const std::string& path, size_t bytes);

// Whether path can be written later: its folder takes new files and path is not a folder.
bool FileWritable(const std::string& path, std::string* error);

// A path as the operator pastes it into a shell: in single quotes when it needs them.
std::string Quoted(const std::string& path);

}  // namespace host
