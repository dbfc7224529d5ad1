// The two tests of stations without a test jig: the digital ports and the analog loop-back.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

int32_t TestDioOperation(TestContext* context);
int32_t AnalogTest(TestContext* context);

// What a port exercise read back when a step differed from what it expected.
struct PortReadBack {
    bool mismatched;
    bool directionWalk;  // false: the level walk
    int32_t step;
    uint32_t read;
    uint32_t expected;
};

// Walks one line at a time of port p (0 FIO, 1 EIO, 2 CIO, 3 MIO) through levels and
// directions. Returns 0 when both walks read back as expected, 1 after a communication error
// (status Failed and the Comm Error text set), or the step at which the read-back differed
// (readBack, when given, tells which walk and what was read).
int32_t PortExercise(int32_t port, TestContext* context, PortReadBack* readBack);

constexpr int32_t kDioOperationRounds = 23;
