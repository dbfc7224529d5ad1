// station.toml loading: any bytes either load or give a message, and every accessor answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    station::Settings settings;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (station::Settings::LoadText(text, "fuzz.toml", &settings, &error) != 0) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    std::string s;
    uint32_t u = 0;
    double d = 0;
    int64_t i = 0;
    // Each key is asked for as all four types, whatever the text holds under it, so wrong types
    // and absent keys reach the accessors as well; the last key has two dots where the others have
    // one. Their return values are dropped, as either answer is fine here.
    for (const char* key : {"server.host", "server.port", "server.password", "meter.port", "flash_keys.image_a",
                            "clock.scale", "device.restart_command", "a.b.c"}) {
        settings.String(key, &s, &error);
        settings.U32(key, &u, &error);
        settings.Number(key, &d, &error);
        settings.Integer(key, &i, &error);
    }
    return 0;
}
