/*
 * Makes a uniquely named temporary folder, reads and writes files in it, and deletes it with the
 * object. An empty path_ means that it could not be made, which Enter and the destructor check.
 */
#include "test/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace support {

TempFolder::TempFolder(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside pattern itself, so pattern holds the real name only after it
    // succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder " << pattern;
        return;
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The old folder comes back before the removal, so the process is not left in a deleted one.
    // The error_code forms keep the destructor from throwing.
    if (entered_) std::filesystem::current_path(previous_, ignored);
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Path(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

void TempFolder::Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path file = Path(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << file;
}

// A file that cannot be opened reads as an empty string.
std::string TempFolder::Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void TempFolder::Enter() {
    if (path_.empty()) return;
    // Only the first call saves the old folder; a second one would otherwise save this folder as
    // the place to return to.
    if (!entered_) previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    entered_ = true;
}

}  // namespace support
