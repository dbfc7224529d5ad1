// The wire format of docs/protocol.md on the device side: one whole frame in, the reply out.
// Transports read a frame by its length field and hand it here; they know nothing else.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Device;

constexpr uint32_t kHeaderBytes = 6;          // transaction, protocol, length
constexpr uint32_t kMaxLengthField = 1530;    // a longer frame cannot be ours: the connection closes
constexpr uint32_t kMaxReplyBytes = 1536;     // feedback and register replies

enum class Function : uint8_t {
    ReadRegisters = 3,
    WriteRegisters = 16,
    StreamStart = 65,
    StreamRead = 66,
    StreamStop = 67,
    Feedback = 76,
};

// What one connection remembers between its frames.
struct Session {
    uint64_t requests = 0;
};

struct FrameOutcome {
    enum Action { Reply, Drop } action = Reply;   // Drop: close the connection without a reply
    uint32_t delayMs = 0;                           // wait this long on the bench clock before replying
};

// The length field of a frame header, or -1 when it is absurd and the connection must close.
int32_t FrameBodyLength(const uint8_t header[kHeaderBytes]);

// Serves one frame (header included; length = 6 + its length field). The reply replaces *reply.
FrameOutcome ServeFrame(Device& device, Session& session, const uint8_t* frame, uint32_t length,
                        std::vector<uint8_t>* reply);

}  // namespace sim
