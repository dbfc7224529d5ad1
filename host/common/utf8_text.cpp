/*
 * Makes text printable by repairing its UTF-8 first and then escaping control bytes, so ESC comes
 * out as the four characters \x1B.
 */
#include "host/common/utf8_text.h"

#include <cstdio>

namespace host {

std::string VisibleText(std::string_view text) {
    std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, which keeps multi-byte characters whole.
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
