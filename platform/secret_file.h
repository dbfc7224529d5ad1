// A file that holds secrets (passwords, flash keys) is its owner's alone: mode 600 or stricter,
// no permission for the group or others.
#pragma once

#include <string>

namespace platform {

enum class SecretFileMode { Missing, OwnerOnly, OpenToOthers };

// How path stands against that rule; *mode (when given) receives its permission bits, 07777.
SecretFileMode SecretFileModeOf(const std::string& path, unsigned* mode = nullptr);

}  // namespace platform
