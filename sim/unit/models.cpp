#include "sim/unit/models.h"

namespace sim {

namespace {

using K = FlashKeyName;

// M4, 4 MiB: web pages (with the scratch sector 0x1FF000 as its last page), firmware, the info
// pages of the three image pairs, the second recovery image, the records of 0x3C3000 on and
// the recovery image at the top.
constexpr FlashRegion kM4Regions[] = {
    {0x000000, 0x200000, K::WebPages, "web pages"},
    {0x200000, 0x380000, K::ImageA, "firmware image"},
    {0x380000, 0x381000, K::InfoA, "firmware info page"},
    {0x382000, 0x383000, K::InfoB, "recovery info page"},
    {0x385000, 0x386000, K::InfoC, "auxiliary info page"},
    {0x386000, 0x388000, K::ImageC, "auxiliary image"},
    {0x3C3000, 0x3C4000, K::Identity, "serial number and MAC records"},
    {0x3C4000, 0x3C5000, K::Calibration, "calibration area"},
    {0x3C6000, 0x3C7000, K::Manufacturing, "manufacturing record"},
    {0x3C7000, 0x3C8000, K::CalibrationLog, "calibration log"},
    {0x3E0000, 0x400000, K::ImageB, "recovery image"},
};

// M5, 8 MiB: firmware, then the recovery image area, inside which the calibration block and
// the two info pages have their own keys (they are listed first, so they win).
constexpr FlashRegion kM5Regions[] = {
    {0x627000, 0x628000, K::Calibration, "calibration block"}, {0x680000, 0x681000, K::InfoA, "firmware info page"},
    {0x682000, 0x683000, K::InfoB, "recovery info page"},      {0x400000, 0x600000, K::ImageA, "firmware image"},
    {0x600000, 0x700000, K::ImageB, "recovery image"},
};

constexpr ModelFacts kModels[] = {
    {
        .model = Model::M4,
        .name = "m4",
        .productId = 7.0f,
        .flashBytes = 4u << 20,
        .flashRegions = kM4Regions,
        .firmwareInfoPage = kM4FirmwareInfoPage,
        .identity = {.hardware = 1.30f, .firmware = 1.0215f, .bootloader = 0.95f, .serial = 470010000, .sdCard = true},
        .hasBench = true,
        .hasIdentity = true,
        .hasEthernet = true,
        .hasM5Analog = false,
        .meterLeads = MeterLeadsOn::JigChain,
    },
    {
        .model = Model::M5,
        .name = "m5",
        .productId = 8.0f,
        .flashBytes = 8u << 20,
        .flashRegions = kM5Regions,
        .firmwareInfoPage = kM5FirmwareInfoPage,
        .identity = {.hardware = 1.00f, .firmware = 1.0100f, .bootloader = 0.95f, .serial = 480010000, .sdCard = false},
        .hasBench = false,
        .hasIdentity = false,
        .hasEthernet = false,
        .hasM5Analog = true,
        .meterLeads = MeterLeadsOn::AnalogOutput0,
    },
};

}  // namespace

std::span<const ModelFacts> Models() { return kModels; }

const ModelFacts& FactsOf(Model model) {
    for (const ModelFacts& facts : kModels) {
        if (facts.model == model) return facts;
    }
    return kModels[0];
}

const char* ModelName(Model model) { return FactsOf(model).name; }

uint32_t FlashSize(Model model) { return FactsOf(model).flashBytes; }

bool ParseModel(std::string_view text, Model* model) {
    for (const ModelFacts& facts : kModels) {
        std::string_view name = facts.name;
        // The name, or the name with its letter in capitals ("M4").
        bool capital = text.size() == name.size() && !text.empty() && text[0] == char(name[0] - 'a' + 'A') &&
                       text.substr(1) == name.substr(1);
        if (text == name || capital) {
            *model = facts.model;
            return true;
        }
    }
    return false;
}

}  // namespace sim
