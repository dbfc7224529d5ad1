// The models the emulator builds, one row of facts each: everything in which an M4 and an M5
// differ is read from here (models.cpp), so no other file compares models.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sim/unit/flash_regions.h"

namespace sim {

// The key of a row; scenarios and the command line name it ("m4", "m5").
enum class Model { M4, M5 };

// Bits of the installed-hardware word (register 60010).
constexpr uint32_t kInstalledPro = 0x1;
constexpr uint32_t kInstalledOption1 = 0x2;
constexpr uint32_t kInstalledSdCard = 0x8;

// What a unit reports of itself in its identity registers (sim/unit/device.h). A model's row
// gives a new unit's; a scenario may change any of it.
struct Identity {
    float hardware = 0.0f;
    float firmware = 0.0f;
    float bootloader = 0.0f;
    uint32_t serial = 0;
    bool option1 = false;
    bool sdCard = false;
    std::optional<uint32_t> installed = std::nullopt;  // the whole word, when the scenario gives it
    uint32_t flashChip = 0;
    uint32_t flashFlags = 0;
    uint16_t usbPacketSize = 512;
};

// Where the bench meter's leads sit on a unit of the model (sim/meter/meter_leads.h).
enum class MeterLeadsOn {
    JigChain,       // across AIN8 - AIN9 behind the jig: the source through the path 2005 selects
    AnalogOutput0,  // on analog output 0
};

struct ModelFacts {
    Model model;
    const char* name;  // "m4": in scenarios, on the command line, on the bus
    float productId;   // register 60000
    uint32_t flashBytes;
    std::span<const FlashRegion> flashRegions;  // most specific first
    uint32_t firmwareInfoPage;                  // its header names the firmware a restart comes back with
    Identity identity;                          // a new unit's
    // The features only some models are built with (sim/features.cpp).
    bool hasBench;     // "bench": the analog and digital front end with its jig
    bool hasIdentity;  // "identity": serial and MAC records, start-up settings, name, clock
    bool hasEthernet;  // "ethernet"
    bool hasM5Analog;  // "m5_analog": the calibration front end of eight inputs on eleven ranges
    MeterLeadsOn meterLeads;
};

// Where each model keeps the info page of its firmware image (its row's firmwareInfoPage).
constexpr uint32_t kM4FirmwareInfoPage = 0x380000;
constexpr uint32_t kM5FirmwareInfoPage = 0x680000;

// The model's row.
const ModelFacts& FactsOf(Model model);
// Every row, in the order the command line lists them.
std::span<const ModelFacts> Models();

const char* ModelName(Model model);  // "m4", "m5"
uint32_t FlashSize(Model model);     // bytes

// "m4"/"M4", "m5"/"M5" -> model; false for anything else.
bool ParseModel(std::string_view text, Model* model);

}  // namespace sim
