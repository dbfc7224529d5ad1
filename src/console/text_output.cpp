/*
 * Formats printf-style text for the console or for fixed-size buffers, reads keys and joins
 * strings within bounds. Print sends its text whole whatever the length, while the formatters end
 * in FormatBoundedV, which treats a text that does not fit as a failure. CopyBounded and
 * AppendBounded instead cut what does not fit and report nothing.
 */
#include "src/console/text_output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"

int Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass for a long text needs its own copy,
    // taken beforehand.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return n;
    }
    // 511 characters still fit with their zero; 512 go through the heap buffer.
    if (static_cast<size_t>(n) < sizeof small) {
        platform::CurrentConsole().Write(std::string_view(small, static_cast<size_t>(n)));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, copy);
        platform::CurrentConsole().Write(std::string_view(big.data(), static_cast<size_t>(n)));
    }
    va_end(copy);
    return n;
}

int ReadKey(char* key) {
    int c = platform::CurrentConsole().ReadChar();
    if (c < 0) return -1;
    *key = static_cast<char>(c);
    return 1;
}

int FormatBoundedV(char* buffer, size_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) return -1;
    int n = std::vsnprintf(buffer, size, format, args);
    // n leaves out the zero, so 64 characters do not fit in 64 bytes.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

int FormatBounded(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatBoundedV(buffer, size, format, args);
    va_end(args);
    return n;
}

#define STATION_FORMAT_MEMBER(name, size)                            \
    int name(char(&buffer)[size], const char* format, ...) {         \
        va_list args;                                                \
        va_start(args, format);                                      \
        int n = FormatBoundedV(buffer, sizeof buffer, format, args); \
        va_end(args);                                                \
        return n;                                                    \
    }
STATION_FORMAT_MEMBER(Format64, 64)
STATION_FORMAT_MEMBER(Format128, 128)
STATION_FORMAT_MEMBER(Format200, 200)
STATION_FORMAT_MEMBER(Format256, 256)
STATION_FORMAT_MEMBER(Format500, 500)
STATION_FORMAT_MEMBER(Format5120, 5120)
#undef STATION_FORMAT_MEMBER

void CopyBounded(char* dest, size_t destSize, const char* piece) {
    if (destSize == 0) return;
    // Emptied first, so the append starts at index 0 and a null piece leaves an empty text.
    dest[0] = '\0';
    AppendBounded(dest, destSize, piece);
}

void AppendBounded(char* dest, size_t destSize, const char* piece) {
    if (destSize == 0 || piece == nullptr) return;
    size_t used = strnlen(dest, destSize);
    if (used >= destSize) {  // not terminated: terminate at the bound, append nothing
        dest[destSize - 1] = '\0';
        return;
    }
    // With 60 of 64 bytes used, room is 3: a piece of 10 is cut to 3 and the zero lands at index
    // 63.
    size_t room = destSize - 1 - used;
    size_t take = strnlen(piece, kMaxTextPiece);
    if (take > room) take = room;
    std::memcpy(dest + used, piece, take);
    dest[used + take] = '\0';
}
