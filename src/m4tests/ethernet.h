// The unit's Ethernet port: open a TCP connection to its address and prove it answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/module/test_module.h"

int32_t EthernetTest(TestContext* context);

// Streams four inputs (AIN0, AIN1, AIN2, AIN15) over the handle and judges one scan of every
// read. Writes its outcome into text (textSize bytes). Returns 0 (or the stop's code) when the
// stream ran, 1 to 3 for a bad value, 4 for a failed start or read.
int32_t StreamCheck(int32_t handle, char* text, size_t textSize);

constexpr int32_t kEthernetAttempts = 20;
constexpr int32_t kStreamReads = 50;
constexpr int32_t kStreamScansPerRead = 100;
