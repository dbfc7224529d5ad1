// A folder of a test's own under the system's temporary folder, removed with the object: made
// with a unique name, so tests running side by side never share one.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class TempFolder {
public:
    // The folder is <tmp>/<tag>-XXXXXX; the test fails when it cannot be made.
    explicit TempFolder(const std::string& tag = "station-test");
    // Leaves the folder first if it is the current one, then removes it with all it holds.
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The path of a file or folder inside it.
    std::string Path(const std::string& name) const;
    // Writes bytes exactly as given (no line-end translation), making the folders on the way.
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;
    // Makes it the current folder until the object goes (the one before comes back then).
    void Enter();

private:
    std::string path_;
    std::filesystem::path previous_;
    bool entered_ = false;
};

}  // namespace support
