/*
 * Builds an emulated unit and carries out register operations on it. Build loads the flash keys,
 * fills the registers from the scenario and then installs the features, which mark their spans in
 * owner_; Read and Write consult that table to choose between the plain store and a feature. A
 * caller holds Lock() across BeginRequest and the operations after it, which guards registers,
 * features and timed actions. The attachment list has its own mutex, taken second when At runs
 * under the device lock.
 */
#include "sim/unit/device.h"

#include <algorithm>
#include <limits>

namespace sim {

Device::Device(const Scenario& scenario, platform::Clock* clock)
    : scenario_(scenario), clock_(clock), flash_(FactsOf(scenario.model).flashBytes), owner_(RegisterSpace::kSize, 0) {}

Device::~Device() = default;

std::unique_ptr<Device> Device::Build(const Scenario& scenario, std::unique_ptr<station::Settings> settings,
                                      platform::Clock* clock, std::string* error) {
    std::unique_ptr<Device> device(new Device(scenario, clock));
    // The keys are read before the move below leaves settings null. Keys and registers are both in
    // place before InstallAll, so a factory can already use them.
    if (settings) device->keys_.LoadFrom(*settings);
    device->settings_ = std::move(settings);
    device->ApplyScenario();
    if (!device->InstallAll(InstalledFeatures(), error)) return nullptr;
    return device;
}

std::unique_ptr<Device> Device::Build(const Scenario& scenario, const FlashKeys& keys, platform::Clock* clock,
                                      std::string* error, std::span<const FeatureEntry> features) {
    std::unique_ptr<Device> device(new Device(scenario, clock));
    device->keys_ = keys;
    device->ApplyScenario();
    if (!device->InstallAll(features, error)) return nullptr;
    return device;
}

void Device::ApplyScenario() {
    const Identity& id = scenario_.identity;
    registers_.SetFloat(reg::kProductId, facts().productId);
    registers_.SetFloat(reg::kHardwareVersion, id.hardware);
    registers_.SetFloat(reg::kFirmwareVersion, id.firmware);
    registers_.SetFloat(reg::kBootloaderVersion, id.bootloader);
    uint32_t installed =
        (scenario_.pro ? kInstalledPro : 0) | (id.option1 ? kInstalledOption1 : 0) | (id.sdCard ? kInstalledSdCard : 0);
    registers_.SetU32(reg::kInstalledHardware, id.installed.value_or(installed));
    registers_.SetU32(reg::kSerialNumber, id.serial);
    registers_.SetU32(reg::kFlashChip, id.flashChip);
    registers_.SetU32(reg::kFlashFlags, id.flashFlags);
    registers_.SetU16(reg::kUsbPacketSize, id.usbPacketSize);
    registers_.SetU16(reg::kUsbPacketSize + 1, id.usbPacketSize);
    // Presets come last, so they override the identity values above. Integer types pass through
    // int64_t so that a negative value wraps: -1 as UInt16 is stored as 65535. A preset at a
    // claimed register lands in the store, but Read still asks the feature.
    for (const RegisterPreset& p : scenario_.registers) {
        switch (p.type) {
            case PresetType::UInt16: registers_.SetU16(p.address, uint16_t(int64_t(p.value))); break;
            case PresetType::UInt32: registers_.SetU32(p.address, uint32_t(int64_t(p.value))); break;
            case PresetType::Int32: registers_.SetU32(p.address, uint32_t(int32_t(int64_t(p.value)))); break;
            case PresetType::Float32: registers_.SetFloat(p.address, float(p.value)); break;
        }
    }
}

bool Device::InstallAll(std::span<const FeatureEntry> features, std::string* error) {
    static const nlohmann::json kNone;
    for (const FeatureEntry& entry : features) {
        auto it = scenario_.features.find(entry.name);
        std::string refusal;
        FeatureEnv env{*this, it != scenario_.features.end() ? *it : kNone, &refusal};
        std::unique_ptr<Feature> feature = entry.make(env);
        // Without a reason, a null feature just does not apply to this unit and is skipped; with
        // one, the whole build fails.
        if (!feature && !refusal.empty()) {
            if (error) *error = std::string(entry.name) + ": " + refusal;
            return false;
        }
        if (!feature) continue;
        if (!Install(std::move(feature), error)) {
            if (error) *error = std::string(entry.name) + ": " + *error;
            return false;
        }
    }
    return true;
}

bool Device::Install(std::unique_ptr<Feature> feature, std::string* error) {
    // owner_ holds the feature's index plus one in a byte, with 0 for plain, so 255 features are
    // the limit.
    if (features_.size() >= 255) {
        if (error) *error = "too many features";
        return false;
    }
    auto spans = feature->Registers();
    for (const RegisterSpan& s : spans) {
        if (s.first > s.last) {
            if (error)
                *error = "register span " + std::to_string(s.first) + ".." + std::to_string(s.last) + " is empty";
            return false;
        }
        // r is wider than 16 bits because a uint16_t counter would wrap to 0 after 65535 and never
        // pass a span that ends there. Nothing is stored until every span has been checked, so a
        // refusal leaves the device unchanged.
        for (uint32_t r = s.first; r <= s.last; ++r) {
            if (owner_[r] != 0) {
                if (error) *error = "register " + std::to_string(r) + " is already claimed";
                return false;
            }
        }
    }
    features_.push_back(std::move(feature));
    auto index = uint8_t(features_.size());
    for (const RegisterSpan& s : spans) std::fill(owner_.begin() + s.first, owner_.begin() + s.last + 1, index);
    if (!streamer_ && features_.back()->Streams()) streamer_ = features_.back().get();
    return true;
}

uint64_t Device::BeginRequest() {
    ++requests_;
    // Due actions run before the ticks, so features see their effects within the same request.
    RunDueLocked();
    double now = Clock().Now();
    for (auto& f : features_) f->Tick(now);
    return requests_;
}

// An operation goes to the feature that owns its first register, whole; plain registers are
// served until the next owned one, and the rest is routed again from there.
int32_t Device::Read(uint16_t address, std::span<uint16_t> out) {
    // The sum does not wrap at 16 bits: 2 words at 65535 give 65537 and are refused before the
    // read is counted.
    if (address + out.size() > RegisterSpace::kSize) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    if (int32_t code = InjectedReadFault(address)) return code;
    size_t done = 0;
    while (done < out.size()) {
        auto at = uint16_t(address + done);
        // The feature gets all the remaining words, even past its span, and its code becomes the
        // result. With 49098 and 49099 plain and Ethernet installed, a read of 4 words at 49098
        // takes two from the store and passes Ethernet 2 words at 49100.
        if (owner_[at] != 0) return features_[owner_[at] - 1]->Read(at, out.subspan(done));
        out[done++] = registers_.U16(at);
    }
    return 0;
}

int32_t Device::InjectedReadFault(uint16_t address) {
    const Faults& faults = scenario_.faults;
    if (faults.failReads.empty()) return 0;
    // Counts operations by their first register only, starting at 1, and failed ones count too:
    // with 2 as the only entry in at, the first read passes, the second gets failCode and the
    // third passes.
    const uint32_t number = ++readsOf_[address];
    for (const ReadFault& fault : faults.failReads) {
        if (fault.address != address) continue;
        if (std::find(fault.at.begin(), fault.at.end(), number) != fault.at.end()) return faults.failCode;
    }
    return 0;
}

int32_t Device::Write(uint16_t address, std::span<const uint16_t> values) {
    if (address + values.size() > RegisterSpace::kSize) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    size_t done = 0;
    while (done < values.size()) {
        auto at = uint16_t(address + done);
        if (owner_[at] != 0) return features_[owner_[at] - 1]->Write(at, values.subspan(done));
        registers_.SetU16(at, values[done++]);
    }
    return 0;
}

int32_t Device::SettingU32(std::string_view key, uint32_t* value) const {
    if (!settings_) return station::kSettingsNoFile;
    std::string error;
    return settings_->U32(key, value, &error);
}

// Needs the device lock, since it changes due_. The action is queued and the flag set before the
// attachments are told, so a later Poll finds both.
void Device::At(double benchTime, std::function<void()> action) {
    due_.push_back({benchTime, std::move(action)});
    anyDue_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(attachMutex_);
    for (Attachment* a : attachments_) a->DueChanged();
}

double Device::NextDueLocked() const {
    double next = std::numeric_limits<double>::infinity();
    for (const Due& d : due_) next = std::min(next, d.time);
    return next;
}

void Device::RunDueLocked() {
    if (due_.empty()) return;
    double now = Clock().Now();
    // Actions may schedule more; take the due ones out first.
    std::vector<Due> run;
    for (auto it = due_.begin(); it != due_.end();) {
        if (it->time <= now) {
            run.push_back(std::move(*it));
            it = due_.erase(it);
        } else {
            ++it;
        }
    }
    // An action run below that schedules another sets it again.
    anyDue_.store(!due_.empty(), std::memory_order_release);
    // The stable sort keeps scheduling order among equal times: at bench time 5, actions queued
    // for 3, 1, 3 and 7 run as 1, the first 3, the second 3, while 7 stays queued. An action
    // scheduled by one of these waits for the next call, even if it is already due.
    std::stable_sort(run.begin(), run.end(), [](const Due& a, const Due& b) { return a.time < b.time; });
    for (auto& d : run) d.action();
}

// A request in progress (a stream read may wait a while) holds the device; its transport polls
// again once it has answered.
double Device::Poll() {
    if (!anyDue_.load(std::memory_order_acquire)) return std::numeric_limits<double>::infinity();
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::numeric_limits<double>::infinity();
    RunDueLocked();
    return NextDueLocked();
}

double Device::PeekDue() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::numeric_limits<double>::infinity();
    return NextDueLocked();
}

void Device::DropConnections() {
    std::lock_guard<std::mutex> lock(attachMutex_);
    for (Attachment* a : attachments_) a->DropConnections();
}

void Device::SetPresent(bool present) {
    if (present == present_) return;
    // Set before the attachments are told, so Present() already agrees inside PresenceChanged.
    // Those calls run with attachMutex_ held and must not call Attach or Detach.
    present_ = present;
    std::lock_guard<std::mutex> lock(attachMutex_);
    for (Attachment* a : attachments_) a->PresenceChanged(present);
}

std::string Device::BusName() const {
    // The serial comes from the register, not the scenario's identity, so a preset at that address
    // changes the name too.
    return std::string(facts().name) + "-" + std::to_string(registers_.U32(reg::kSerialNumber));
}

void Device::Attach(Attachment* attachment) {
    std::lock_guard<std::mutex> lock(attachMutex_);
    attachments_.push_back(attachment);
}

void Device::Detach(Attachment* attachment) {
    std::lock_guard<std::mutex> lock(attachMutex_);
    std::erase(attachments_, attachment);
}

}  // namespace sim
