#include "sim/unit/flash_regions.h"

#include "src/station/settings.h"

namespace sim {

const char* FlashKeySetting(FlashKeyName key) {
    switch (key) {
        case FlashKeyName::ImageA: return "image_a";
        case FlashKeyName::InfoA: return "info_a";
        case FlashKeyName::ImageB: return "image_b";
        case FlashKeyName::InfoB: return "info_b";
        case FlashKeyName::ImageC: return "image_c";
        case FlashKeyName::InfoC: return "info_c";
        case FlashKeyName::WebPages: return "web_pages";
        case FlashKeyName::Calibration: return "calibration";
        case FlashKeyName::Identity: return "identity";
        case FlashKeyName::Manufacturing: return "manufacturing";
        case FlashKeyName::CalibrationLog: return "calibration_log";
    }
    return "";
}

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
    {0x627000, 0x628000, K::Calibration, "calibration block"},
    {0x680000, 0x681000, K::InfoA, "firmware info page"},
    {0x682000, 0x683000, K::InfoB, "recovery info page"},
    {0x400000, 0x600000, K::ImageA, "firmware image"},
    {0x600000, 0x700000, K::ImageB, "recovery image"},
};

}  // namespace

std::span<const FlashRegion> FlashRegions(Model model) {
    if (model == Model::M5) return kM5Regions;
    return kM4Regions;
}

const FlashRegion* FindFlashRegion(Model model, uint32_t address) {
    for (const FlashRegion& r : FlashRegions(model)) {
        if (address >= r.begin && address < r.end) return &r;
    }
    return nullptr;
}

std::string FlashKeys::LoadFrom(const station::Settings& settings) {
    std::string missing;
    for (size_t i = 0; i < kFlashKeyCount; ++i) {
        auto key = FlashKeyName(i);
        uint32_t value = 0;
        std::string error;
        if (settings.U32(std::string("flash_keys.") + FlashKeySetting(key), &value, &error) == 0) {
            Set(key, value);
        } else {
            if (!missing.empty()) missing += ", ";
            missing += FlashKeySetting(key);
        }
    }
    return missing;
}

}  // namespace sim
