// A temporary working folder for one test: the tests read and write files by bare names.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace m4test {

class WorkDir {
public:
    WorkDir() {
        char pattern[] = "/tmp/m4tests-XXXXXX";
        char* made = ::mkdtemp(pattern);
        path_ = made ? made : "";
        previous_ = std::filesystem::current_path();
        if (!path_.empty()) std::filesystem::current_path(path_);
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& Path() const { return path_; }

    // Writes bytes exactly as given (no line-end translation).
    void Write(const std::string& name, const std::string& bytes) const {
        std::filesystem::path file = std::filesystem::path(path_) / name;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    std::string path_;
    std::filesystem::path previous_;
};

}  // namespace m4test
