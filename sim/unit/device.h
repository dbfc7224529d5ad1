// One emulated unit: the register space, the flash and the features that give registers their
// behaviour. Knows nothing of transports; sim/wire/frame.h turns frames into calls on it and the
// transports (sim/wire/server.h, sim/wire/in_process.h) attach to it to learn about drops and presence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "sim/unit/feature.h"
#include "sim/unit/flash_memory.h"
#include "sim/unit/flash_regions.h"
#include "sim/unit/register_space.h"
#include "sim/unit/scenario.h"
#include "src/settings/settings.h"

namespace sim {

// Identity and version registers every unit answers from its scenario.
namespace reg {
constexpr uint16_t kProductId = 60000;          // float32: 7 M4, 8 M5
constexpr uint16_t kHardwareVersion = 60002;    // float32
constexpr uint16_t kFirmwareVersion = 60004;    // float32
constexpr uint16_t kBootloaderVersion = 60006;  // float32
constexpr uint16_t kInstalledHardware = 60010;  // uint32: bit 0 Pro, bit 1 option 1, bit 3 SD card
constexpr uint16_t kSerialNumber = 60028;       // uint32
constexpr uint16_t kFlashChip = 60040;          // uint32
constexpr uint16_t kFlashFlags = 60100;         // uint32
constexpr uint16_t kUsbPacketSize = 49900;      // uint16, repeated in 49901
}  // namespace reg

// A transport that carries the device's connections.
class Attachment {
public:
    virtual ~Attachment() = default;
    // Close every connection; the one whose request is being served closes after its reply.
    virtual void DropConnections() = 0;
    // The unit left the bus (restart) or came back.
    virtual void PresenceChanged(bool present) = 0;
    // A timed action was scheduled (Device::At): a transport that runs them (Device::Poll)
    // looks again at when the next is due. Called with the device locked.
    virtual void DueChanged() {}
};

class Device {
public:
    // Builds a unit from the scenario with every installed feature; nullptr with a message when a
    // feature refuses. settings may be null (no station.toml: every flash region stays locked);
    // clock null = the process clock.
    static std::unique_ptr<Device> Build(const Scenario& scenario, std::unique_ptr<station::Settings> settings,
                                         platform::Clock* clock, std::string* error);
    // The same from a key table (tests), with the installed features or only those given.
    static std::unique_ptr<Device> Build(const Scenario& scenario, const FlashKeys& keys, platform::Clock* clock,
                                         std::string* error,
                                         std::span<const FeatureEntry> features = InstalledFeatures());
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // --- What the frame layer calls, with Lock() held. ---
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Starts a request: counts it, runs due actions, ticks every feature. Returns its number (1 = first).
    uint64_t BeginRequest();
    // Carry out one operation; 0 or a device code (CVM_ERR_ADDRESS_OUT_OF_RANGE when it runs off
    // the register space).
    int32_t Read(uint16_t address, std::span<uint16_t> out);
    int32_t Write(uint16_t address, std::span<const uint16_t> values);
    Feature* Streamer() { return streamer_; }
    // Requests served so far.
    uint64_t RequestCount() const { return requests_; }

    // --- What features use. ---
    Model model() const { return scenario_.model; }
    // What the unit's model is made of: its row of sim/unit/models.cpp.
    const ModelFacts& facts() const { return FactsOf(scenario_.model); }
    bool pro() const { return scenario_.pro; }
    const Scenario& scenario() const { return scenario_; }
    RegisterSpace& Registers() { return registers_; }
    FlashMemory& Flash() { return flash_; }
    const FlashKeys& Keys() const { return keys_; }
    platform::Clock& Clock() { return clock_ ? *clock_ : platform::CurrentClock(); }
    // A value from station.toml; 0 or a settings code (no settings file: kSettingsNoFile).
    int32_t SettingU32(std::string_view key, uint32_t* value) const;
    // Run action (with the device locked) once the bench clock reaches benchTime.
    void At(double benchTime, std::function<void()> action);
    // Close every connection of every transport.
    void DropConnections();
    // Leave the bus (false) or come back (true): while absent, connections are refused.
    void SetPresent(bool present);
    bool Present() const { return present_; }
    // The name the unit has on the USB bus: "m4-470010000".
    std::string BusName() const;

    // --- What transports use, without the lock. ---
    void Attach(Attachment* attachment);
    void Detach(Attachment* attachment);
    // Runs the actions that are due, unless a request is being served (its transport then calls
    // Poll again when it has answered). Returns the bench time at which the next action is due,
    // infinity when none is waiting or when the device was busy.
    double Poll();
    // When the next action is due, without running any; infinity also when a request holds it.
    double PeekDue();

    // Installs a feature; false with a message when its registers overlap another's.
    bool Install(std::unique_ptr<Feature> feature, std::string* error);

    // The first installed feature that is a T: a feature's own class, or an interface a
    // feature offers other code (sim/physics/bench.h's Bench); nullptr when none is. What it
    // finds is the device's: use it under Lock(), like every hook.
    template <typename T>
    T* Find() {
        for (const std::unique_ptr<Feature>& feature : features_) {
            if (auto* found = dynamic_cast<T*>(feature.get())) return found;
        }
        return nullptr;
    }

private:
    Device(const Scenario& scenario, platform::Clock* clock);
    void ApplyScenario();
    bool InstallAll(std::span<const FeatureEntry> features, std::string* error);
    void RunDueLocked();
    double NextDueLocked() const;
    // The scenario's fail code for a read the scenario fails, else 0; counts the reads.
    int32_t InjectedReadFault(uint16_t address);

    std::mutex mutex_;
    Scenario scenario_;
    platform::Clock* clock_;
    std::unique_ptr<station::Settings> settings_;
    FlashKeys keys_;
    RegisterSpace registers_;
    FlashMemory flash_;
    std::vector<std::unique_ptr<Feature>> features_;
    std::vector<uint8_t> owner_;  // per register: 0 = plain store, else features_ index + 1
    Feature* streamer_ = nullptr;
    uint64_t requests_ = 0;
    std::unordered_map<uint16_t, uint32_t> readsOf_;  // reads of each register, for failReads
    bool present_ = true;
    struct Due {
        double time;
        std::function<void()> action;
    };
    std::vector<Due> due_;
    // Whether due_ may hold an action: set with the device locked, read by Poll without the
    // lock, so a transport that polls after every request pays nothing while none waits.
    std::atomic<bool> anyDue_{false};
    std::mutex attachMutex_;
    std::vector<Attachment*> attachments_;
};

}  // namespace sim
