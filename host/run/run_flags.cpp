/*
 * Converts run flags between the operator's text and a bit mask, with one table of names behind
 * both directions. ParseRunFlags takes tokens off the front of the text, ORs their bits together,
 * and at the end refuses bits that KnownRunFlags does not cover. RunFlagsText goes the other way,
 * names first and leftover bits in hex.
 */
#include "host/run/run_flags.h"

#include <cstdio>

#include "platform/text.h"
#include "src/module/test_module.h"

namespace host {

namespace {
struct FlagName {
    const char* name;
    uint32_t bit;
};
// A row added here is at once accepted by the parser, listed in its messages and counted as known.
// The order of the rows is the order in which RunFlagsText writes the names.
constexpr FlagName kFlagNames[] = {
    {"RestoreFactory", RestoreFactory},
    {"AssignSerial", AssignSerial},
    {"CalibrationRun", CalibrationRun},
    {"AssignMac", AssignMac},
    {"NoJig", NoJig},
    {"SetClock", SetClock},
    {"UseServer", UseServer},
    {"JigAttached", JigAttached},
    {"FullSet", FullSet},
    {"ShortSet", ShortSet},
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The limit passed is UINT32_MAX, so the narrowing cast drops no bits.
std::optional<uint32_t> ParseNumber(std::string_view token) {
    uint64_t value = 0;
    if (!platform::ParseUnsigned(token, UINT32_MAX, &value)) return std::nullopt;
    return static_cast<uint32_t>(value);
}
}  // namespace

std::optional<uint32_t> ParseRunFlags(std::string_view text, std::string* error) {
    uint32_t flags = 0;
    bool any = false;
    while (true) {
        // When no separator is left this is npos, and substr then takes the whole rest as the last
        // token.
        size_t comma = text.find_first_of(",|+");
        std::string_view token = Trim(text.substr(0, comma));
        // Empty text, a doubled separator and a trailing one all end here: after "FullSet," the
        // rest is empty. The message quotes the text still to be parsed, not the whole input.
        if (token.empty()) {
            if (error) *error = "empty run flag in \"" + std::string(text) + "\"";
            return std::nullopt;
        }
        bool found = false;
        for (const FlagName& f : kFlagNames) {
            if (token == f.name) {
                flags |= f.bit;
                found = true;
            }
        }
        if (!found) {
            // Names are compared first, exactly and with case; only a token that matches none is
            // tried as a number.
            auto number = ParseNumber(token);
            if (!number) {
                if (error) {
                    *error = "unknown run flag \"" + std::string(token) + "\"; the run flags are";
                    for (const FlagName& f : kFlagNames) *error += std::string(" ") + f.name;
                    *error += ", or a number such as 0x70080";
                }
                return std::nullopt;
            }
            flags |= *number;
        }
        any = true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) {
        if (error) *error = "no run flags given";
        return std::nullopt;
    }
    // Checked on the combined mask, since a number can bring in bits that no name has.
    uint32_t unknown = flags & ~KnownRunFlags();
    if (unknown != 0) {
        if (error) {
            // "0x", eight hex digits and the terminator take 11 bytes at most.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%X", unknown);
            *error = std::string("run flag bits ") + hex + " are known to no test; the run flags are";
            for (const FlagName& f : kFlagNames) *error += std::string(" ") + f.name;
        }
        return std::nullopt;
    }
    return flags;
}

uint32_t KnownRunFlags() {
    uint32_t known = 0;
    for (const FlagName& f : kFlagNames) known |= f.bit;
    return known;
}

std::string RunFlagsHex(uint32_t flags) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", flags);
    return hex;
}

std::string RunFlagsText(uint32_t flags) {
    std::string text;
    for (const FlagName& f : kFlagNames) {
        if (flags & f.bit) {
            if (!text.empty()) text += ',';
            text += f.name;
            // Named bits are taken out as they are written, so what remains after the loop is the
            // unnamed part. ShortSet alone gives "ShortSet"; a mask of 0 gives "0x0" rather than
            // an empty text.
            flags &= ~f.bit;
        }
    }
    if (flags != 0 || text.empty()) {
        if (!text.empty()) text += ',';
        text += RunFlagsHex(flags);
    }
    return text;
}

}  // namespace host
