// The unit's serial number and Ethernet MAC address: checked, and assigned once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/module/test_module.h"

constexpr uint32_t kSerialRecordAddress = 0x3C3000;
constexpr uint32_t kMacRecordAddress = 0x3C3014;
constexpr uint32_t kSerialRecordTag = 0x7DE1BE08;
constexpr uint32_t kDefaultSerial = 470010000;
constexpr uint32_t kBlankSerial = 0xFFFFFFFF;
constexpr uint32_t kFirstSerialized = 470010001;
constexpr uint32_t kSerialLimit = 480010001;  // new serials lie strictly between kFirstSerialized and this
constexpr uint64_t kDefaultMac = 0x902E87002000ull;
constexpr uint64_t kBlankMac = 0xFFFFFFFFFFFFull;

// "90.2E.87.00.20.00": six bytes, most significant first; text needs 18 bytes.
void FormatMac(uint64_t mac, char* text, size_t size);

int32_t SerialNumber(TestContext* context);
int32_t EthernetMac(TestContext* context);
