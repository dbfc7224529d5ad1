/*
 * Simulates a register device inside the test process, so device code can run through the real CVM
 * library without hardware. Open plugs Exchange into the library with this object as its user
 * pointer, and from then on Exchange passes requests to Handle. Handle checks and records a
 * request, then runs its frames through RunFrame, which acts on the registers and flash that tests
 * also read and change directly. Flash access needs the key in its registers first, but an earlier
 * frame of the same batch is soon enough.
 */
#include "test/device/fake_device.h"

#include <algorithm>
#include <atomic>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "test/support/frames.h"
#include "wire/wire_format.h"

namespace testing_device {
namespace {

using wire::GetBe16;
using wire::GetBe32;

// Does no bounds check, so Handle has to establish the reply capacity before anything is sent
// through here.
int32_t Put(uint8_t* reply, const support::Bytes& frame) {
    std::copy(frame.begin(), frame.end(), reply);
    return static_cast<int32_t>(frame.size());
}

// The key and the read pointer are 32-bit values and fill two registers each, such as 61800 and
// 61801. Writes to kErase and kWrite start a flash action and are not stored as register contents.
constexpr uint16_t kKey = 61800, kReadPointer = 61810, kWindow = 61812, kErase = 61820, kWrite = 61830;

}  // namespace

// The product identifier is kept as float bits, so the default 7 becomes 7.0f, 0x40E0 in register
// 60000 and 0x0000 in 60001. The atomic counter gives devices in one process different names.
FakeDevice::FakeDevice(uint32_t productId) : registers(65536, 0), flash(kFlashSize, 0xFF) {
    SetRegister32(60000, wire::FloatBits(static_cast<float>(productId)));
    static std::atomic<int> serial{0};
    name_ = "fake" + std::to_string(serial++);
}

// The library holds a raw pointer to this object, so the device must be unplugged before its
// memory goes away.
FakeDevice::~FakeDevice() {
    if (handle_ != 0) CVM_Close(handle_);
    CVM_UnplugInProcess(CVM_ctUSB, name_.c_str());
}

// Plugging in comes first because CVM_Open looks the device up by that name. A library error comes
// back negated, which lets callers test for a handle above zero.
int32_t FakeDevice::Open() {
    CVM_PlugInProcess(CVM_ctUSB, name_.c_str(), &FakeDevice::Exchange, this);
    int32_t code = CVM_Open(CVM_dtANY, CVM_ctUSB, name_.c_str(), &handle_);
    requests.clear();  // the identification read is not part of what a test sends
    return code == 0 ? handle_ : -code;
}

// The high word is at the lower address. The cast wraps the second address, so 65535 pairs with
// register 0 instead of running off the vector.
uint32_t FakeDevice::Register32(uint16_t address) const {
    return static_cast<uint32_t>(registers[address]) << 16 | registers[static_cast<uint16_t>(address + 1)];
}

void FakeDevice::SetRegister32(uint16_t address, uint32_t value) {
    registers[address] = static_cast<uint16_t>(value >> 16);
    registers[static_cast<uint16_t>(address + 1)] = static_cast<uint16_t>(value);
}

// The pointers refer to elements of requests, so they hold only until another request is recorded
// or the list is cleared.
std::vector<const Request*> FakeDevice::Batches() const {
    std::vector<const Request*> batches;
    for (const Request& request : requests) {
        if (request.bytes.size() >= wire::kHeaderSize && request.bytes[7] == wire::kFeedback)
            batches.push_back(&request);
    }
    return batches;
}

// Counts what was asked for, not what succeeded: frames are recorded before they run, so a refused
// erase counts too.
size_t FakeDevice::Erases() const {
    size_t n = 0;
    for (const Request& request : requests)
        for (const auto& frame : request.frames) n += frame.write && frame.address == kErase;
    return n;
}

size_t FakeDevice::FlashWrites() const {
    size_t n = 0;
    for (const Request& request : requests)
        for (const auto& frame : request.frames) n += frame.write && frame.address == kWrite;
    return n;
}

int32_t FakeDevice::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    return static_cast<FakeDevice*>(user)->Handle(request, length, reply, capacity);
}

int32_t FakeDevice::RunFrame(const Frame& frame, std::vector<uint8_t>& out) {
    // Compared afresh for each frame, so a key written by one frame already applies to the next,
    // and it stays valid until those registers change.
    bool keyOk = Register32(kKey) == flashKey;
    if (!frame.write) {
        if (frame.address == kWindow) {
            if (!keyOk) return CVM_ERR_FLASH_KEY_REFUSED;
            uint32_t pointer = Register32(kReadPointer);
            // One register carries two flash bytes. The pointer does not advance by itself, and
            // offsets beyond the flash read as 0xFF.
            for (uint32_t i = 0; i < frame.count * 2u; ++i)
                out.push_back(pointer + i < flash.size() ? flash[pointer + i] : 0xFF);
            return 0;
        }
        for (uint32_t i = 0; i < frame.count; ++i) {
            uint16_t value = registers[static_cast<uint16_t>(frame.address + i)];
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value));
        }
        return 0;
    }
    if (frame.address == kErase || frame.address == kWrite) {
        if (!keyOk) return CVM_ERR_FLASH_KEY_REFUSED;
        uint32_t target = GetBe32(frame.data.data());
        if (frame.address == kErase) {
            // Rounds down to the page start, so a target of 8197 erases 8192 to 12287.
            uint32_t page = target & ~0xFFFu;
            if (page >= flash.size()) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            std::fill(flash.begin() + page, flash.begin() + page + 4096, 0xFF);
        } else {
            // The first four data bytes are the target address, so only the rest count towards the
            // range.
            if (target + frame.data.size() - 4 > flash.size()) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            // Programming can only clear bits: 0xF0 written with 0x30 gives 0x30, but 0x30 written
            // with 0x31 stays 0x30 until the page is erased.
            for (size_t i = 4; i < frame.data.size(); ++i) flash[target + i - 4] &= frame.data[i];
        }
        return 0;
    }
    for (uint32_t i = 0; i < frame.count; ++i)
        registers[static_cast<uint16_t>(frame.address + i)] = GetBe16(frame.data.data() + 2 * i);
    return 0;
}

int32_t FakeDevice::Handle(const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    Request record;
    record.bytes.assign(request, request + length);
    // Requiring a full buffer here is what allows the replies below to be copied without further
    // checks.
    if (length < static_cast<int32_t>(wire::kHeaderSize) || capacity < static_cast<int32_t>(wire::kBufferSize))
        return 0;
    uint8_t function = request[7];
    std::vector<uint8_t> out;
    const uint8_t* data = request + wire::kHeaderSize;
    size_t dataLength = static_cast<size_t>(length) - wire::kHeaderSize;
    auto exception = [&](int32_t code, uint16_t address) {
        return Put(reply, support::RefusalOf(request, static_cast<uint16_t>(code), address));
    };
    if (function == wire::kReadRegisters && dataLength == 4) {
        requests.push_back(record);
        Frame read{false, GetBe16(data), static_cast<uint8_t>(GetBe16(data + 2)), {}};
        out.push_back(static_cast<uint8_t>(read.count * 2));
        RunFrame(read, out);
        return Put(reply, support::ReplyTo(request, function, out));
    }
    if (function == wire::kWriteRegisters && dataLength >= 5) {
        requests.push_back(record);
        Frame write{true, GetBe16(data), static_cast<uint8_t>(GetBe16(data + 2)), {}};
        // Skips address, count and the byte count, which take five bytes.
        write.data.assign(data + 5, data + dataLength);
        RunFrame(write, out);
        return Put(reply, support::ReplyTo(request, function, std::vector<uint8_t>(data, data + 4)));
    }
    if (function != wire::kFeedback) return exception(CVM_ERR_ILLEGAL_FUNCTION, 0);

    // The whole request is parsed before any frame runs, so a malformed one changes no register or
    // flash byte and is not recorded.
    wire::WalkEnd end = wire::WalkFeedback(data, dataLength, [&](const wire::FeedbackOp& op) {
        Frame frame{op.write, op.address, op.count, {}};
        if (op.write) frame.data.assign(op.data, op.data + op.Bytes());
        record.frames.push_back(std::move(frame));
    });
    // A cut-off head names no operation; any other fault names the one it is in.
    if (!end.Done()) {
        uint16_t address = end.stop == wire::WalkEnd::ShortHead ? 0 : GetBe16(data + end.offset + 1);
        return exception(CVM_ERR_ILLEGAL_FRAME, address);
    }
    // Taken before the request is stored, so the first feedback request since the last clear has
    // index 0.
    size_t batch = Batches().size();
    requests.push_back(record);
    for (const auto& frame : record.frames) {
        int32_t code = failFrame ? failFrame(frame, batch) : 0;
        if (code == 0) code = RunFrame(frame, out);
        // Stops at the first failure: earlier frames keep their effect, later ones never run, and
        // read data gathered so far is dropped.
        if (code != 0) return exception(code, frame.address);
    }
    return Put(reply, support::ReplyTo(request, function, out));
}

}  // namespace testing_device
