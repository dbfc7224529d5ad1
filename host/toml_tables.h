// The host's own sections of station.toml ([[fixture]], [panel], [[preset]]) are read with
// toml++ in the same steps: the whole text, the file it comes from, and an array of tables
// walked one table at a time. Messages name the source and the key, never a value.
#pragma once

#include <toml++/toml.h>
#include <functional>
#include <string>

namespace host {

// Parses settings text; false with "SOURCE: not valid settings (line N): why" when it is not TOML.
bool ParseSettingsText(const std::string& text, const std::string& source, toml::table* root, std::string* error);

// The whole file; false when it cannot be opened (the callers take that as no settings).
bool ReadSettingsFile(const std::string& path, std::string* text);

// One table of an array of tables, with "SOURCE: NAME K" (K from 1) to start its messages.
// False (with the message in the error the caller passed) stops the walk.
using TableReader = std::function<bool(const toml::table& table, const std::string& where)>;

// Hands each table of root's [[name]] to read, in order; no [[name]] at all is none. False with
// "SOURCE: NAME must be written [[NAME]]" when name is not an array of tables, or when read is false.
bool ForEachTable(const toml::table& root, const std::string& name, const std::string& source, const TableReader& read,
                  std::string* error);

}  // namespace host
