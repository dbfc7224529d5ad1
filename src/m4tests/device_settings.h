// Settings the unit keeps for its user: start-up configuration, name, clock; and the soft reset.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

constexpr int32_t kNameBytes = 40;

int32_t StartupDaqSettings(TestContext* context);
int32_t DeviceName(TestContext* context);
int32_t SystemTime(TestContext* context);
int32_t ResetDevice(TestContext* context);
