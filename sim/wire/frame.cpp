#include "sim/wire/frame.h"

#include "sim/unit/device.h"
#include "sim/unit/register_space.h"

namespace sim {

namespace {

// The standard exception code nearest to a device code, for clients that know only those.
uint8_t StandardCode(int32_t code) {
    switch (code) {
        case CVM_ERR_ILLEGAL_FUNCTION: return wire::kIllegalFunction;
        case CVM_ERR_ADDRESS_OUT_OF_RANGE: return wire::kIllegalDataAddress;
        case CVM_ERR_ILLEGAL_FRAME: return wire::kIllegalDataValue;
        case CVM_ERR_DEVICE_BUSY: return wire::kServerDeviceBusy;
        default: return wire::kServerDeviceFailure;
    }
}

struct Replier {
    std::vector<uint8_t>* out;
    const uint8_t* frame;
    uint8_t function;

    // The header echoes the request's transaction and unit; Finish sets the length.
    void Start(uint8_t answered) {
        out->assign(wire::kHeaderSize, 0);
        wire::PutHeader(out->data(), GetBe16(frame), 0, frame[6], answered);
    }
    void Begin() { Start(function); }
    void Finish() { PutBe16(out->data() + 4, uint16_t(out->size() - kHeaderBytes)); }
    void Append16(uint16_t v) {
        out->push_back(uint8_t(v >> 8));
        out->push_back(uint8_t(v));
    }
    void Append32(uint32_t v) {
        Append16(uint16_t(v >> 16));
        Append16(uint16_t(v));
    }
    void Exception(int32_t code, uint16_t address) {
        Start(uint8_t(function | wire::kExceptionFlag));
        if (wire::UsesDeviceException(function)) {
            Append16(uint16_t(code));
            Append16(address);
        } else {
            out->push_back(StandardCode(code));
        }
        Finish();
    }
};

void AppendWords(Replier& r, const uint16_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) r.Append16(words[i]);
}

// Function 76: every frame is checked before any is carried out, so a request that cannot be
// read changes nothing; then the operations run in order until the first that fails.
// An operation of no registers is refused too, and so are reads that would not fit the reply;
// the refusal names the address of the operation it stopped at, as far as it came.
void Feedback(Device& device, Replier& r, const uint8_t* data, uint32_t size) {
    wire::FeedbackOp ops[(wire::kMaxLengthField - wire::kMinLengthField) / wire::kOpHeadSize];
    size_t n = 0;
    size_t replyBytes = 0;
    wire::WalkEnd end = wire::WalkFeedback(data, size, [&](const wire::FeedbackOp& op) {
        if (op.count == 0) return false;
        if (!op.write) {
            replyBytes += op.Bytes();
            if (!wire::FrameFits(replyBytes)) return false;
        }
        ops[n++] = op;
        return true;
    });
    if (!end.Done()) {
        r.Exception(CVM_ERR_ILLEGAL_FRAME, size - end.offset >= 3 ? GetBe16(data + end.offset + 1) : 0);
        return;
    }
    r.Begin();
    uint16_t words[255];
    for (size_t i = 0; i < n; ++i) {
        const wire::FeedbackOp& op = ops[i];
        std::span<uint16_t> span(words, op.count);
        int32_t code;
        if (op.write) {
            BytesToWords(op.data, span);
            code = device.Write(op.address, span);
        } else {
            code = device.Read(op.address, span);
            if (code == 0) AppendWords(r, words, op.count);
        }
        if (code != 0) {
            r.Exception(code, op.address);
            return;
        }
    }
    r.Finish();
}

void ReadRegisters(Device& device, Replier& r, const uint8_t* data, uint32_t size) {
    if (size != 4 || GetBe16(data + 2) == 0 || GetBe16(data + 2) > wire::kMaxReadRegisters) {
        r.Exception(CVM_ERR_ILLEGAL_FRAME, size >= 2 ? GetBe16(data) : 0);
        return;
    }
    uint16_t address = GetBe16(data);
    uint16_t count = GetBe16(data + 2);
    uint16_t words[wire::kMaxReadRegisters];
    if (int32_t code = device.Read(address, {words, count})) {
        r.Exception(code, address);
        return;
    }
    r.Begin();
    r.out->push_back(uint8_t(2 * count));
    AppendWords(r, words, count);
    r.Finish();
}

void WriteRegisters(Device& device, Replier& r, const uint8_t* data, uint32_t size) {
    uint16_t count = size >= 4 ? GetBe16(data + 2) : 0;
    if (size < 5 || count == 0 || count > wire::kMaxWriteRegisters || data[4] != 2 * count || size != 5u + 2 * count) {
        r.Exception(CVM_ERR_ILLEGAL_FRAME, size >= 2 ? GetBe16(data) : 0);
        return;
    }
    uint16_t address = GetBe16(data);
    uint16_t words[wire::kMaxWriteRegisters];
    BytesToWords(data + 5, {words, count});
    if (int32_t code = device.Write(address, {words, count})) {
        r.Exception(code, address);
        return;
    }
    r.Begin();
    r.Append16(address);
    r.Append16(count);
    r.Finish();
}

// Values one stream read reply can carry: its length field counts unit, function, backlog,
// count and four bytes a value.
constexpr uint32_t kMaxStreamReadValues = (0xFFFF - 8) / 4;

void Stream(Device& device, Replier& r, Function function, const uint8_t* data, uint32_t size) {
    Feature* streamer = device.Streamer();
    if (!streamer) {
        r.Exception(CVM_ERR_NOT_SUPPORTED, 0);
        return;
    }
    int32_t code = 0;
    if (function == Function::StreamStart) {
        if (size < 7 || size != 7u + 2 * data[6] || data[6] == 0) {
            r.Exception(CVM_ERR_ILLEGAL_FRAME, 0);
            return;
        }
        StreamSetup setup;
        setup.scansPerRead = GetBe16(data);
        setup.scanRate = BitsFloat(GetBe32(data + 2));
        for (uint32_t i = 0; i < data[6]; ++i) setup.addresses.push_back(GetBe16(data + 7 + 2 * i));
        if (uint32_t(setup.scansPerRead) * data[6] > kMaxStreamReadValues) {
            r.Exception(CVM_ERR_ILLEGAL_FRAME, 0);
            return;
        }
        StreamStarted started;
        code = streamer->StreamStart(setup, &started);
        if (code == 0) {
            r.Begin();
            r.Append32(FloatBits(started.scanRate));
            r.Append16(started.warning);
            r.Finish();
        }
    } else if (size != 0) {
        code = CVM_ERR_ILLEGAL_FRAME;
    } else if (function == Function::StreamRead) {
        StreamBlock block;
        code = streamer->StreamRead(&block);
        if (code == 0 && block.values.size() > kMaxStreamReadValues) code = CVM_ERR_ILLEGAL_FRAME;
        if (code == 0) {
            r.Begin();
            r.Append32(block.deviceBacklog);
            r.Append16(uint16_t(block.values.size()));
            for (float v : block.values) r.Append32(FloatBits(v));
            r.Finish();
        }
    } else {
        code = streamer->StreamStop();
        if (code == 0) {
            r.Begin();
            r.Finish();
        }
    }
    if (code != 0) r.Exception(code, 0);
}

}  // namespace

int32_t FrameBodyLength(const uint8_t header[kHeaderBytes]) {
    uint16_t length = GetBe16(header + 4);
    return length > kMaxLengthField ? -1 : length;
}

FrameOutcome ServeFrame(Device& device, Session& session, const uint8_t* frame, uint32_t length,
                        std::vector<uint8_t>* reply) {
    FrameOutcome outcome;
    const Faults& faults = device.scenario().faults;
    ++session.requests;
    if (faults.dropAfterRequests && session.requests > *faults.dropAfterRequests) {
        outcome.action = FrameOutcome::Drop;
        return outcome;
    }
    outcome.delayMs = faults.replyDelayMs;

    // A frame too short for its unit and function still gets an answer: function 0 refused.
    uint8_t header[wire::kHeaderSize] = {};
    for (uint32_t i = 0; i < wire::kHeaderSize && i < length; ++i) header[i] = frame[i];
    Replier r{reply, header, length >= wire::kHeaderSize ? frame[7] : uint8_t(0)};

    auto lock = device.Lock();
    uint64_t number = device.BeginRequest();
    if (!device.Present()) {
        outcome.action = FrameOutcome::Drop;
        return outcome;
    }
    if (length < wire::kHeaderSize || GetBe16(frame + 2) != 0 || GetBe16(frame + 4) != length - kHeaderBytes ||
        (r.function & wire::kExceptionFlag) != 0) {
        r.function &= 0x7F;
        r.Exception(CVM_ERR_ILLEGAL_FRAME, 0);
        return outcome;
    }
    if (faults.failAfterRequests && number > *faults.failAfterRequests) {
        r.Exception(faults.failCode, 0);
        return outcome;
    }
    const uint8_t* data = frame + wire::kHeaderSize;
    uint32_t size = length - uint32_t(wire::kHeaderSize);
    switch (Function(r.function)) {
        case Function::Feedback: Feedback(device, r, data, size); break;
        case Function::ReadRegisters: ReadRegisters(device, r, data, size); break;
        case Function::WriteRegisters: WriteRegisters(device, r, data, size); break;
        case Function::StreamStart:
        case Function::StreamRead:
        case Function::StreamStop: Stream(device, r, Function(r.function), data, size); break;
        default: r.Exception(CVM_ERR_ILLEGAL_FUNCTION, 0); break;
    }
    return outcome;
}

}  // namespace sim
