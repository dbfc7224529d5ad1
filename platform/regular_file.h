// Opening a file that must be a regular one (an image, a page bundle), without ever waiting on
// what is not: a FIFO without a writer or a terminal would hold an ordinary open or read.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

enum class FileOpen {
    Opened,      // *stream reads the file from its start; *size is its length
    CannotOpen,  // missing or not readable; errno says why
    NotRegular,  // a folder, a FIFO, a device or a socket: closed again before any read
};

// Opens path (links followed) for binary reading when it names a regular file.
FileOpen OpenRegularFile(const char* path, std::FILE** stream, int64_t* size);

}  // namespace platform
