// Console output, key input and formatting into fixed-size buffers.
#pragma once

#include <cstdarg>
#include <cstddef>

#define STATION_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// printf-style output to the console seam. Returns the number of characters written.
int Print(const char* format, ...) STATION_PRINTF(1, 2);

// Reads one character ("%c") into *key. Returns 1, or -1 at end of input (key untouched).
int ReadKey(char* key);

// Bounded formatting: formats exactly as printf into buffer of `size` bytes and returns the
// number of characters written, or -1 when the text and its terminating zero do not fit;
// a text that does not fit is not used (the buffer is left holding an empty text).
int FormatBounded(char* buffer, size_t size, const char* format, ...) STATION_PRINTF(3, 4);
int FormatBoundedV(char* buffer, size_t size, const char* format, va_list args);

// The same into an array, whose size the call takes from the array itself.
template <size_t N>
STATION_PRINTF(2, 3)
int FormatBounded(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatBoundedV(buffer, N, format, args);
    va_end(args);
    return n;
}

// The members named for their buffer's size; a buffer of another size does not compile.
int Format64(char (&buffer)[64], const char* format, ...) STATION_PRINTF(2, 3);
int Format128(char (&buffer)[128], const char* format, ...) STATION_PRINTF(2, 3);
int Format200(char (&buffer)[200], const char* format, ...) STATION_PRINTF(2, 3);
int Format256(char (&buffer)[256], const char* format, ...) STATION_PRINTF(2, 3);
int Format500(char (&buffer)[500], const char* format, ...) STATION_PRINTF(2, 3);
int Format5120(char (&buffer)[5120], const char* format, ...) STATION_PRINTF(2, 3);

// The longest piece that one copy or append takes from its source.
constexpr size_t kMaxTextPiece = 200;

// Replaces dest with at most kMaxTextPiece characters of piece, never past destSize - 1.
void CopyBounded(char* dest, size_t destSize, const char* piece);
// Appends at most kMaxTextPiece characters of piece; the whole stays within destSize - 1.
void AppendBounded(char* dest, size_t destSize, const char* piece);

// The same into an array, whose size the call takes from the array itself.
template <size_t N>
void CopyBounded(char (&dest)[N], const char* piece) {
    CopyBounded(dest, N, piece);
}
template <size_t N>
void AppendBounded(char (&dest)[N], const char* piece) {
    AppendBounded(dest, N, piece);
}
