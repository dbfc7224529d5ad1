// Plain-text facts every program of the station shares: UTF-8, unsigned numbers as people type
// them, and the escaping of text put into XML or HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// True when the bytes are well-formed UTF-8 (ASCII included): no stray continuation byte, cut
// sequence, overlong form, surrogate or point beyond U+10FFFF.
bool IsUtf8(std::string_view text);

// Valid UTF-8 kept as it is; every byte that does not belong to a valid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// An unsigned number: decimal digits, or hexadecimal ones after "0x" or "0X". Nothing else
// (no sign, no blank) and nothing above max. False leaves *value as it was.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value);

// Hexadecimal digits alone, "0x" or "0X" before them optional; nothing above max.
bool ParseHexDigits(std::string_view text, uint64_t max, uint64_t* value);

// The text with < > & " and ' written as entities, for XML and HTML alike.
std::string MarkupEscape(std::string_view text);

}  // namespace platform
