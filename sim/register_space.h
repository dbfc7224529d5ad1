// The unit's plain 16-bit register store: every register no feature claims lives here.
// 32-bit values span two registers, the high word at the lower address.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace sim {

class RegisterSpace {
public:
    static constexpr uint32_t kSize = 65536;

    uint16_t U16(uint16_t address) const { return words_[address]; }
    void SetU16(uint16_t address, uint16_t value) { words_[address] = value; }

    uint32_t U32(uint16_t address) const {
        return (uint32_t(words_[address]) << 16) | words_[uint16_t(address + 1)];
    }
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

// Big-endian helpers for frames and raw register data.
inline uint16_t GetBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline float BitsFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace sim
