// Peak-to-peak noise of AIN15 in 16-bit counts at the widest and narrowest ranges.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

int32_t AinNoiseTest(TestContext* context);

constexpr int32_t kNoisePasses = 3;
