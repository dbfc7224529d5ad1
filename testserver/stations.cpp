/*
 * Reads the list of stations from text or a file and looks a caller up in it by name and password.
 * Load passes the whole file to Parse, which checks it line by line and collects the entries in a
 * local list. That list replaces the caller's only once the last line has passed, so a failed
 * parse leaves the old one as it was.
 */
#include "testserver/stations.h"

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace testserver {

namespace {

// The words are views into the line, so Parse copies those it keeps into strings. Runs of blanks
// give no empty word, which lets Parse read words[0][0] unchecked.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        size_t start = p;
        while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
        if (p > start) words.push_back(line.substr(start, p - start));
    }
    return words;
}

bool Printable(std::string_view text) {
    // Space is refused along with the control characters; bytes from 0x80 up pass the loop and are
    // left to IsUtf8.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) == 0x7F) return false;
    return IsUtf8(text);
}

}  // namespace

bool ParseHex32(std::string_view text, uint32_t* value) {
    bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t v = 0;
    // The length is capped without the prefix: 0x1234abcd is ten characters less two and passes,
    // while nine digits are refused even if leading zeros keep the value small.
    if (text.size() - (prefixed ? 2 : 0) > 8 || !platform::ParseHexDigits(text, UINT32_MAX, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool Stations::Parse(std::string_view text, const std::string& source, Stations* out, std::string* error) {
    std::vector<Station> stations;
    size_t lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> words = Words(line);
        if (words.empty() || words[0][0] == '#') continue;
        std::string where = source + ":" + std::to_string(lineNumber) + ": ";
        Station station;
        if (words.size() < 2 || words.size() > 3) {
            *error = where + "expected NAME PASSWORD [LABEL]";
            return false;
        }
        if (!Printable(words[0]) || words[0].size() > 64) {
            *error = where + "a station name is 1 to 64 printable characters";
            return false;
        }
        if (!ParseHex32(words[1], &station.password)) {
            *error = where + "the password is not 1 to 8 hexadecimal digits";
            return false;
        }
        if (words.size() == 3 && !Printable(words[2])) {
            *error = where + "the label holds unprintable characters";
            return false;
        }
        station.name = std::string(words[0]);
        station.label = std::string(words.size() == 3 ? words[2] : words[0]);
        // A name may stand on several lines with different passwords; only the same pair twice is
        // refused, so Match finds at most one entry.
        for (const Station& other : stations) {
            if (other.name == station.name && other.password == station.password) {
                *error = where + "the same station and password stand on an earlier line";
                return false;
            }
        }
        stations.push_back(std::move(station));
    }
    if (stations.empty()) {
        *error = source + ": names no station";
        return false;
    }
    out->stations_ = std::move(stations);
    return true;
}

bool Stations::Load(const std::string& path, Stations* out, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return Parse(content.str(), path, out, error);
}

// The result points into stations_, so it must not be used after a later Parse or Load has
// replaced the list.
const Station* Stations::Match(std::string_view name, uint32_t password) const {
    const Station* found = nullptr;
    for (const Station& station : stations_) {
        volatile uint32_t difference = station.password ^ password;
        // Both compared every time: no early exit on the name.
        bool same = (static_cast<int>(difference == 0) & static_cast<int>(station.name == name)) != 0;
        if (same && found == nullptr) found = &station;
    }
    return found;
}

}  // namespace testserver
