// The M4's identity and user settings: the serial number and MAC address it reads from its
// identity records at power-up, the start-up settings, its name, the real-time clock of the
// Pro edition and the soft reset.
//
// Scenario section "features": {"identity": {...}}, every field optional:
//   "serial_record": 470010000 | null   serial record laid into flash (null: blank); default
//                                       the scenario's identity serial
//   "mac_record": "90.2E.87.00.20.00" | null   MAC record (null: blank); default as shown
//   "factory_settings": true            whether the start-up settings are the factory ones
//   "name": "My_M4_0000" | null         the unit's name (null: erased, 0xFF); default empty
//   "clock_offset": 0                   seconds the Pro's clock runs ahead of the bench clock
// Any other field, or a value of the wrong kind, makes the device refuse to build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/unit/feature.h"

namespace sim {

namespace reg {
constexpr uint16_t kMacAddress = 60020;      // 4 registers: two zero bytes, then the MAC
constexpr uint16_t kStartupFactory = 49000;  // uint32: 1 while the start-up settings are factory
constexpr uint16_t kStartupRestore = 49004;  // uint32: the factory-settings key restores them
constexpr uint16_t kDeviceName = 60500;      // 20 registers: 40 bytes, zero-terminated
constexpr uint16_t kClock = 61500;           // uint32 seconds
constexpr uint16_t kClockSet = 61504;        // uint32 seconds
constexpr uint16_t kSoftReset = 61994;       // uint32: 0 resets the unit
}  // namespace reg

constexpr uint32_t kSerialRecordFlash = 0x3C3000;
constexpr uint32_t kMacRecordFlash = 0x3C3014;
constexpr uint32_t kSerialRecordMark = 0x7DE1BE08;
constexpr uint64_t kFactoryMac = 0x902E87002000ull;

// "90.2E.87.00.20.00" -> 48 bits; false when the text is not six dotted hexadecimal bytes.
bool ParseMacText(const std::string& text, uint64_t* mac);

// The records as the unit keeps them in flash.
void EncodeSerialRecord(uint32_t serial, uint8_t record[12]);
void EncodeMacRecord(uint64_t mac, uint8_t record[8]);

std::unique_ptr<Feature> MakeIdentityFeature(FeatureEnv& env);

}  // namespace sim
