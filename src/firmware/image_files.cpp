#include "src/firmware/image_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace {

// Every listed path begins with "./".
constexpr size_t kLeadLength = 2;

bool StartsCandidate(unsigned char c) { return (c >= 0x30 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A); }

// The file system's own listing order (readdir), never sorted. Links are followed; a folder
// reached a second time (through a link or a bind mount) is entered once, so a loop of links
// cannot make the search endless.
class FileSystemSearch : public DirectorySearch {
public:
    void Start() override { entered_.clear(); }

    bool List(const std::string& path, std::vector<DirectoryEntry>* entries) override {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return false;
        struct stat self {};
        if (fstat(dirfd(dir), &self) != 0) {
            closedir(dir);
            return false;
        }
        if (!entered_.insert({self.st_dev, self.st_ino}).second) {
            closedir(dir);
            return true;
        }
        bool ok = true;
        for (;;) {
            errno = 0;
            struct dirent* entry = readdir(dir);
            if (entry == nullptr) {
                ok = errno == 0;
                break;
            }
            DirectoryEntry item{entry->d_name, entry->d_type == DT_DIR};
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                struct stat target {};
                item.isFolder = fstatat(dirfd(dir), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
            entries->push_back(std::move(item));
        }
        closedir(dir);
        return ok;
    }

private:
    std::set<std::pair<dev_t, ino_t>> entered_;
};

FileSystemSearch fileSystemSearch;
DirectorySearch* installedSearch = nullptr;

DirectorySearch& CurrentSearch() { return installedSearch ? *installedSearch : fileSystemSearch; }

}  // namespace

void InstallDirectorySearch(DirectorySearch* search) { installedSearch = search; }

bool ListFiles(const std::string& path, const std::string& mask, std::vector<std::string>* files) {
    DirectorySearch& search = CurrentSearch();
    search.Start();
    files->clear();
    std::vector<std::string> folders{path};
    std::vector<DirectoryEntry> entries;
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        entries.clear();
        bool complete = search.List(folder, &entries);
        for (const DirectoryEntry& entry : entries) {
            if (entry.name == "." || entry.name == "..") continue;
            if (fnmatch(mask.c_str(), entry.name.c_str(), 0) != 0) continue;
            std::string full = folder + "/" + entry.name;
            if (entry.isFolder) {
                folders.push_back(std::move(full));
            } else {
                files->push_back(std::move(full));
            }
        }
        if (!complete) return false;
    }
    return true;
}

void FindImageFile(const char* prefix, char* name) {
    std::vector<std::string> files;
    if (!ListFiles(".", "*", &files)) return;
    const size_t prefixLength = std::strlen(prefix);
    for (const std::string& path : files) {
        if (path.size() >= kImageNameSize) continue;
        // The candidate is the path without its leading "./", and it must begin with a letter,
        // a digit or one of ":;<=>?@". A path that begins otherwise (a hidden file, a folder
        // named "__") is passed over: skipping further would hand back a name that does not
        // open, while a usable file later in the list would be missed.
        if (path.size() <= kLeadLength || !StartsCandidate(static_cast<unsigned char>(path[kLeadLength]))) continue;
        if (path.compare(kLeadLength, prefixLength, prefix) != 0) continue;
        std::memcpy(name, path.data() + kLeadLength, path.size() - kLeadLength);
        name[path.size() - kLeadLength] = '\0';
        return;
    }
}
