/*
 * Opens a path for reading and judges the open descriptor, not the path, so the file that was
 * checked is the file that gets read.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileOpen OpenRegularFile(const char* path, std::FILE** stream, int64_t* size) {
    *stream = nullptr;
    *size = 0;
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FileOpen::CannotOpen;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // close() may change errno, which the caller reads for the reason.
        int error = errno;
        ::close(fd);
        errno = error;
        return FileOpen::CannotOpen;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return FileOpen::NotRegular;
    }
    // The flag served the open alone; the stream reads in ordinary blocking mode.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *stream = ::fdopen(fd, "rb");
    if (*stream == nullptr) {
        int error = errno;
        ::close(fd);
        errno = error;
        return FileOpen::CannotOpen;
    }
    *size = static_cast<int64_t>(status.st_size);
    // The stream now owns the descriptor: fclose() closes both.
    return FileOpen::Opened;
}

}  // namespace platform
