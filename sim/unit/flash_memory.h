// The unit's internal flash: 4096-byte pages; an erase sets a page to 0xFF, a write can only
// clear bits. Knows nothing of keys (sim/unit/flash_regions.h) or registers (sim/unit/flash_registers.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

constexpr uint32_t kFlashPage = 4096;

class FlashMemory {
public:
    explicit FlashMemory(uint32_t size) : bytes_(size, 0xFF) {}

    uint32_t Size() const { return uint32_t(bytes_.size()); }
    bool Contains(uint32_t address, uint32_t length) const {
        return address <= bytes_.size() && length <= bytes_.size() - address;
    }

    // Callers check Contains first.
    void ErasePage(uint32_t pageAddress);
    // ANDs register data into the flash, each register's high byte first: two bytes a word.
    void ProgramWords(uint32_t address, std::span<const uint16_t> words);
    void Read(uint32_t address, std::span<uint8_t> out) const;
    std::span<const uint8_t> View(uint32_t address, uint32_t length) const { return {bytes_.data() + address, length}; }

    // Bench set-up and inspection: writes bytes as they are, without erase rules.
    void Load(uint32_t address, std::span<const uint8_t> data);

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace sim
