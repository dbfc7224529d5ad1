/*
 * Checks and repairs UTF-8, parses unsigned numbers and escapes markup. Both UTF-8 functions walk
 * the text with SequenceLength, which judges one sequence at a time; they differ in what they do
 * when it returns 0. Both number parsers deal with the prefix and leave the digits to ParseDigits.
 * Nothing here keeps state between calls.
 */
#include "platform/text.h"

namespace platform {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at text[at], or 0.
size_t SequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t point;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, so two-byte
    // sequences need no range check below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to length bytes without looking at the end.
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        point = (point << 6) | (byte(at + k) & 0x3F);
    }
    if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return 0;
    if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return 0;
    return length;
}

bool HasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

int DigitValue(char c, uint64_t base) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    // The 99 given to other characters is beyond both bases in use, 10 and 16, so it ends as -1,
    // as 'a' does in base 10.
    return static_cast<uint64_t>(digit) < base ? digit : -1;
}

bool ParseDigits(std::string_view digits, uint64_t base, uint64_t max, uint64_t* value) {
    // Also refuses a bare "0x", whose prefix the callers have already cut off.
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int digit = DigitValue(c, base);
        if (digit < 0 || v > (max - static_cast<uint64_t>(digit)) / base) return false;
        v = v * base + static_cast<uint64_t>(digit);
    }
    *value = v;
    return true;
}
}  // namespace

bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t length = SequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // One byte only, so that a valid character right after a broken one survives: E2 82 41
            // gives two replacements, then 'A'.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value) {
    if (HasHexPrefix(text)) return ParseDigits(text.substr(2), 16, max, value);
    return ParseDigits(text, 10, max, value);
}

bool ParseHexDigits(std::string_view text, uint64_t max, uint64_t* value) {
    // Without a prefix the digits are still hexadecimal: "10" is 16 here but 10 in ParseUnsigned.
    if (HasHexPrefix(text)) text.remove_prefix(2);
    return ParseDigits(text, 16, max, value);
}

std::string MarkupEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Escapes whatever it is given, so text escaped twice has the ampersands of its entities
    // escaped again.
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace platform
