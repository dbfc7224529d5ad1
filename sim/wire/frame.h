// The wire format of docs/protocol.md on the device side: one whole frame in, the reply out.
// Transports read a frame by its length field and hand it here; they know nothing else.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/wire_format.h"

namespace sim {

class Device;

// The wire's sizes under the names the transports use.
constexpr uint32_t kHeaderBytes = wire::kMbapSize;           // transaction, protocol, length
constexpr uint32_t kMaxLengthField = wire::kMaxLengthField;  // a longer frame cannot be ours: the connection closes
constexpr uint32_t kMaxReplyBytes = wire::kBufferSize;       // feedback and register replies

enum class Function : uint8_t {
    ReadRegisters = wire::kReadRegisters,
    WriteRegisters = wire::kWriteRegisters,
    StreamStart = wire::kStreamStart,
    StreamRead = wire::kStreamRead,
    StreamStop = wire::kStreamStop,
    Feedback = wire::kFeedback,
};

// What one connection remembers between its frames.
struct Session {
    uint64_t requests = 0;
};

struct FrameOutcome {
    enum Action { Reply, Drop } action = Reply;  // Drop: close the connection without a reply
    uint32_t delayMs = 0;                        // wait this long on the bench clock before replying
};

// The length field of a frame header, or -1 when it is absurd and the connection must close.
int32_t FrameBodyLength(const uint8_t header[kHeaderBytes]);

// Serves one frame (header included; length = 6 + its length field). The reply replaces *reply.
FrameOutcome ServeFrame(Device& device, Session& session, const uint8_t* frame, uint32_t length,
                        std::vector<uint8_t>* reply);

}  // namespace sim
