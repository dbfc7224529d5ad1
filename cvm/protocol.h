// The protocol core: frames requests, numbers them, and checks every reply before anyone
// sees it. One Connection per open handle, over any transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cvm/transport.h"
#include "wire/wire_format.h"

namespace cvmlib {

struct Reply {
    uint8_t* frame;         // where the whole reply frame goes, header first
    size_t capacity;        // bytes available at frame
    size_t dataLength = 0;  // bytes after the function code
    const uint8_t* Data() const { return frame + wire::kHeaderSize; }
};

class Connection {
public:
    Connection(std::unique_ptr<Transport> transport, int timeoutMs);
    ~Connection();

    // Sends function + data (at most wire::kMaxLengthField - 2 bytes) and takes the reply into reply.
    // 0; the device's own code from an exception reply (errorAddress set when given), or the
    // code a standard exception maps to (errorAddress untouched: it names no address);
    // CVM_ERR_TIMEOUT, CVM_ERR_CONNECTION_LOST or CVM_ERR_REPLY_MALFORMED. extraWaitMs
    // lengthens the wait for requests the device answers only when it is ready.
    int32_t Transact(uint8_t unit, uint8_t function, const uint8_t* data, size_t dataLength, Reply& reply,
                     int32_t* errorAddress, int extraWaitMs = 0);
    // The same for a request already laid out after room for its header: frame holds
    // wire::kHeaderSize bytes this overwrites, then dataLength bytes of data. It goes out from
    // there, without a copy.
    int32_t TransactInPlace(uint8_t* frame, uint8_t unit, uint8_t function, size_t dataLength, Reply& reply,
                            int32_t* errorAddress, int extraWaitMs = 0);
    void Close();

private:
    int32_t Resync();

    std::unique_ptr<Transport> transport_;
    int timeoutMs_;
    uint16_t nextTransaction_ = 1;
    bool lost_ = false;
    // Set after a time-out or a frame we could not follow: the stream may still hold bytes
    // of an old reply, so the next request goes out on a fresh connection.
    bool needsResync_ = false;
    uint8_t request_[wire::kBufferSize];
};

}  // namespace cvmlib
