/*
 * Makes arbitrary bytes fit to show or store as text. ValidUtf8 walks the input by sequence,
 * copying valid ones and replacing bad bytes; VisibleText builds on it and then spells out control
 * characters.
 */
#include "host/utf8_text.h"

#include <cstdint>
#include <cstdio>

namespace host {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at text[at], or 0.
size_t SequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t point;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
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
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        point = (point << 6) | (byte(at + k) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80, and the surrogate range.
    if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return 0;
    if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return 0;
    return length;
}
}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t length = SequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Moves on by one byte only, so a valid character right after a bad byte is kept; a
            // cut-off E2 82 gives two replacements.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string VisibleText(std::string_view text) {
    std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        auto u = static_cast<unsigned char>(c);
        // Escape becomes the four characters \x1B. Bytes from 0x80 up pass, as they belong to
        // sequences already checked.
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace host
