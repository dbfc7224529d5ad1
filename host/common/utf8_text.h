// Texts from the unit, the module and the operator as records keep them: UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace host {

// Valid UTF-8 kept as it is; every byte that does not belong to a valid sequence (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate) becomes U+FFFD.
using platform::ValidUtf8;

// ValidUtf8, then every control character but the line feed and the tab written as "\xNN",
// for texts that must not carry them (XML, a terminal).
std::string VisibleText(std::string_view text);

}  // namespace host
