// Register data as the wire carries it: each register's high byte first. The conversions work
// in blocks of four registers (one 64-bit load and store, the bytes of each register swapped
// on a little-endian host), since a flash request carries up to 128 registers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim {

namespace register_words {

// The two bytes of each 16-bit lane swapped: wire order to a little-endian host's and back.
inline uint64_t SwapLanes(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
}

inline uint64_t Load64(const void* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void Store64(void* at, uint64_t v) { std::memcpy(at, &v, sizeof v); }

}  // namespace register_words

inline void WordsToBytes(std::span<const uint16_t> words, uint8_t* bytes) {
    size_t i = 0;
    for (; i + 4 <= words.size(); i += 4) {
        register_words::Store64(bytes + 2 * i, register_words::SwapLanes(register_words::Load64(words.data() + i)));
    }
    for (; i < words.size(); ++i) {
        bytes[2 * i] = uint8_t(words[i] >> 8);
        bytes[2 * i + 1] = uint8_t(words[i]);
    }
}

inline void BytesToWords(const uint8_t* bytes, std::span<uint16_t> words) {
    size_t i = 0;
    for (; i + 4 <= words.size(); i += 4) {
        register_words::Store64(words.data() + i, register_words::SwapLanes(register_words::Load64(bytes + 2 * i)));
    }
    for (; i < words.size(); ++i) words[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

// bytes[k] &= the wire form of words: how a flash write clears bits.
inline void AndWordsInto(std::span<const uint16_t> words, uint8_t* bytes) {
    size_t i = 0;
    for (; i + 4 <= words.size(); i += 4) {
        uint64_t wire = register_words::SwapLanes(register_words::Load64(words.data() + i));
        register_words::Store64(bytes + 2 * i, register_words::Load64(bytes + 2 * i) & wire);
    }
    for (; i < words.size(); ++i) {
        bytes[2 * i] &= uint8_t(words[i] >> 8);
        bytes[2 * i + 1] &= uint8_t(words[i]);
    }
}

}  // namespace sim
