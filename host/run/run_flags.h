// Run flags as the operator writes them: names joined by commas, or a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// "FullSet,JigAttached" or "0x70080" or a mix; nullopt with a message naming the bad token, or
// the bits that no test knows.
std::optional<uint32_t> ParseRunFlags(std::string_view text, std::string* error);
// The flags as a number the way every record, event and page writes them: "0x70080".
std::string RunFlagsHex(uint32_t flags);
// Every bit that has a name: the bits a test can be selected by.
uint32_t KnownRunFlags();
// The names of the bits set, joined by commas; unnamed bits as a hex number.
std::string RunFlagsText(uint32_t flags);

}  // namespace host
