// Devices living in the calling process, reached through an exchange callback.
#include <map>
#include <mutex>
#include <utility>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "cvm/transport.h"
#include "wire/wire_format.h"

namespace cvmlib {
namespace {

// Runs devices inside the calling process: a registry maps connection type and identifier to a
// callback, and a transport hands each request frame to that callback and serves the reply from
// memory. A plug is shared by the registry and the transports made from it, so it outlives its
// registry entry while a handle still uses it. Unplugging or replacing a device clears the flag
// under the plug's own mutex, and later writes then report a lost connection. The registry lock is
// released before a plug's lock is taken, so a blocked exchange does not hold up look-ups of other
// devices.
struct Plug {
    std::mutex mutex;  // held across an exchange, so Unplug waits for one in flight
    CVM_ExchangeFunction exchange;
    void* user;
    bool plugged = true;
};

using PlugKey = std::pair<int32_t, std::string>;

std::mutex registryMutex;
// Returns a bare reference, so callers must hold registryMutex for as long as they use the map or
// an iterator into it.
std::map<PlugKey, std::shared_ptr<Plug>>& Registry() {
    static std::map<PlugKey, std::shared_ptr<Plug>> registry;
    return registry;
}

// The whole exchange happens in Write; Read only hands out what the callback left in reply_.
// position_ never passes available_, which never passes the buffer's size.
class InProcessTransport : public Transport {
public:
    explicit InProcessTransport(std::shared_ptr<Plug> plug) : plug_(std::move(plug)), reply_(wire::kMaxFrameSize) {}

    // A plug that was unplugged or replaced is never set back to plugged, so connecting again
    // through an old transport does not reach a new device of the same name.
    int32_t Connect(int) override {
        std::lock_guard lock(plug_->mutex);
        lost_ = !plug_->plugged;
        available_ = position_ = 0;
        return lost_ ? CVM_ERR_DEVICE_NOT_FOUND : 0;
    }

    int32_t Write(const uint8_t* bytes, size_t length, Deadline) override {
        available_ = position_ = 0;
        if (lost_) return CVM_ERR_CONNECTION_LOST;
        // Held while the callback runs, so the callback must not unplug or replace its own device:
        // that would wait for this same mutex.
        std::lock_guard lock(plug_->mutex);
        if (!plug_->plugged) {
            lost_ = true;
            return CVM_ERR_CONNECTION_LOST;
        }
        int32_t n = plug_->exchange(plug_->user, bytes, static_cast<int32_t>(length), reply_.data(),
                                    static_cast<int32_t>(reply_.size()));
        if (n < 0) {
            lost_ = true;
            return 0;  // the request went out; the reply read sees the drop
        }
        // A length beyond the buffer is cut to its size. A length of 0 leaves nothing to read, and
        // Read then reports a timeout at once without waiting for the deadline.
        available_ = static_cast<size_t>(n) > reply_.size() ? reply_.size() : static_cast<size_t>(n);
        return 0;
    }

    // A short read still delivers what there is: with 9 bytes available, reads of 8 and then 4
    // give 8 bytes, then 1 byte with an error code.
    int32_t Read(uint8_t* bytes, size_t length, Deadline, size_t* received) override {
        size_t left = available_ - position_;
        size_t n = left < length ? left : length;
        for (size_t i = 0; i < n; ++i) bytes[i] = reply_[position_ + i];
        position_ += n;
        *received = n;
        if (n == length) return 0;
        // Nothing more will come for this request: a drop, or a device that stays silent.
        return lost_ ? CVM_ERR_CONNECTION_LOST : CVM_ERR_TIMEOUT;
    }

    bool Pending() override { return position_ < available_; }

    void Close() override { available_ = position_ = 0; }

private:
    std::shared_ptr<Plug> plug_;
    std::vector<uint8_t> reply_;
    size_t available_ = 0;
    size_t position_ = 0;
    bool lost_ = false;
};

bool ValidConnectionType(int32_t connectionType) { return connectionType == CVM_ctUSB || connectionType == CVM_ctTCP; }

}  // namespace

// The plug may be unplugged between this look-up and its use, so Connect and Write check the flag
// again.
std::unique_ptr<Transport> MakeInProcessTransport(int32_t connectionType, const std::string& identifier) {
    std::lock_guard lock(registryMutex);
    auto found = Registry().find({connectionType, identifier});
    if (found == Registry().end()) return nullptr;
    return std::make_unique<InProcessTransport>(found->second);
}

std::vector<std::string> InProcessNames(int32_t connectionType) {
    std::lock_guard lock(registryMutex);
    std::vector<std::string> names;
    for (const auto& [key, plug] : Registry())
        if (key.first == connectionType) names.push_back(key.second);  // the map keeps name order
    return names;
}

}  // namespace cvmlib

extern "C" int32_t CVM_PlugInProcess(int32_t connectionType, const char* identifier, CVM_ExchangeFunction exchange,
                                     void* user) {
    using namespace cvmlib;
    if (!ValidConnectionType(connectionType) || identifier == nullptr || *identifier == '\0' || exchange == nullptr)
        return CVM_ERR_INVALID_ARGUMENT;
    auto plug = std::make_shared<Plug>();
    plug->exchange = exchange;
    plug->user = user;
    std::shared_ptr<Plug> previous;
    {
        std::lock_guard lock(registryMutex);
        // A new name gets an empty entry here, which leaves previous null.
        auto& slot = Registry()[{connectionType, identifier}];
        previous = std::move(slot);
        slot = std::move(plug);
    }
    if (previous) {
        // Plugging a new device under a used name replaces the old one for good.
        std::lock_guard lock(previous->mutex);
        previous->plugged = false;
    }
    return 0;
}

// Returns only after an exchange in flight has ended, and none starts afterwards, so the caller
// may then release what user points to.
extern "C" int32_t CVM_UnplugInProcess(int32_t connectionType, const char* identifier) {
    using namespace cvmlib;
    if (!ValidConnectionType(connectionType) || identifier == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    std::shared_ptr<Plug> plug;
    {
        std::lock_guard lock(registryMutex);
        auto found = Registry().find({connectionType, identifier});
        if (found == Registry().end()) return CVM_ERR_DEVICE_NOT_FOUND;
        // Taking the pointer out before the erase keeps the plug, and the mutex locked below,
        // alive without its entry.
        plug = std::move(found->second);
        Registry().erase(found);
    }
    std::lock_guard lock(plug->mutex);
    plug->plugged = false;
    return 0;
}
