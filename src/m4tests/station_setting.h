// A station setting that a test needs: a missing or wrong setting fails the test with the
// settings message (it names the key, never a value).
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

// Settings keys of the flash regions and commands the M4 tests use.
constexpr const char* kWebPagesKeySetting = "flash_keys.web_pages";
constexpr const char* kRecoveryInfoKeySetting = "flash_keys.info_b";
constexpr const char* kIdentityKeySetting = "flash_keys.identity";
constexpr const char* kManufacturingKeySetting = "flash_keys.manufacturing";
constexpr const char* kCalibrationLogKeySetting = "flash_keys.calibration_log";
constexpr const char* kFactorySettingsKeySetting = "device.factory_settings_key";

// true with the value; otherwise status Failed, the message as the result text, and false.
bool StationU32(TestContext* context, const char* key, uint32_t* value);
