// Firmware and recovery image files: a 128-byte big-endian header ("CVFX" first), then the image.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "wire/wire_format.h"

constexpr uint32_t kImageHeaderSize = 128;
constexpr size_t kImagePathSize = 2048;

// Load outcomes, kept in ImageFile::error.
constexpr int32_t kImageLoaded = 0;
constexpr int32_t kImageCannotOpen = 1;
constexpr int32_t kImageReadIncomplete = 2;  // the read did not reach the end of the file
constexpr int32_t kImageBadMagic = 3;        // also a file shorter than four bytes
constexpr int32_t kImageShortHeader = 5;     // fewer than 128 bytes

// One file loaded whole; owns its bytes.
struct ImageFile {
    int32_t size = 0;
    std::unique_ptr<uint8_t[]> data;  // size + 1 bytes
    char path[kImagePathSize] = {};
    int32_t error = 0;
};

// The header fields the station uses; zeros until filled from a file.
struct ImageHeader {
    uint32_t intendedDevice = 0;  // image type code
    float imageVersion = 0.0f;
    uint32_t imageBytes = 0;
};

// Loads path (cut at its first line feed) into file. Prints "    Could not find file.\r\n"
// when the file cannot be opened, and "    Not a regular file.\r\n" for anything but a regular
// file (kImageReadIncomplete, without reading from it); the outcome is in file->error.
void LoadImageFile(const char* path, ImageFile* file);

// Frees the loaded bytes.
void ReleaseImageFile(ImageFile* file);

// The file's load code; the header is filled only when it is 0.
int32_t ReadImageHeader(const ImageFile& file, ImageHeader* header);

// The version at header offset 8: a big-endian float, or, when that is above 1000 or below 0,
// byte 10 plus byte 11 / 100. Inline: the emulator reads its info page by the same rule.
inline float ReadImageVersion(const uint8_t* header) {
    float version = wire::BitsFloat(wire::GetBe32(header + 8));
    if (version > 1000.0f || version < 0.0f) {
        return static_cast<float>(header[10]) + static_cast<float>(header[11]) / 100.0f;
    }
    return version;
}
