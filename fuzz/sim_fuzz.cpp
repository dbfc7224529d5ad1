// The emulator's request decoder: any stream of frames gets replies that are well-formed frames
// of at most the reply bound, or a closed connection; nothing is read or written out of bounds.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/unit/device.h"
#include "sim/unit/flash_regions.h"
#include "sim/unit/scenario.h"
#include "sim/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::VirtualClock& clock = fuzzsupport::Clock();
    fuzzsupport::Input input(data, size);
    const uint8_t choice = input.Byte();
    // A unit's flash is megabytes: building one for every input would be most of the work, so
    // each of the four units serves a few hundred inputs before it is built anew.
    // Never destroyed at exit: the emulator's own registries may be gone by then.
    static std::unique_ptr<sim::Device>* devices = new std::unique_ptr<sim::Device>[4];
    static unsigned served[4];
    const unsigned which = choice & 3;
    if (!devices[which] || ++served[which] % 256 == 0) {
        sim::Scenario scenario = sim::DefaultScenario(which & 1 ? sim::Model::M5 : sim::Model::M4, which & 2);
        // Keys the input can give: 0x1000 + the key's number.
        sim::FlashKeys keys;
        for (size_t i = 0; i < sim::kFlashKeyCount; ++i) keys.Set(sim::FlashKeyName(i), 0x1000u + uint32_t(i));
        std::string error;
        devices[which] = sim::Device::Build(scenario, keys, &clock, &error);
        if (!devices[which]) std::abort();
    }
    sim::Device* device = devices[which].get();

    sim::Session session;
    std::vector<uint8_t> reply;
    // Frames as a transport reads them: a header, then as many bytes as its length field says.
    for (int frames = 0; frames < 32 && !input.Empty(); ++frames) {
        uint8_t frame[sim::kHeaderBytes + sim::kMaxLengthField];
        for (uint32_t i = 0; i < sim::kHeaderBytes; ++i) frame[i] = input.Byte();
        int32_t body = sim::FrameBodyLength(frame);
        if (body < 0) break;  // the connection closes
        if (static_cast<uint32_t>(body) > sim::kMaxLengthField) __builtin_trap();
        for (int32_t i = 0; i < body; ++i) frame[sim::kHeaderBytes + i] = input.Byte();
        sim::FrameOutcome outcome = sim::ServeFrame(*device, session, frame, sim::kHeaderBytes + body, &reply);
        if (outcome.action == sim::FrameOutcome::Drop) break;
        if (reply.size() < 8) __builtin_trap();
        uint32_t length = uint32_t(reply[4]) << 8 | reply[5];
        if (length + 6 != reply.size()) __builtin_trap();
        if (reply[0] != frame[0] || reply[1] != frame[1]) __builtin_trap();
        // Stream reads may be longer than the bound; every other reply keeps to it.
        if ((reply[7] & 0x7F) != uint8_t(sim::Function::StreamRead) && reply.size() > sim::kMaxReplyBytes)
            __builtin_trap();
        clock.Advance(outcome.delayMs / 1000.0);
        device->Poll();
    }
    // A stream left running would change what the next input's frames do.
    if (sim::Feature* streamer = device->Streamer()) streamer->StreamStop();
    return 0;
}
