/*
 * Assembles a firmware image in memory, a 128-byte header followed by a computable pattern, and
 * writes byte vectors to disk.
 */
#include "test/firmware/image_builder.h"

#include <cstring>
#include <fstream>

namespace firmware_test {

namespace {
void PutBigEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<uint8_t>(value);
}
}  // namespace

// i * 31 alone repeats every 256 bytes, so the page number i >> 12 is mixed in to set neighbouring
// pages apart: offset 0 gives 0x5A, offset 4096 gives 0x5B.
uint8_t PatternByte(uint32_t i) { return static_cast<uint8_t>((i * 31u) ^ (i >> 12) ^ 0x5Au); }

std::vector<uint8_t> MakeImage(uint32_t type, float version, uint32_t imageBytes, int64_t bodySize) {
    // A body size of its own lets the header and the body disagree.
    size_t body = bodySize < 0 ? imageBytes : static_cast<size_t>(bodySize);
    std::vector<uint8_t> bytes(128 + body, 0);
    std::memcpy(bytes.data(), "CVFX", 4);
    PutBigEndian(bytes, 4, type);
    uint32_t bits;
    // Copies the float's bits, not its value: 1.5f is stored as 3F C0 00 00.
    std::memcpy(&bits, &version, sizeof bits);
    PutBigEndian(bytes, 8, bits);
    PutBigEndian(bytes, 24, imageBytes);
    for (size_t i = 28; i < 128; ++i) bytes[i] = static_cast<uint8_t>(i);  // uninterpreted, still written
    for (size_t i = 0; i < body; ++i) bytes[128 + i] = PatternByte(static_cast<uint32_t>(i));
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace firmware_test
