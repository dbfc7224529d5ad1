// Finding image files (firmware, recovery images, web pages) dropped below the working folder.
#pragma once

#include <string>
#include <vector>

// The buffer FindImageFile fills: a name of at most 127 characters and its terminating zero.
constexpr size_t kImageNameSize = 128;

// The first file below the working folder whose name (after the leading "./") begins with
// prefix, in listing order, copied into name (kImageNameSize bytes at least). Nothing found, or
// a folder that could not be listed: name is left as it was. Paths of 128 characters or more
// are passed over, never shortened, so a cut-off name is never handed out.
void FindImageFile(const char* prefix, char* name);

// Lists every file below path whose name matches mask (a shell pattern, "*" for all), as
// path "/" name, in the directory's own order: first the files of path itself, then those of
// its folders, the folder met last first, depth first. Folders are never listed. false when a
// folder could not be listed (files holds what was listed up to then).
bool ListFiles(const std::string& path, const std::string& mask, std::vector<std::string>* files);

// One entry of a folder as the directory search returns it.
struct DirectoryEntry {
    std::string name;
    bool isFolder;
};

// The directory search that ListFiles uses. List appends path's entries ("." and ".." may be
// among them) in the file system's order and returns false when the folder cannot be listed or
// the listing broke off. Start is called once at the beginning of every ListFiles.
class DirectorySearch {
public:
    virtual ~DirectorySearch() = default;
    virtual void Start() {}
    virtual bool List(const std::string& path, std::vector<DirectoryEntry>* entries) = 0;
};

// The search in force: the file system's unless one is installed (tests). The caller keeps
// ownership; nullptr restores the file system's.
void InstallDirectorySearch(DirectorySearch* search);
