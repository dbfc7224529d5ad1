// Files that survive a crash or a power cut: written through a temporary file, synced,
// renamed into place, and the folder synced so the rename itself lasts.
#pragma once

#include <string>

namespace host {

// Writes text to path whole or not at all. False with a message naming the path. A private
// file is readable by its owner only, from the moment it is created.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error, bool privateFile = false);

// fsync of a folder, so that a file created, renamed or removed in it stays so.
bool SyncFolder(const std::string& folder, std::string* error);

// Whether a file can be created in folder (made when missing): creates and removes a probe.
bool FolderWritable(const std::string& folder, std::string* error);

// Whether path can be written later: its folder takes new files and path is not a folder.
bool FileWritable(const std::string& path, std::string* error);

// A path as the operator pastes it into a shell: in single quotes when it needs them.
std::string Quoted(const std::string& path);

}  // namespace host
