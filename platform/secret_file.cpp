/*
 * Judges a file by the permission bits stat() reports, links followed.
 */
#include "platform/secret_file.h"

#include <sys/stat.h>

namespace platform {

SecretFileMode SecretFileModeOf(const std::string& path, unsigned* mode) {
    struct stat st {};
    // Any stat() failure counts as Missing and leaves *mode unwritten.
    if (::stat(path.c_str(), &st) != 0) return SecretFileMode::Missing;
    if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 ? SecretFileMode::OpenToOthers : SecretFileMode::OwnerOnly;
}

}  // namespace platform
