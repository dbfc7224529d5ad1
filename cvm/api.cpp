// The handle, feedback and single-register calls of the library.
#include <cmath>
#include <cstring>
#include <limits>

#include "cvm/cvm.h"
#include "cvm/device.h"
#include "cvm/register_map.h"

namespace cvmlib {

// Carries the C calls on registers, names and feedback frames to one locked device and brings the
// replies back. Single-name calls look the name up and continue through the address calls, which
// check the type, lock the handle and convert with Decode or Encode. CVM_eReadNames instead packs
// names into feedback requests, and CVM_MBFBComm sends a frame the caller built. The device lock
// is held until the reply has been copied out, because replies land in the device's one reply
// buffer and the next call overwrites it.
constexpr double kLibraryVersion = 1.0210;
// Callers size their buffers from the C header and the library works from the wire constant, so a
// difference between the two must stop the build.
static_assert(wire::kBufferSize == CVM_FEEDBACK_BUFFER_SIZE);

void StopStreamForClose(Device& device);  // stream.cpp

namespace {

int32_t RegistersOf(int32_t type) { return type == CVM_UINT16 ? 1 : 2; }

bool ValidType(int32_t type) { return type >= CVM_UINT16 && type <= CVM_FLOAT32; }

double Decode(const uint8_t* bytes, int32_t type) {
    switch (type) {
        case CVM_UINT16: return wire::GetBe16(bytes);
        case CVM_UINT32: return wire::GetBe32(bytes);
        case CVM_INT32: return static_cast<int32_t>(wire::GetBe32(bytes));
        default: return wire::BitsFloat(wire::GetBe32(bytes));
    }
}

// False when the value has no form in the type (never an undefined conversion).
bool Encode(double value, int32_t type, uint8_t* bytes) {
    if (type == CVM_FLOAT32) {
        // Beyond the float range the value saturates to infinity instead of an undefined cast.
        constexpr double kFloatMax = std::numeric_limits<float>::max();
        // NaN fails both comparisons and takes the plain cast, so it is sent as a float NaN rather
        // than refused.
        float single = value > kFloatMax    ? std::numeric_limits<float>::infinity()
                       : value < -kFloatMax ? -std::numeric_limits<float>::infinity()
                                            : static_cast<float>(value);
        wire::PutBe32(bytes, wire::FloatBits(single));
        return true;
    }
    if (std::isnan(value)) return false;
    // Fractions are cut toward zero before the range check: for CVM_UINT16, 65535.9 goes out as
    // 65535 and -0.9 as 0, while 65536.0 is refused. Infinities fail the range check.
    double whole = std::trunc(value);
    double low = type == CVM_INT32 ? -2147483648.0 : 0.0;
    double high = type == CVM_UINT16 ? 65535.0 : type == CVM_UINT32 ? 4294967295.0 : 2147483647.0;
    if (whole < low || whole > high) return false;
    // The step through int64_t holds all three integer ranges and keeps negatives defined: -1.0
    // becomes -1 and then 0xFFFFFFFF, while a direct cast of a negative double to unsigned is
    // undefined.
    int64_t integer = static_cast<int64_t>(whole);
    if (type == CVM_UINT16) wire::PutBe16(bytes, static_cast<uint16_t>(integer));
    else wire::PutBe32(bytes, static_cast<uint32_t>(integer));
    return true;
}

// On failure *value keeps what the caller had in it. Four bytes are enough because no type takes
// more than two registers.
int32_t ReadAddress(Device& device, int32_t address, int32_t type, double* value) {
    uint8_t bytes[4];
    int32_t code = ReadRegisters(device, address, RegistersOf(type), bytes);
    if (code == 0) *value = Decode(bytes, type);
    return code;
}

// Up to kNamesPerRequest names read with one feedback request. On a device error *failed is
// the index of the name whose registers the device named.
constexpr int32_t kNamesPerRequest = 64;

// Needs a count of at most kNamesPerRequest and names the caller has already looked up, since the
// result of LookUpName is not checked here. values is written only after the whole reply has
// passed its checks.
int32_t ReadNameGroup(Device& device, const char** names, int32_t count, double* values, int32_t* failed) {
    RegisterName regs[kNamesPerRequest];
    uint8_t frames[wire::kOpHeadSize * kNamesPerRequest];
    size_t length = 0;
    size_t expected = 0;
    for (int32_t i = 0; i < count; ++i) {
        LookUpName(names[i], &regs[i]);
        uint8_t registers = static_cast<uint8_t>(RegistersOf(regs[i].type));
        length += wire::PutOpHead(frames + length, false, static_cast<uint16_t>(regs[i].address), registers);
        expected += 2u * registers;
    }
    Reply reply = device.NewReply();
    // Starts at -1 so that, when no address is reported, no register range matches and *failed
    // stays 0.
    int32_t deviceAddress = -1;
    int32_t code = device.connection.Transact(0, wire::kFeedback, frames, length, reply, &deviceAddress);
    *failed = 0;
    if (code != 0) {
        for (int32_t i = 0; i < count; ++i) {
            // A name covers all its registers: a CVM_FLOAT32 at 2000 also matches a reported 2001.
            // With duplicate names the first one is blamed.
            if (deviceAddress >= regs[i].address && deviceAddress < regs[i].address + RegistersOf(regs[i].type)) {
                *failed = i;
                break;
            }
        }
        return code;
    }
    // The values come back to back, without heads: a CVM_UINT16 followed by a CVM_FLOAT32 must
    // give 2 + 4 = 6 bytes, decoded at offsets 0 and 2. The exact length check keeps the loop
    // below inside the reply.
    if (reply.dataLength != expected) return CVM_ERR_REPLY_MALFORMED;
    const uint8_t* at = reply.Data();
    for (int32_t i = 0; i < count; ++i) {
        values[i] = Decode(at, regs[i].type);
        at += 2 * RegistersOf(regs[i].type);
    }
    return 0;
}

// A value that does not fit the type is refused before anything is sent.
int32_t WriteAddress(Device& device, int32_t address, int32_t type, double value) {
    uint8_t bytes[4];
    if (!Encode(value, type, bytes)) return CVM_ERR_INVALID_ARGUMENT;
    return WriteRegisters(device, address, RegistersOf(type), bytes);
}

}  // namespace
}  // namespace cvmlib

using namespace cvmlib;

// The order matters: leaving the table first waits for the call in progress and keeps new ones
// out, and the stream is stopped while the connection is still there to use. A second close of the
// same handle gets CVM_ERR_INVALID_HANDLE.
extern "C" int32_t CVM_Close(int32_t handle) {
    std::unique_ptr<Device> device = RemoveDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    StopStreamForClose(*device);
    device->connection.Close();
    return 0;
}

extern "C" int32_t CVM_ReadLibraryConfigS(const char* parameter, double* value) {
    if (parameter == nullptr || value == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    if (std::strcmp(parameter, "CVM_LIBRARY_VERSION") != 0) return CVM_ERR_UNKNOWN_PARAMETER;
    *value = kLibraryVersion;
    return 0;
}

// request is both input and output: a whole frame with its header goes in, and on success the
// reply frame replaces it.
extern "C" int32_t CVM_MBFBComm(int32_t handle, uint8_t unitId, uint8_t* request, int32_t* errorAddress) {
    if (request == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    size_t length = wire::GetBe16(request + 4);
    if (length < wire::kMinLengthField || length > wire::kMaxLengthField || request[7] != wire::kFeedback)
        return CVM_ERR_INVALID_ARGUMENT;
    // The length field also counts the unit identifier and the function code, so a field of 10
    // leaves 8 bytes of operations. The reply's size is worked out before sending because the
    // reply is later copied over the caller's buffer.
    int32_t expected = wire::FeedbackReadBytes(request + wire::kHeaderSize, length - 2);
    if (expected < 0 || !wire::FrameFits(static_cast<size_t>(expected))) return CVM_ERR_INVALID_ARGUMENT;

    Reply reply = device->NewReply();
    // The request goes out from the caller's buffer with the library's header in front; the
    // caller's header comes back unless the reply replaces the whole request.
    uint8_t header[wire::kHeaderSize];
    std::memcpy(header, request, sizeof header);
    int32_t code = device->connection.TransactInPlace(request, unitId, wire::kFeedback, length - wire::kMinLengthField,
                                                      reply, errorAddress);
    // Only a reply of exactly the computed size may reach the copy below.
    if (code == 0 && reply.dataLength != static_cast<size_t>(expected)) code = CVM_ERR_REPLY_MALFORMED;
    if (code != 0) {
        std::memcpy(request, header, sizeof header);
        return code;
    }
    std::memcpy(request, reply.frame, wire::kHeaderSize + reply.dataLength);
    return 0;
}

extern "C" int32_t CVM_eReadAddress(int32_t handle, int32_t address, int32_t type, double* value) {
    if (value == nullptr || !ValidType(type)) return CVM_ERR_INVALID_ARGUMENT;
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    return ReadAddress(*device, address, type, value);
}

extern "C" int32_t CVM_eWriteAddress(int32_t handle, int32_t address, int32_t type, double value) {
    if (!ValidType(type)) return CVM_ERR_INVALID_ARGUMENT;
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    return WriteAddress(*device, address, type, value);
}

extern "C" int32_t CVM_eReadName(int32_t handle, const char* name, double* value) {
    if (name == nullptr || value == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    RegisterName reg;
    if (!LookUpName(name, &reg)) return CVM_ERR_UNKNOWN_NAME;
    // No lock is held here: CVM_eReadAddress takes the handle's lock itself, and that mutex cannot
    // be locked twice by one thread.
    return CVM_eReadAddress(handle, reg.address, reg.type, value);
}

extern "C" int32_t CVM_eWriteName(int32_t handle, const char* name, double value) {
    if (name == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    RegisterName reg;
    if (!LookUpName(name, &reg)) return CVM_ERR_UNKNOWN_NAME;
    return CVM_eWriteAddress(handle, reg.address, reg.type, value);
}

// errorAddress receives the index of the failing name, not a register address; it may be null and
// is written only on failure. A count of 0 succeeds on an open handle, even with null arrays.
extern "C" int32_t CVM_eReadNames(int32_t handle, int32_t count, const char** names, double* values,
                                  int32_t* errorAddress) {
    if (count < 0 || (count > 0 && (names == nullptr || values == nullptr))) return CVM_ERR_INVALID_ARGUMENT;
    // One lock covers all the groups, so no other call on this handle can come between them.
    LockedDevice device = LockDevice(handle);
    if (!device) return CVM_ERR_INVALID_HANDLE;
    // Every name is checked before anything is sent, so a bad name reads nothing.
    for (int32_t i = 0; i < count; ++i) {
        RegisterName reg;
        int32_t code = names[i] == nullptr           ? CVM_ERR_INVALID_ARGUMENT
                       : !LookUpName(names[i], &reg) ? CVM_ERR_UNKNOWN_NAME
                                                     : 0;
        if (code != 0) {
            if (errorAddress) *errorAddress = i;
            return code;
        }
    }
    // 150 names go out as groups of 64, 64 and 22. If the third name of the second group fails,
    // the index reported is 64 + 2 = 66, and the first 64 values have already been stored.
    for (int32_t first = 0; first < count; first += kNamesPerRequest) {
        int32_t group = count - first < kNamesPerRequest ? count - first : kNamesPerRequest;
        int32_t failed = 0;
        int32_t code = ReadNameGroup(*device, names + first, group, values + first, &failed);
        if (code != 0) {
            if (errorAddress) *errorAddress = first + failed;
            return code;
        }
    }
    return 0;
}
