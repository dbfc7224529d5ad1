/*
 * Writes 16 random bytes as UUID text, taking them from the kernel or, failing that, from
 * std::random_device.
 */
#include "host/common/run_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace host {

std::string NewRunId() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop carries on from
    // got. On another error the fallback refills the whole array.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) break;
    }
    if (got < sizeof bytes) {  // no getrandom: the library's random device
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    return RunIdOfBytes(bytes);
}

std::string RunIdOfBytes(const unsigned char (&given)[16]) {
    unsigned char bytes[16];
    std::memcpy(bytes, given, sizeof bytes);
    // The low bits stay random: 0xFF becomes 0x4F here and 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC's variant
    // 32 hex digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace host
