// The fixtures of a station PC that drives several jigs: [[fixture]] in the station's own
// station.toml names each one, its working folder (which holds that fixture's station.toml,
// meter port included, and its records) and its device bus. Nothing else lives there, so
// each setting keeps one home.
#pragma once

#include <string>
#include <vector>

namespace host {

struct Fixture {
    std::string name;
    std::string dir;     // absolute: relative folders are taken from the settings file's folder
    std::string usbBus;  // CVM_USB_BUS of its runs; empty: the station's own
};

// Reads [[fixture]] from settings text; none gives an empty list. `base` is the folder that
// relative fixture folders start from. False with a message naming the key.
bool ParseFixtures(const std::string& text, const std::string& source, const std::string& base,
                   std::vector<Fixture>* out, std::string* error);
// The same from a file; a missing file gives no fixtures.
bool LoadFixtures(const std::string& path, std::vector<Fixture>* out, std::string* error);

}  // namespace host
