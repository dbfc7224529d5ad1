#include "sim/wire/in_process.h"

#include <cstring>

#include "cvm/cvm_inprocess.h"

namespace sim {

InProcessPort::InProcessPort(Device& device) : device_(device) { device_.Attach(this); }

InProcessPort::~InProcessPort() {
    Unplug();
    device_.Detach(this);
}

int32_t InProcessPort::Plug(int32_t connectionType, const std::string& identifier) {
    Unplug();
    int32_t code = CVM_PlugInProcess(connectionType, identifier.c_str(), &InProcessPort::Exchange, this);
    if (code == 0) {
        pluggedType_ = connectionType;
        pluggedIdentifier_ = identifier;
    }
    return code;
}

void InProcessPort::Unplug() {
    if (pluggedType_ < 0) return;
    CVM_UnplugInProcess(pluggedType_, pluggedIdentifier_.c_str());
    pluggedType_ = -1;
}

int32_t InProcessPort::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    return static_cast<InProcessPort*>(user)->Exchange(request, length, reply, capacity);
}

int32_t InProcessPort::Exchange(const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_.Poll();
    // A dropped connection ends what the library had open; what comes next is a new one.
    auto drop = [this] {
        dropped_ = false;
        session_ = Session{};
        return -1;
    };
    if (dropped_ || !present_ || length < int32_t(kHeaderBytes)) return drop();
    int32_t body = FrameBodyLength(request);
    if (body < 0 || length != int32_t(kHeaderBytes) + body) return drop();
    FrameOutcome outcome = ServeFrame(device_, session_, request, uint32_t(length), &reply_);
    if (outcome.action == FrameOutcome::Drop) return drop();
    if (outcome.delayMs) device_.Clock().SleepMs(outcome.delayMs);
    if (reply_.size() > size_t(capacity)) return drop();
    std::memcpy(reply, reply_.data(), reply_.size());
    return int32_t(reply_.size());
}

// Called with the device locked, from within Exchange or another transport's request.
void InProcessPort::DropConnections() { dropped_ = true; }

// Every connection ended when the unit left; coming back, it owes no one a drop.
void InProcessPort::PresenceChanged(bool present) {
    if (present) dropped_ = false;
    present_ = present;
}

}  // namespace sim
