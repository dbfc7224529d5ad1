// Text records that a calibration run leaves in the unit's flash: the manufacturing record,
// written once, and the log of the last eight calibrations, newest first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/module/test_module.h"

constexpr uint32_t kManufacturingAddress = 0x3C6000;
constexpr uint32_t kManufacturingSize = 1024;
constexpr uint32_t kCalibrationLogAddress = 0x3C7000;
constexpr uint32_t kCalibrationLogSize = 4096;
constexpr uint32_t kCalibrationLogSlot = 512;

// The lines both records share (title, time, versions, jig), into a zeroed buffer.
void BuildRecordHead(const TestContext* context, const char* title, char* buffer, size_t size);

int32_t SaveManufacturingInfo(TestContext* context);
int32_t UpdateCalibrationLog(TestContext* context);
