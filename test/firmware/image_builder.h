// Builds image files for the update tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace firmware_test {

// A header with the magic, the type, the version float and imageBytes, followed by `bodySize`
// image bytes of a pattern that differs on every page (bodySize defaults to imageBytes).
std::vector<uint8_t> MakeImage(uint32_t type, float version, uint32_t imageBytes, int64_t bodySize = -1);

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The byte the pattern puts at image offset i.
uint8_t PatternByte(uint32_t i);

}  // namespace firmware_test
