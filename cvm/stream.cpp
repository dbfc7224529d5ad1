// Streaming: the library keeps what a read must hold; the device paces the scans.
#include <cstring>

#include "cvm/cvm.h"
#include "cvm/device.h"

namespace cvmlib {
namespace {

// Values of one read, bounded so the reply fits the 16-bit length field.
constexpr int32_t kMaxValuesPerRead = 16000;

float FloatAt(const uint8_t* at) { return wire::BitsFloat(wire::GetBe32(at)); }

// Clears running whatever the device answers, so after a failed stop reads are refused until a new
// start.
int32_t StopStream(Device& device) {
    Reply reply = device.NewReply();
    int32_t code = device.connection.Transact(0, wire::kStreamStop, nullptr, 0, reply, nullptr);
    device.stream.running = false;
    if (code == 0 && reply.dataLength != 0) return CVM_ERR_REPLY_MALFORMED;
    return code;
}

}  // namespace

// Asks the device only if a stream is marked as running, and drops the result.
void StopStreamForClose(Device& device) {
    if (device.stream.running) StopStream(device);
}

}  // namespace cvmlib

using namespace cvmlib;

// scanRate goes in as the wanted rate and comes back as the one the device granted; it is left
// alone on failure.
extern "C" int32_t CVM_eStreamStart(int32_t handle, int32_t scansPerRead, int32_t count, const int32_t* addresses,
                                    double* scanRate) {
    // The limits make each value fit its request field. 100 scans of 160 addresses give 16000
    // values and pass; 101 scans do not. The negated comparison also refuses a NaN rate.
    if (addresses == nullptr || scanRate == nullptr || scansPerRead < 1 || scansPerRead > 65535 || count < 1 ||
        count > 255 || static_cast<int64_t>(scansPerRead) * count > kMaxValuesPerRead || !(*scanRate > 0.0) ||
        *scanRate > 1.0e7)
        return CVM_ERR_INVALID_ARGUMENT;
    // Seven fixed bytes, scans (2), rate (4) and count (1), then two for each address.
    uint8_t request[7 + 2 * 255];
    wire::PutBe16(request, static_cast<uint16_t>(scansPerRead));
    wire::PutBe32(request + 2, wire::FloatBits(static_cast<float>(*scanRate)));
    request[6] = static_cast<uint8_t>(count);
    for (int32_t i = 0; i < count; ++i) {
        if (addresses[i] < 0 || addresses[i] > 0xFFFF) return CVM_ERR_INVALID_ARGUMENT;
        wire::PutBe16(request + 7 + 2 * i, static_cast<uint16_t>(addresses[i]));
    }

    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    Reply reply = device->NewReply();
    int32_t code =
        device->connection.Transact(0, wire::kStreamStart, request, 7 + 2 * static_cast<size_t>(count), reply, nullptr);
    if (code != 0) return code;
    if (reply.dataLength != 6) return CVM_ERR_REPLY_MALFORMED;
    float granted = FloatAt(reply.Data());
    int32_t warning = wire::GetBe16(reply.Data() + 4);
    // CVM_eStreamRead divides by the granted rate, so zero, negative and NaN stop here.
    if ((warning != 0 && warning != CVM_STREAM_STARTED_WITH_WARNING) || !(granted > 0.0f))
        return CVM_ERR_REPLY_MALFORMED;
    *scanRate = granted;
    // Stored only after the whole reply has passed; reads take their sizes from it.
    device->stream = StreamState{true, scansPerRead, count, granted};
    // Can be nonzero although the stream is running.
    return warning;
}

// data must have room for scansPerRead times channels doubles; no size is passed to check it
// against.
extern "C" int32_t CVM_eStreamRead(int32_t handle, double* data, int32_t* deviceBacklog, int32_t* libraryBacklog) {
    if (data == nullptr || deviceBacklog == nullptr || libraryBacklog == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    const StreamState& stream = device->stream;
    if (!stream.running) return CVM_ERR_STREAM_NOT_RUNNING;
    size_t values = static_cast<size_t>(stream.scansPerRead) * static_cast<size_t>(stream.channels);
    // The device answers when the scans are ready, so the wait includes their time.
    double scanMs = 1000.0 * stream.scansPerRead / stream.scanRate;
    // 1000 scans at 500 per second add 2000 ms. The cap comes before the cast, so a very slow rate
    // cannot overflow the int.
    int extraMs = scanMs > 600000.0 ? 600000 : static_cast<int>(scanMs);
    Reply reply = device->NewReply(2 + 6 + 4 * values);
    int32_t code = device->connection.Transact(0, wire::kStreamRead, nullptr, 0, reply, nullptr, extraMs);
    if (code != 0) return code;
    const uint8_t* at = reply.Data();
    // Backlog (4 bytes) and value count (2) precede the floats: 10 scans of 3 channels make 30
    // values and 126 bytes.
    if (reply.dataLength != 6 + 4 * values || wire::GetBe16(at + 4) != values) return CVM_ERR_REPLY_MALFORMED;
    uint32_t backlog = wire::GetBe32(at);
    *deviceBacklog = backlog > INT32_MAX ? INT32_MAX : static_cast<int32_t>(backlog);
    *libraryBacklog = 0;  // nothing is buffered in the library: every read asks the device
    // Runs after every check, so a failed read leaves data untouched.
    for (size_t i = 0; i < values; ++i) data[i] = FloatAt(at + 6 + 4 * i);
    return 0;
}

// Sends the stop even when no stream is marked as running, unlike StopStreamForClose.
extern "C" int32_t CVM_eStreamStop(int32_t handle) {
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    return StopStream(*device);
}
