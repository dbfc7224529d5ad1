/*
 * Maps flash addresses to the region that holds them, and fills the key table from the station's
 * settings, where each key is looked up by its setting name.
 */
#include "sim/unit/flash_regions.h"

#include "src/settings/settings.h"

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

const FlashRegion* FindFlashRegion(std::span<const FlashRegion> regions, uint32_t address) {
    for (const FlashRegion& r : regions) {
        // The end is exclusive: a region from 0x1000 to 0x2000 holds 0x1FFF but not 0x2000.
        if (address >= r.begin && address < r.end) return &r;
    }
    return nullptr;
}

std::string FlashKeys::LoadFrom(const station::Settings& settings) {
    std::string missing;
    // The cast relies on the enumerators running from 0 without gaps, and on kFlashKeyCount
    // matching their number.
    for (size_t i = 0; i < kFlashKeyCount; ++i) {
        auto key = FlashKeyName(i);
        uint32_t value = 0;
        std::string error;
        // Any nonzero code counts as missing, so a value that cannot be read leaves its key unset
        // as well.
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
