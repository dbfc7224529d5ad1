/*
 * Applies erase, program and raw copy operations to the flash bytes, without checking ranges
 * itself.
 */
#include "sim/unit/flash_memory.h"

#include <algorithm>
#include <cstring>

#include "sim/unit/register_words.h"

namespace sim {

void FlashMemory::ErasePage(uint32_t pageAddress) {
    // The mask rounds down to the page start, so any address inside a page erases all of it:
    // 0x1234 gives 0x1000.
    std::fill_n(bytes_.begin() + (pageAddress & ~(kFlashPage - 1)), kFlashPage, uint8_t(0xFF));
}

void FlashMemory::ProgramWords(uint32_t address, std::span<const uint16_t> words) {
    AndWordsInto(words, bytes_.data() + address);
}

void FlashMemory::Read(uint32_t address, std::span<uint8_t> out) const {
    std::memcpy(out.data(), bytes_.data() + address, out.size());
}

void FlashMemory::Load(uint32_t address, std::span<const uint8_t> data) {
    std::memcpy(bytes_.data() + address, data.data(), data.size());
}

}  // namespace sim
