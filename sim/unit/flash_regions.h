// Which key opens which part of the flash. Every access to the flash names the region by its
// address; the key written to 61800 must be the region's key from station.toml [flash_keys].
// Flash outside every region opens to no key, so a stray address is refused, never written.
// Each model's regions are a fact of its row in sim/unit/models.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace station {
class Settings;
}

namespace sim {

enum class FlashKeyName {
    ImageA,
    InfoA,
    ImageB,
    InfoB,
    ImageC,
    InfoC,
    WebPages,
    Calibration,
    Identity,
    Manufacturing,
    CalibrationLog,
};
constexpr size_t kFlashKeyCount = 11;

// The setting under [flash_keys], e.g. "image_a".
const char* FlashKeySetting(FlashKeyName key);

struct FlashRegion {
    uint32_t begin;  // page-aligned
    uint32_t end;    // exclusive, page-aligned
    FlashKeyName key;
    const char* what;
};

// The region of an address among a model's regions, listed most specific first: the first
// region holding the address; nullptr outside them all.
const FlashRegion* FindFlashRegion(std::span<const FlashRegion> regions, uint32_t address);

// The key values the unit demands; a region whose key the station does not set stays locked.
class FlashKeys {
public:
    void Set(FlashKeyName key, uint32_t value) { values_[size_t(key)] = value; }
    std::optional<uint32_t> Get(FlashKeyName key) const { return values_[size_t(key)]; }
    bool Opens(FlashKeyName key, std::optional<uint32_t> given) const {
        auto wanted = Get(key);
        return wanted && given && *wanted == *given;
    }

    // Reads [flash_keys]; keys the settings lack stay unset. Returns the names it did not find,
    // comma-separated (empty when all are set), for a warning.
    std::string LoadFrom(const station::Settings& settings);

private:
    std::array<std::optional<uint32_t>, kFlashKeyCount> values_{};
};

}  // namespace sim
