/*
 * Turns a register name into its address and value type. LookUpName tries the table of whole names
 * first, then takes an analog input name apart into channel and suffix and computes the address.
 * Both tables are constant, so lookups share no changing state. Matching is exact, including upper
 * and lower case.
 */
#include "cvm/register_map.h"

#include <cstring>
#include <string_view>

#include "cvm/cvm.h"

namespace cvmlib {
namespace {

struct FixedName {
    const char* name;
    RegisterName reg;
};

constexpr FixedName kFixed[] = {
    {"PRODUCT_ID", {60000, CVM_FLOAT32}},
    {"HARDWARE_VERSION", {60002, CVM_FLOAT32}},
    {"FIRMWARE_VERSION", {60004, CVM_FLOAT32}},
    {"BOOTLOADER_VERSION", {60006, CVM_FLOAT32}},
    {"SERIAL_NUMBER", {60028, CVM_UINT32}},
    {"STREAM_ENABLE", {4990, CVM_UINT32}},
    {"DAC0", {1000, CVM_FLOAT32}},
    {"DAC1", {1002, CVM_FLOAT32}},
    {"DAC0_BINARY", {51000, CVM_UINT32}},
    {"DAC1_BINARY", {51002, CVM_UINT32}},
};

// Families of the analog inputs: AINn followed by the suffix; base + stride * n.
struct AinFamily {
    const char* suffix;
    int32_t base;
    int32_t stride;
    int32_t type;
};

// The stride follows the type: 2 for the 32-bit types, 1 for the 16-bit ones. A new row must keep
// to this, or neighbouring channels overlap.
constexpr AinFamily kAin[] = {
    {"", 0, 2, CVM_FLOAT32},
    {"_RANGE", 40000, 2, CVM_FLOAT32},
    {"_NEGATIVE_CH", 41000, 1, CVM_UINT16},
    {"_RESOLUTION_INDEX", 41500, 1, CVM_UINT16},
    {"_SETTLING_US", 42000, 2, CVM_FLOAT32},
    {"_BINARY", 50000, 2, CVM_UINT32},
    {"_BINARY_CAPTURE", 50100, 2, CVM_UINT32},
};

constexpr int kAinChannels = 16;

}  // namespace

bool LookUpName(const char* name, RegisterName* found) {
    if (name == nullptr) return false;
    std::string_view text(name);
    for (const FixedName& fixed : kFixed) {
        if (text == fixed.name) {
            *found = fixed.reg;
            return true;
        }
    }
    if (!text.starts_with("AIN")) return false;
    text.remove_prefix(3);
    // A channel number in plain decimal: "AIN7", "AIN15", never "AIN07".
    size_t digits = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Up to three digits are counted, so "AIN123" ends here.
    if (digits == 0 || digits > 2 || (digits == 2 && text[0] == '0')) return false;
    int channel = text[0] - '0';
    if (digits == 2) channel = channel * 10 + (text[1] - '0');
    if (channel >= kAinChannels) return false;
    text.remove_prefix(digits);
    // The rest must equal a suffix in full, so "_BINARY" does not catch "_BINARY_CAPTURE".
    // "AIN7_NEGATIVE_CH" gives 41000 + 1 * 7 = 41007; plain "AIN7" matches the empty suffix and
    // gives 14.
    for (const AinFamily& family : kAin) {
        if (text == family.suffix) {
            *found = {family.base + family.stride * channel, family.type};
            return true;
        }
    }
    return false;
}

}  // namespace cvmlib
