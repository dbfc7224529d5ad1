/*
 * Runs each request as one blocking exchange: stamp a header, write the frame, read the reply's
 * header, then read as many bytes as that header announces. Transact copies its data into the
 * connection's own buffer and goes on to TransactInPlace, which does the sending and checking. Two
 * flags carry trouble from one call to the next: lost_ refuses further requests for good,
 * needsResync_ makes the next one reconnect first. Nothing here locks, so calls on one connection
 * must not overlap.
 */
#include "cvm/protocol.h"

#include <cstring>

#include "cvm/cvm.h"

namespace cvmlib {
namespace {

// A peer that knows only the standard functions refuses with a standard exception: read as the
// nearest of our device codes.
int32_t StandardExceptionCode(uint8_t code) {
    switch (code) {
        case wire::kIllegalFunction: return CVM_ERR_ILLEGAL_FUNCTION;
        case wire::kIllegalDataAddress: return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        case wire::kServerDeviceBusy: return CVM_ERR_DEVICE_BUSY;
        default: return CVM_ERR_DEVICE_EXCEPTION;
    }
}

}  // namespace

// Takes over a transport that should already be connected: needsResync_ starts false, so the first
// request writes at once.
Connection::Connection(std::unique_ptr<Transport> transport, int timeoutMs)
    : transport_(std::move(transport)), timeoutMs_(timeoutMs) {}

Connection::~Connection() { Close(); }

// Setting lost_ keeps a later request from reopening the connection through Resync.
void Connection::Close() {
    if (transport_) transport_->Close();
    lost_ = true;
}

int32_t Connection::Resync() {
    transport_->Close();
    if (transport_->Connect(timeoutMs_) != 0) {
        lost_ = true;
        return CVM_ERR_CONNECTION_LOST;
    }
    // Cleared only once the new connection stands; a failed attempt has set lost_ instead, so it
    // is not tried again.
    needsResync_ = false;
    return 0;
}

int32_t Connection::Transact(uint8_t unit, uint8_t function, const uint8_t* data, size_t dataLength, Reply& reply,
                             int32_t* errorAddress, int extraWaitMs) {
    // TransactInPlace checks this too, but the copy into request_ comes first and must not overrun
    // it.
    if (dataLength + wire::kMinLengthField > wire::kMaxLengthField) return CVM_ERR_INVALID_ARGUMENT;
    // Requests without data pass a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (dataLength > 0) std::memcpy(request_ + wire::kHeaderSize, data, dataLength);
    return TransactInPlace(request_, unit, function, dataLength, reply, errorAddress, extraWaitMs);
}

int32_t Connection::TransactInPlace(uint8_t* frame, uint8_t unit, uint8_t function, size_t dataLength, Reply& reply,
                                    int32_t* errorAddress, int extraWaitMs) {
    // The capacity check also keeps the subtraction in the reply length test below from wrapping
    // around.
    if (dataLength + wire::kMinLengthField > wire::kMaxLengthField || reply.capacity < wire::kHeaderSize)
        return CVM_ERR_INVALID_ARGUMENT;
    if (lost_) return CVM_ERR_CONNECTION_LOST;
    if (needsResync_ && Resync() != 0) return CVM_ERR_CONNECTION_LOST;

    uint16_t transaction = nextTransaction_++;
    wire::PutHeader(frame, transaction, static_cast<uint16_t>(dataLength + wire::kMinLengthField), unit, function);
    // One deadline covers the write and both reads. A reconnect above has its own time-out, so a
    // call can last longer than this.
    Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_ + extraWaitMs);
    if (transport_->Write(frame, wire::kHeaderSize + dataLength, deadline) != 0) {
        lost_ = true;
        return CVM_ERR_CONNECTION_LOST;
    }

    // Gives up on the exchange and picks the flag that decides whether the next request may
    // reconnect.
    auto fail = [this](int32_t code) {
        if (code == CVM_ERR_CONNECTION_LOST) lost_ = true;
        else needsResync_ = true;
        return code;
    };

    size_t received = 0;
    int32_t code = transport_->Read(reply.frame, wire::kMbapSize, deadline, &received);
    if (code == CVM_ERR_TIMEOUT && received > 0) return fail(CVM_ERR_REPLY_MALFORMED);  // a cut-off header
    // A time-out with no bytes at all stays a time-out, yet still forces a reconnect, since the
    // reply may come late.
    if (code != 0) return fail(code);
    size_t length = wire::GetBe16(reply.frame + 4);
    // The length counts unit, function and data, so 4 data bytes give 6. It comes from the peer
    // and must fit the caller's buffer before the next read uses it.
    if (wire::GetBe16(reply.frame + 2) != 0 || length < wire::kMinLengthField ||
        length > reply.capacity - wire::kMbapSize)
        return fail(CVM_ERR_REPLY_MALFORMED);
    code = transport_->Read(reply.frame + wire::kMbapSize, length, deadline, &received);
    if (code == CVM_ERR_TIMEOUT) return fail(CVM_ERR_REPLY_MALFORMED);  // shorter than it said
    if (code != 0) return fail(code);
    // Bytes beyond the frame, or a reply to some other request, mean we lost step with the device.
    if (transport_->Pending() || wire::GetBe16(reply.frame) != transaction) return fail(CVM_ERR_REPLY_MALFORMED);
    if (reply.frame[6] != unit) return fail(CVM_ERR_REPLY_MALFORMED);

    uint8_t answered = reply.frame[7];
    if (answered == (function | wire::kExceptionFlag)) {
        // A whole frame in step with the request: the connection stays as it is.
        if (length == wire::kStandardExceptionLength) return StandardExceptionCode(reply.frame[wire::kHeaderSize]);
        if (length != wire::kDeviceExceptionLength) return fail(CVM_ERR_REPLY_MALFORMED);
        int32_t deviceCode = wire::GetBe16(reply.frame + wire::kHeaderSize);
        if (deviceCode == 0) return CVM_ERR_REPLY_MALFORMED;  // an error that says success
        // Written only here; after any other outcome the caller's value stands.
        if (errorAddress) *errorAddress = wire::GetBe16(reply.frame + wire::kHeaderSize + 2);
        return deviceCode;
    }
    if (answered != function) return CVM_ERR_REPLY_MALFORMED;
    // Set on success alone, so callers must look at the return code before they use it.
    reply.dataLength = length - wire::kMinLengthField;
    return 0;
}

}  // namespace cvmlib
