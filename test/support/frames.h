// Reply frames as a unit sends them, for the tests' stand-in devices and the bench's faults.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/wire_format.h"

namespace support {

using Bytes = std::vector<uint8_t>;

// A reply to request (a whole frame: its transaction id and unit) with this function and data.
inline Bytes ReplyTo(const uint8_t* request, uint8_t function, const Bytes& data) {
    Bytes reply(wire::kHeaderSize + data.size());
    wire::PutHeader(reply.data(), wire::GetBe16(request), static_cast<uint16_t>(data.size() + wire::kMinLengthField),
                    request[6], function);
    std::copy(data.begin(), data.end(), reply.begin() + wire::kHeaderSize);
    return reply;
}
inline Bytes ReplyTo(const Bytes& request, uint8_t function, const Bytes& data) {
    return ReplyTo(request.data(), function, data);
}

// The unit's own refusal of request: its function with the exception bit, the code and the
// address it names.
inline Bytes RefusalOf(const uint8_t* request, uint16_t code, uint16_t address) {
    Bytes body(wire::kDeviceExceptionLength - wire::kMinLengthField);
    wire::PutBe16(body.data(), code);
    wire::PutBe16(body.data() + 2, address);
    return ReplyTo(request, static_cast<uint8_t>(request[7] | wire::kExceptionFlag), body);
}

}  // namespace support
