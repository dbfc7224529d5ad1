/*
 * Raises the allocation floors in the store and converts MAC addresses between text and a 48-bit
 * number. RaiseFloors first obtains the pools through AgreePools, then raises the serial floor and
 * the MAC floor in that order. The next values are collected on the way and printed only once both
 * calls have succeeded.
 */
#include "testserver/raise.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "testserver/pools.h"

namespace testserver {

bool ParseMac(const std::string& text, uint64_t* mac) {
    std::string digits;
    bool grouped = text.find_first_of(".:") != std::string::npos;
    if (grouped) {
        // Six groups of two hexadecimal digits.
        size_t groups = 0;
        // The loop also runs with at equal to the size, so a trailing separator yields an empty
        // group, which fails the length test.
        for (size_t at = 0; at <= text.size(); ++groups) {
            size_t end = text.find_first_of(".:", at);
            if (end == std::string::npos) end = text.size();
            if (end - at != 2) return false;
            digits += text.substr(at, 2);
            at = end + 1;
        }
        if (groups != 6) return false;
    } else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        digits = text.substr(2);
    } else {
        // Text without separators or prefix is read as decimal only. The largest 48-bit value,
        // 281474976710655, has 15 digits, so strtoull cannot overflow before the range test.
        if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        *mac = std::strtoull(text.c_str(), nullptr, 10);
        return *mac <= 0xFFFFFFFFFFFFull;
    }
    // Twelve hexadecimal digits are 48 bits. A bare "0x" leaves no digits and is refused.
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *mac = std::strtoull(digits.c_str(), nullptr, 16);
    return true;
}

std::string MacText(uint64_t mac) {
    char text[24];
    // Highest byte first: 0x902E87002001 >> 40 is 0x90. Bits above the 48th are masked away.
    std::snprintf(text, sizeof text, "%02X.%02X.%02X.%02X.%02X.%02X", unsigned(mac >> 40 & 0xFF),
                  unsigned(mac >> 32 & 0xFF), unsigned(mac >> 24 & 0xFF), unsigned(mac >> 16 & 0xFF),
                  unsigned(mac >> 8 & 0xFF), unsigned(mac & 0xFF));
    return text;
}

bool RaiseFloors(Store* store, std::optional<uint64_t> serialAbove, std::optional<uint64_t> macAbove, std::ostream& out,
                 std::string* error) {
    Pools pools;
    if (!AgreePools(store, PoolsGiven{}, &pools, error)) return false;
    struct Kind {
        AllocationKind kind;
        const Pool& pool;
        std::optional<uint64_t> above;
        const char* name;
    } kinds[] = {{AllocationKind::Serial, pools.serial, serialAbove, "serial number"},
                 {AllocationKind::Mac, pools.mac, macAbove, "MAC address"}};
    uint64_t next[2] = {};
    for (size_t k = 0; k < 2; ++k) {
        // Called even for an empty floor, because the same call supplies the next value to print.
        StoreResult result = store->Raise(kinds[k].kind, kinds[k].pool, kinds[k].above, &next[k]);
        if (result == StoreResult::Exhausted) {
            *error = std::string("the ") + kinds[k].name + " pool " + PoolText(kinds[k].pool) +
                     " holds no value above that floor; nothing of it was changed";
            return false;
        }
        if (result != StoreResult::Ok) {
            *error = store->LastError();
            return false;
        }
    }
    out << "next serial number " << next[0] << "\nnext MAC address " << MacText(next[1]) << "\n";
    return true;
}

}  // namespace testserver
