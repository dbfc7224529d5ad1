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

// The members that assume their buffer's size.
int Format64(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);
int Format128(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);
int Format200(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);
int Format256(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);
int Format500(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);
int Format5120(char* buffer, const char* format, ...) STATION_PRINTF(2, 3);

// The longest piece that one copy or append takes from its source.
constexpr size_t kMaxTextPiece = 200;

// Replaces dest with at most kMaxTextPiece characters of piece, never past destSize - 1.
void CopyBounded(char* dest, size_t destSize, const char* piece);
// Appends at most kMaxTextPiece characters of piece; the whole stays within destSize - 1.
void AppendBounded(char* dest, size_t destSize, const char* piece);
