// The stations allowed to talk to the server: a name, a 32-bit password and a label that
// names the station in the records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace testserver {

struct Station {
    std::string name;
    uint32_t password;
    std::string label;
};

class Stations {
public:
    // One station a line: NAME PASSWORD [LABEL]; PASSWORD is 1 to 8 hexadecimal digits with
    // an optional 0x; blank lines and lines starting with '#' are skipped. Messages name the
    // line, never a password.
    static bool Parse(std::string_view text, const std::string& source, Stations* out, std::string* error);
    static bool Load(const std::string& path, Stations* out, std::string* error);

    // The station with this name and password, or nullptr. Every entry is compared, and the
    // passwords without an early exit, so the time taken tells nothing about a password.
    const Station* Match(std::string_view name, uint32_t password) const;
    size_t Size() const { return stations_.size(); }

private:
    std::vector<Station> stations_;
};

// True when the bytes are well-formed UTF-8 (ASCII included).
using platform::IsUtf8;

// Parses 1..8 hexadecimal digits with an optional 0x or 0X.
bool ParseHex32(std::string_view text, uint32_t* value);

}  // namespace testserver
