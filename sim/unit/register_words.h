// Register data as the wire carries it: each register's high byte first. The conversions work
// in blocks of eight registers (one 16-byte load and store, the bytes of each register swapped
// on a little-endian host), since a flash request carries up to 128 registers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim {

namespace register_words {

using Block = uint16_t __attribute__((vector_size(16)));
constexpr size_t kBlockWords = sizeof(Block) / sizeof(uint16_t);

// The two bytes of each register swapped: wire order to a little-endian host's and back.
inline Block SwapLanes(Block v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return (v << 8) | (v >> 8);
}

inline Block Load(const void* at) {
    Block v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void Store(void* at, Block v) { std::memcpy(at, &v, sizeof v); }

}  // namespace register_words

inline void WordsToBytes(std::span<const uint16_t> words, uint8_t* bytes) {
    using namespace register_words;
    size_t i = 0;
    for (; i + kBlockWords <= words.size(); i += kBlockWords) Store(bytes + 2 * i, SwapLanes(Load(words.data() + i)));
    for (; i < words.size(); ++i) {
        bytes[2 * i] = uint8_t(words[i] >> 8);
        bytes[2 * i + 1] = uint8_t(words[i]);
    }
}

inline void BytesToWords(const uint8_t* bytes, std::span<uint16_t> words) {
    using namespace register_words;
    size_t i = 0;
    for (; i + kBlockWords <= words.size(); i += kBlockWords) Store(words.data() + i, SwapLanes(Load(bytes + 2 * i)));
    for (; i < words.size(); ++i) words[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

// bytes[k] &= the wire form of words: how a flash write clears bits.
inline void AndWordsInto(std::span<const uint16_t> words, uint8_t* bytes) {
    using namespace register_words;
    size_t i = 0;
    for (; i + kBlockWords <= words.size(); i += kBlockWords) {
        Store(bytes + 2 * i, Load(bytes + 2 * i) & SwapLanes(Load(words.data() + i)));
    }
    for (; i < words.size(); ++i) {
        bytes[2 * i] &= uint8_t(words[i] >> 8);
        bytes[2 * i + 1] &= uint8_t(words[i]);
    }
}

}  // namespace sim
