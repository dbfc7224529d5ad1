#include "sim/unit/restart.h"

#include <cstring>

#include "sim/unit/device.h"
#include "src/firmware/image_file.h"

namespace sim {

namespace {

constexpr double kDefaultRestartSeconds = 5.0;

class RestartFeature : public Feature {
public:
    RestartFeature(Device& device, double seconds, bool comesBack)
        : device_(device), seconds_(seconds), comesBack_(comesBack) {}

    std::vector<RegisterSpan> Registers() const override { return {{reg::kRestart, uint16_t(reg::kRestart + 1)}}; }

    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // A command register: it reads as zero.
        if (address + out.size() > reg::kRestart + 2u) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        std::fill(out.begin(), out.end(), uint16_t{0});
        return 0;
    }

    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        if (address != reg::kRestart || values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        uint32_t command = (uint32_t{values[0]} << 16) | values[1];
        uint32_t wanted = 0;
        // Without a restart command in the station's settings the unit never restarts.
        if (device_.SettingU32("device.restart_command", &wanted) != 0 || command != wanted) {
            return CVM_ERR_FLASH_KEY_REFUSED;
        }
        if (restarting_) return 0;
        restarting_ = true;
        // Leaving the bus closes every connection; the reply to this write still goes out.
        device_.SetPresent(false);
        if (comesBack_) device_.At(device_.Clock().Now() + seconds_, [this] { ComeBack(); });
        return 0;
    }

private:
    // Runs with the device locked.
    void ComeBack() {
        uint32_t infoPage = device_.facts().firmwareInfoPage;
        std::span<const uint8_t> info = device_.Flash().View(infoPage, kImageHeaderSize);
        // An info page without the magic (erased, or half written) leaves the old version.
        if (std::memcmp(info.data(), "CVFX", 4) == 0) {
            device_.Registers().SetFloat(reg::kFirmwareVersion, ReadImageVersion(info.data()));
        }
        restarting_ = false;
        device_.SetPresent(true);
    }

    Device& device_;
    double seconds_;
    bool comesBack_;
    bool restarting_ = false;
};

}  // namespace

std::unique_ptr<Feature> MakeRestartFeature(FeatureEnv& env) {
    double seconds = kDefaultRestartSeconds;
    bool comesBack = true;
    const nlohmann::json& config = env.config;
    if (config.is_object()) {
        if (auto it = config.find("seconds"); it != config.end() && it->is_number() && it->get<double>() >= 0) {
            seconds = it->get<double>();
        }
        if (auto it = config.find("comes_back"); it != config.end() && it->is_boolean()) comesBack = it->get<bool>();
    }
    return std::make_unique<RestartFeature>(env.device, seconds, comesBack);
}

}  // namespace sim
