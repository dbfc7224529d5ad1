/*
 * Reads a text file of "key:value" lines into a global table, checks that the required keys are
 * present and reports the result in a test context. Each line becomes one entry holding its key,
 * its raw text and a number worked out from that text. A second, fixed-length file can supply a
 * serial and MAC override, read through the same line reader but into a local array, so the table
 * is untouched. ReadConfigFile fills the table and its entry count, so it has to run before
 * ConfigLookup can find anything.
 */
#include "src/m4tests/config_files.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/console/text_output.h"
#include "src/module/result_text.h"

ConfigEntry ConfigTable[kConfigTableSize];
ConfigOverrideRecord ConfigOverride;

namespace {

// How many entries of ConfigTable the latest read filled: older, longer reads leave entries
// behind that must not pass for settings of the current file.
int32_t configEntryCount = 0;

// The hexadecimal reading of a setting as the scanf family reads it (blanks, sign, "0x");
// false when the text holds no hexadecimal number, and the setting then keeps its value.
bool ParseHex(const char* text, uint64_t* value) {
    // strtoull leaves end at text when it converts no digits, which tells "no number" apart from a
    // real zero.
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 16);
    if (end == text) return false;
    *value = static_cast<uint64_t>(v);
    return true;
}

void ReadHex64(const char* text, uint64_t* value) { ParseHex(text, value); }

// Keeps the low 32 bits of a longer number: "123456789" gives 0x23456789.
void ReadHex32(const char* text, uint32_t* value) {
    uint64_t v = 0;
    if (ParseHex(text, &v)) *value = static_cast<uint32_t>(v);
}

void SplitLine(const char* line, ConfigEntry* entry) {
    // Clearing the entry first supplies the key's terminating zero, which the memcpy below does
    // not write, and leaves text empty and number 0 for a line without a colon.
    std::memset(entry, 0, sizeof *entry);
    // Only the first colon splits, so the value may itself contain colons.
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) {
        CopyBounded(entry->key, line);
        return;
    }
    size_t keyLength = static_cast<size_t>(colon - line);
    if (keyLength >= sizeof entry->key) keyLength = sizeof entry->key - 1;
    std::memcpy(entry->key, line, keyLength);
    std::snprintf(entry->text, sizeof entry->text, "%s", colon + 1);
    entry->number = ConfigNumber(entry->text);
}

}  // namespace

double ConfigNumber(const char* text) {
    if (text[0] != '\0' && text[1] == 'x') return 0.0;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') ++dots;
    }
    if (dots == 3) {
        uint32_t value = 0;
        const char* part = text;
        for (int i = 0; i < 4; ++i) {
            // atoi stops at the dot, so each pass takes just one part.
            value = (value << 8) | static_cast<uint32_t>(std::atoi(part));
            part = std::strchr(part, '.');
            if (part == nullptr) break;
            ++part;
        }
        return static_cast<double>(value);
    }
    return std::strtod(text, nullptr);
}

// Returns the number of entries filled, or -1 when the file cannot be opened. Entries past the
// count keep their earlier contents.
int32_t ReadConfigEntries(const char* fileName, ConfigEntry* entries, int32_t lineLimit) {
    std::FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) return -1;
    int32_t count = 0;
    char line[128];
    while (count < lineLimit) {
        // A line longer than 127 characters arrives in pieces, each becoming an entry and counting
        // towards lineLimit.
        if (std::fgets(line, sizeof line, file) == nullptr || std::feof(file)) break;
        SplitLine(line, &entries[count]);
        ++count;
    }
    std::fclose(file);
    return count;
}

// Matches the key exactly, including case. With duplicate keys the first entry wins; when nothing
// matches, 1 is returned and *value is left alone.
int32_t ConfigLookup(const char* key, double* value) {
    for (int32_t i = 0; i < configEntryCount && i < kConfigTableSize; ++i) {
        if (std::strcmp(ConfigTable[i].key, key) == 0) {
            *value = ConfigTable[i].number;
            return 0;
        }
    }
    return 1;
}

const char* const kConfigRequiredKeys[kConfigRequiredKeyCount] = {
    "SSID",          "PASS",        "Wireless_IP",  "Wireless_SubNet", "Wireless_Gateway",
    "Wireless_DHCP", "Ethernet_IP", "Ethernet_DHCP"};

int32_t ReadSerialOverride(ConfigOverrideRecord* out) {
    std::FILE* probe = std::fopen(kSerialFileName, "r");
    if (probe == nullptr) return -1;
    std::fclose(probe);

    ConfigEntry lines[kSerialFileLines];
    int32_t count = ReadConfigEntries(kSerialFileName, lines, kSerialFileLines);
    // A short file leaves *out untouched, so the override is taken whole or not at all.
    if (count != kSerialFileLines) return count;

    uint64_t serial = 0;
    uint32_t macHigh = 0;
    uint32_t macLow = 0;
    uint32_t authLow = 0;
    uint32_t authHigh = 0;
    // Lines may come in any order; a repeated key takes the later readable value, and an absent
    // one stays zero.
    for (const ConfigEntry& line : lines) {
        if (std::strcmp(line.key, "Serial") == 0) ReadHex64(line.text, &serial);
        if (std::strcmp(line.key, "MAC_L") == 0) ReadHex32(line.text, &macLow);
        if (std::strcmp(line.key, "MAC_H") == 0) ReadHex32(line.text, &macHigh);
        if (std::strcmp(line.key, "AuthCode_L") == 0) ReadHex32(line.text, &authLow);
        if (std::strcmp(line.key, "AuthCode_H") == 0) ReadHex32(line.text, &authHigh);
    }
    out->configSerial = serial;
    out->macLow = macLow;
    out->macHigh = macHigh;
    out->active = 1;
    return count;
}

int32_t ReadConfigFile(TestContext* context) {
    // Cleared first because a failed override read leaves the record as it was, and the serial is
    // printed in the result below.
    ConfigOverride.configSerial = 0;
    ReadSerialOverride(&ConfigOverride);

    int32_t entries = ReadConfigEntries(kConfigFileName, ConfigTable, kConfigTableSize);
    // A failed read stores 0 rather than -1, so lookups find nothing even though the table still
    // holds older entries.
    configEntryCount = entries < 0 ? 0 : entries;
    context->status = Passed;
    if (entries < 0) {
        SetResultText(context, "Could not read ConfigFile");
        context->status = Failed;
        return 0;
    }

    // Only presence is checked, not the value, and the first missing key ends the test with return
    // code 1. An unreadable file returns 0 and shows its failure in the status.
    for (const char* key : kConfigRequiredKeys) {
        double value = 0;
        if (ConfigLookup(key, &value) != 0) {
            Fail(context, "Config field ");
            AppendResultText(context, key);
            AppendResultText(context, " not found.");
            return 1;
        }
    }
    Format500(context->resultText, "Entries Found: %i, %" PRIX64, entries, ConfigOverride.configSerial);
    return 0;
}
