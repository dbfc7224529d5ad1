// The station's two configuration files: the unit's network settings ("ZORedoD4.cfg") and an
// optional fixed serial number and MAC address ("ZORedoD4_SN.cfg").
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

// One line of a configuration file.
struct ConfigEntry {
    char key[128];   // text before the first ':'
    char text[128];  // text after it, line end included
    double number;   // numeric reading of text
};

constexpr int kConfigTableSize = 32;
constexpr int kSerialFileLines = 5;
constexpr const char* kConfigFileName = "ZORedoD4.cfg";
constexpr const char* kSerialFileName = "ZORedoD4_SN.cfg";

// The keys "ZORedoD4.cfg" must hold, in the order they are looked up.
constexpr int kConfigRequiredKeyCount = 8;
extern const char* const kConfigRequiredKeys[kConfigRequiredKeyCount];

// Lines of "ZORedoD4.cfg" from the latest read, process-wide.
extern ConfigEntry ConfigTable[kConfigTableSize];

// The fixed serial number and MAC address of "ZORedoD4_SN.cfg", process-wide.
struct ConfigOverrideRecord {
    int32_t active;  // 1 while in force; Open Corvane clears it
    uint64_t configSerial;
    uint32_t macLow;   // low 32 bits of the MAC address
    uint32_t macHigh;  // high 16 bits, in the low half
};
extern ConfigOverrideRecord ConfigOverride;

// Reads up to lineLimit lines of a file into entries; the number read, or -1 when the file
// cannot be opened. A last line without a line end is not read.
int32_t ReadConfigEntries(const char* fileName, ConfigEntry* entries, int32_t lineLimit);

// The numeric reading of an entry's text: 0 for hexadecimal, a packed dotted quad, or decimal.
double ConfigNumber(const char* text);

// Finds the first entry of the latest read whose key equals key exactly: 0 and its number, or 1.
int32_t ConfigLookup(const char* key, double* value);

// Reads "ZORedoD4_SN.cfg": when it yields exactly five lines, fills *out from them (active 1)
// and returns 5; otherwise leaves *out as it was and returns the lines read, or -1 when the
// file cannot be opened.
int32_t ReadSerialOverride(ConfigOverrideRecord* out);

// "Read Config File".
int32_t ReadConfigFile(TestContext* context);
