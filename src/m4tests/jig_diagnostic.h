// The test jig's identity, the unit's self diagnostic and its SD card.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

// Reads the jig's memory chip through the unit and checks code lines and jig type.
int32_t ReadTestJigInfo(TestContext* context);
// The unit's diagnostic code and, on a jig, the gain of the analog chain on all ranges.
int32_t SelfDiagnostic(TestContext* context);
// A Pro unit must have mounted its SD card.
int32_t CheckSdCard(TestContext* context);

// The jig type this suite accepts.
constexpr int32_t kAcceptedJigType = 6;

// Raw readings of the self diagnostic.
constexpr uint32_t kBalanceLow = 0xBFF000;
constexpr uint32_t kBalanceHigh = 0xC01000;
constexpr int32_t kBalanceIterationLimit = 65000;
constexpr uint32_t kGainTolerance = 0x80000;
