/*
 * Writes station.toml, points STATION_SETTINGS at it and resets the process settings, both after
 * each write and at the end of the scope.
 */
#include "test/support/scoped_settings.h"

#include <stdlib.h>

#include "src/settings/settings.h"

namespace support {

ScopedSettings::ScopedSettings(const TempFolder& folder, const std::string& text)
    : ScopedSettings(nullptr, &folder, text) {}

ScopedSettings::ScopedSettings(const std::string& text)
    : ScopedSettings(std::make_unique<TempFolder>("station-settings"), nullptr, text) {}

// folder_ refers to the caller's folder or to *own_, so own_ must stay declared before it, and a
// caller's folder must outlive this object.
ScopedSettings::ScopedSettings(std::unique_ptr<TempFolder> own, const TempFolder* folder, const std::string& text)
    : own_(std::move(own)), folder_(folder ? *folder : *own_), path_(folder_.Path("station.toml")) {
    ::setenv("STATION_SETTINGS", path_.c_str(), 1);
    Write(text);
}

ScopedSettings::~ScopedSettings() {
    ::unsetenv("STATION_SETTINGS");
    station::ResetProcessSettings();
}

void ScopedSettings::Write(const std::string& text) {
    text_ = text;
    folder_.Write("station.toml", text);
    station::ResetProcessSettings();
}

}  // namespace support
