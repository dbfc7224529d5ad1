/*
 * Settles the folder to work in: a unique one that mkdtemp creates when no path is asked for,
 * otherwise the asked path, reused if it exists.
 */
#include "host/demo/working_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace host {

bool MakeWorkingFolder(const std::string& asked, const std::string& base, const std::string& prefix, std::string* dir,
                       std::string* error) {
    if (asked.empty()) {
        std::string pattern = base + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            *error = "cannot make a working folder under " + base;
            return false;
        }
        *dir = pattern;
        return true;
    }
    *dir = std::filesystem::absolute(asked).lexically_normal().string();
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // Only ec tells a failure: create_directories also returns false when the folder was already
    // there.
    if (ec) {
        *error = "cannot make " + *dir + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace host
