/*
 * Turns a station setting that cannot be read into a failed test carrying the settings' own error
 * text.
 */
#include "src/m4tests/station_setting.h"

#include <string>

#include "src/module/result_text.h"
#include "src/settings/settings.h"

bool StationU32(TestContext* context, const char* key, uint32_t* value) {
    std::string error;
    if (station::SettingU32(key, value, &error) == 0) return true;
    Fail(context, error.c_str());
    return false;
}
