// The process's station settings (STATION_SETTINGS) pointed at a station.toml in a folder for
// the length of a scope; the module reads them afresh after each write.
#pragma once

#include <memory>
#include <string>

#include "test/support/temp_folder.h"

namespace support {

class ScopedSettings {
public:
    ScopedSettings(const TempFolder& folder, const std::string& text);
    // In a folder of its own.
    explicit ScopedSettings(const std::string& text);
    // Unsets STATION_SETTINGS: programs a later test starts inherit the environment.
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    // Replaces the file's text.
    void Write(const std::string& text);
    const std::string& Text() const { return text_; }

private:
    ScopedSettings(std::unique_ptr<TempFolder> own, const TempFolder* folder, const std::string& text);

    std::unique_ptr<TempFolder> own_;
    const TempFolder& folder_;
    std::string path_;
    std::string text_;
};

}  // namespace support
