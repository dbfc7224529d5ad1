// The module's suites: the M4 production suite (2) and the M5 calibration suite (3).
#pragma once

#include "src/suite/test_table.h"

extern const TestEntry kM4ProductionTable[];
extern const TestEntry kM4NoJigTable[];
extern const TestEntry kM5CalibrationTable[];

extern "C" int32_t GetTestListM4(TestContext* context, TestSlot* slots, const char** versionText);
extern "C" int32_t GetTestListM5(TestContext* context, TestSlot* slots, const char** versionText);
