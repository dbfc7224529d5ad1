// The digital lines (without and with the jig) and the two analog outputs.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

int32_t DioShortTest(TestContext* context);
int32_t DioJigTest(TestContext* context);
int32_t DacTest(TestContext* context);

// Every one of the 23 lines high: FIO0-7, EIO0-7, CIO0-3, MIO0-2.
constexpr uint32_t kAllLinesHigh = 0x7FFFFF;
