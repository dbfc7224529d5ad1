/*
 * Checks the byte layout of the M5 calibration block without any device. Each input record gets
 * values that encode its own input and range, BuildM5Block lays them out, and the result is read
 * back at literal offsets. A moved, swapped or byte-reversed record therefore shows up as a wrong
 * number.
 */
#include "src/calibration/m5_suite.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

float FloatLE(const uint8_t* p) {
    uint32_t bits = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(M5Block, LaysOutRecordsInputMajorAndLittleEndian) {
    static M5Record inputs[kM5Ranges][kM5Inputs];
    for (int range = 0; range < kM5Ranges; ++range) {
        for (int input = 0; input < kM5Inputs; ++input) {
            // Input 3 on range 7 becomes 307. The source array is indexed range first, the block
            // input first, so a transposed copy would put 703 there.
            float tag = static_cast<float>(input * 100 + range);
            inputs[range][input] = M5Record{{tag, -tag, tag + 0.5f, tag + 0.25f}};
        }
    }
    const M5Record output{{13107.2f, 0.0f, 0.0f, -12.5f}};
    uint8_t block[kM5BlockSize];
    // A non-zero fill, so the zero checks below prove that the builder writes the gaps itself.
    std::memset(block, 0xAA, sizeof block);
    BuildM5Block(inputs, output, block);

    EXPECT_EQ(kM5BlockSize, 1668u);
    // The block starting at its address stays inside one flash page.
    EXPECT_EQ(kM5BlockAddress / 4096, (kM5BlockAddress + kM5BlockSize - 1) / 4096);
    EXPECT_EQ(block[0], 0x1B);
    EXPECT_EQ(block[1], 0x85);
    EXPECT_EQ(block[2], 0xC0);
    EXPECT_EQ(block[3], 0x29);
    for (size_t i = 4; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;

    // Records of 16 bytes follow a 64-byte header, eleven ranges to an input: 64 + 16 * (3 * 11 +
    // 7) = 704.
    EXPECT_EQ(M5InputRecordOffset(3, 7), 704u);
    EXPECT_EQ(FloatLE(block + 704), 307.0f);
    EXPECT_EQ(FloatLE(block + 708), -307.0f);
    EXPECT_EQ(FloatLE(block + 712), 307.5f);
    EXPECT_EQ(FloatLE(block + 716), 307.25f);
    EXPECT_EQ(FloatLE(block + M5InputRecordOffset(7, 10)), 710.0f);
    EXPECT_EQ(M5InputRecordOffset(7, 10) + 16, kM5FixedRecordsOffset);

    for (int i = 0; i < 8; ++i) {
        const uint8_t* r = block + 1472 + 16 * i;
        EXPECT_EQ(FloatLE(r), -91.503265f);
        EXPECT_EQ(FloatLE(r + 4), 0.0f);
        EXPECT_EQ(FloatLE(r + 12), 192.15686f);
    }
    for (size_t i = 1600; i < 1632; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(FloatLE(block + 1632), 13107.2f);
    EXPECT_EQ(FloatLE(block + 1644), -12.5f);
    EXPECT_EQ(0, std::memcmp(block + 1632, block + 1648, 16));
    for (size_t i = 1664; i < 1668; ++i) EXPECT_EQ(block[i], 0) << i;
}

}  // namespace
