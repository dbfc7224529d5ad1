// The unit's plain 16-bit register store: every register no feature claims lives here.
// 32-bit values span two registers, the high word at the lower address.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "wire/wire_format.h"

namespace sim {

class RegisterSpace {
public:
    static constexpr uint32_t kSize = 65536;

    uint16_t U16(uint16_t address) const { return words_[address]; }
    void SetU16(uint16_t address, uint16_t value) { words_[address] = value; }

    uint32_t U32(uint16_t address) const { return (uint32_t(words_[address]) << 16) | words_[uint16_t(address + 1)]; }
    void SetU32(uint16_t address, uint32_t value) {
        words_[address] = uint16_t(value >> 16);
        words_[uint16_t(address + 1)] = uint16_t(value);
    }

    float Float(uint16_t address) const {
        uint32_t bits = U32(address);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    void SetFloat(uint16_t address, float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        SetU32(address, bits);
    }

private:
    std::array<uint16_t, kSize> words_{};
};

// Byte order of frames and raw register data, as the wire has it.
using wire::BitsFloat;
using wire::FloatBits;
using wire::GetBe16;
using wire::GetBe32;
using wire::PutBe16;
using wire::PutBe32;

}  // namespace sim
