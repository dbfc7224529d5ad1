// The flash registers: 61800 key, 61810 read pointer, 61812 32-byte window, 61820 erase,
// 61830 write pointer followed by the bytes to write.
#pragma once

#include <memory>

#include "sim/unit/feature.h"

namespace sim {

namespace reg {
constexpr uint16_t kFlashKey = 61800;
constexpr uint16_t kFlashReadPointer = 61810;
constexpr uint16_t kFlashWindow = 61812;  // 16 registers
constexpr uint16_t kFlashWindowRegisters = 16;
constexpr uint16_t kFlashErase = 61820;  // written; read, it is part of the window
constexpr uint16_t kFlashWrite = 61830;
}  // namespace reg

std::unique_ptr<Feature> MakeFlashFeature(FeatureEnv& env);

}  // namespace sim
