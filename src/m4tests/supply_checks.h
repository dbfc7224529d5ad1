// Supply voltage and current, the Vm rails and the temperatures, measured with the unit's inputs.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

int32_t VsAndCurrent(TestContext* context);
int32_t Vmux(TestContext* context);
int32_t TemperatureSensor(TestContext* context);
