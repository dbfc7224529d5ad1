// The folder a demo or an emulated bench works in: the one asked for, or a fresh one.
#pragma once

#include <string>

namespace host {

// Makes `asked` (absolute, normalised) with its parents, or, when `asked` is empty, a fresh
// folder `<base>/<prefix>-XXXXXX`. The folder's path in *dir; false with a message.
bool MakeWorkingFolder(const std::string& asked, const std::string& base, const std::string& prefix, std::string* dir,
                       std::string* error);

}  // namespace host
