/*
 * Simulates a unit's identity and settings registers. ReadIdentityConfig checks the scenario
 * section, the constructor lays the serial and MAC records into flash, and PowerUp reads them back
 * into the copies that Read reports. PowerUp runs again when the unit returns to the bus or is
 * soft reset, so a change to the records in flash shows up only then. The name, the factory flag
 * and the clock offset live in the object and survive such a restart.
 */
#include "sim/unit/identity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sim/unit/device.h"
#include "sim/unit/register_space.h"
#include "wire/wire_format.h"

namespace sim {

bool ParseMacText(const std::string& text, uint64_t* mac) {
    unsigned bytes[6];
    char tail = 0;
    // The trailing %c catches text after the sixth byte: a clean match converts 6 items, one more
    // character makes it 7 and a short text fewer. On failure *mac is left alone.
    if (std::sscanf(text.c_str(), "%2x.%2x.%2x.%2x.%2x.%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &tail) != 6) {
        return false;
    }
    uint64_t value = 0;
    // The first byte ends up highest: after 90 and 2E the value is 0x902E.
    for (unsigned b : bytes) value = (value << 8) | b;
    *mac = value;
    return true;
}

// Little-endian words: the mark at 0, zero at 4, the serial number at 8. Serial 470010000 is
// 0x1C03C890 and is stored as 90 C8 03 1C. PowerUp relies on the same offsets.
void EncodeSerialRecord(uint32_t serial, uint8_t record[12]) {
    auto le = [](uint8_t* to, uint32_t v) {
        for (int i = 0; i < 4; ++i) to[i] = uint8_t(v >> (8 * i));
    };
    le(record, kSerialRecordMark);
    le(record + 4, 0);
    le(record + 8, serial);
}

void EncodeMacRecord(uint64_t mac, uint8_t record[8]) {
    record[0] = record[1] = 0;
    // The MAC is stored high byte first, unlike the serial record: i = 0 shifts by 40 and takes
    // the first byte, i = 5 shifts by 0 and takes the last.
    for (int i = 0; i < 6; ++i) record[2 + i] = uint8_t(mac >> (40 - 8 * i));
}

namespace {

// Reported when the serial record has no mark.
constexpr uint32_t kBlankSerialValue = 0xFFFFFFFF;
constexpr size_t kNameBytes = 40;

uint32_t Be32(std::span<const uint16_t> words) { return (uint32_t(words[0]) << 16) | words[1]; }

// What the scenario says of the unit's identity and settings.
struct IdentityConfig {
    std::optional<uint32_t> serialRecord;  // nullopt: blank
    std::optional<uint64_t> macRecord;
    bool factory = true;
    uint8_t name[kNameBytes] = {};
    double clockOffset = 0.0;
};

// Fills config from the scenario section; false with the reason when a field is unusable.
bool ReadIdentityConfig(const nlohmann::json& section, uint32_t defaultSerial, IdentityConfig* config,
                        std::string* reason) {
    auto fail = [reason](const std::string& why) {
        *reason = why;
        return false;
    };
    // Set before the null test, so a unit without a section still gets both records.
    config->serialRecord = defaultSerial;
    config->macRecord = kFactoryMac;
    if (section.is_null()) return true;
    if (!section.is_object()) return fail("must be an object");
    for (auto it = section.begin(); it != section.end(); ++it) {
        const std::string& key = it.key();
        const nlohmann::json& value = it.value();
        // The unsigned test turns away negative and fractional numbers, and the comparison in 64
        // bits turns away larger ones before the value is narrowed.
        if (key == "serial_record") {
            if (value.is_null()) config->serialRecord.reset();
            else if (value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFFFFFFull)
                config->serialRecord = value.get<uint32_t>();
            else return fail("serial_record must be a 32-bit serial number or null");
        } else if (key == "mac_record") {
            uint64_t mac = 0;
            if (value.is_null()) config->macRecord.reset();
            else if (value.is_string() && ParseMacText(value.get<std::string>(), &mac)) config->macRecord = mac;
            else return fail("mac_record must be a MAC address like 90.2E.87.00.20.00, or null");
        } else if (key == "factory_settings") {
            if (!value.is_boolean()) return fail("factory_settings must be true or false");
            config->factory = value.get<bool>();
        } else if (key == "name") {
            if (value.is_null()) {
                std::memset(config->name, 0xFF, sizeof config->name);
            } else if (value.is_string()) {
                std::string text = value.get<std::string>();
                // The array starts zeroed, so a shorter text is padded with zeros; a longer one is
                // cut at 40 bytes.
                std::memcpy(config->name, text.data(), std::min(text.size(), kNameBytes));
            } else {
                return fail("name must be a text or null");
            }
        } else if (key == "clock_offset") {
            if (!value.is_number()) return fail("clock_offset must be a number of seconds");
            config->clockOffset = value.get<double>();
        } else {
            // A misspelt field is refused here, so it cannot silently leave a default in force.
            return fail("unknown field " + key);
        }
    }
    return true;
}

// Also listens to the unit's presence: coming back onto the bus after a restart is a power-up.
class IdentityFeature : public Feature, public Attachment {
public:
    IdentityFeature(Device& device, const IdentityConfig& config)
        : device_(device), factory_(config.factory), clockOffset_(config.clockOffset) {
        std::memcpy(name_, config.name, sizeof name_);
        // The bench hands over a unit whose records are already in its flash.
        if (config.serialRecord) {
            uint8_t record[12];
            EncodeSerialRecord(*config.serialRecord, record);
            device.Flash().Load(kSerialRecordFlash, record);
        }
        if (config.macRecord) {
            uint8_t record[8];
            EncodeMacRecord(*config.macRecord, record);
            device.Flash().Load(kMacRecordFlash, record);
        }
        // Must follow both loads, since it takes the serial number and MAC from flash and not from
        // config.
        PowerUp();
        // Never detached: the device outlives no feature of its own.
        device.Attach(this);
    }

    void DropConnections() override {}
    // Runs with the device locked, like every change of presence.
    void PresenceChanged(bool present) override {
        if (present) PowerUp();
    }

    // Spans include their last register: the 40 bytes of the name take 60500 to 60519.
    std::vector<RegisterSpan> Registers() const override {
        return {
            {reg::kStartupFactory, reg::kStartupFactory + 1},
            {reg::kStartupRestore, reg::kStartupRestore + 1},
            {reg::kMacAddress, reg::kMacAddress + 3},
            {reg::kSerialNumber, reg::kSerialNumber + 1},
            {reg::kDeviceName, reg::kDeviceName + kNameBytes / 2 - 1},
            {reg::kClock, reg::kClock + 1},
            {reg::kClockSet, reg::kClockSet + 1},
            {reg::kSoftReset, reg::kSoftReset + 1},
        };
    }

    // Any run of registers inside one field reads; a run past the field's end does not.
    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // Each branch copies its whole field here in wire order and sets its first register and
        // byte length; the bounds check and the conversion below then serve all fields alike.
        uint8_t bytes[kNameBytes];
        uint16_t first = 0;
        size_t length = 0;
        auto word32 = [&](uint16_t at, uint32_t value) {
            first = at;
            length = 4;
            for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (24 - 8 * i));
        };
        if (address >= reg::kStartupFactory && address < reg::kStartupFactory + 2) {
            word32(reg::kStartupFactory, factory_ ? 1 : 0);
        } else if (address >= reg::kSerialNumber && address < reg::kSerialNumber + 2) {
            word32(reg::kSerialNumber, serial_);
        } else if (address >= reg::kClock && address < reg::kClock + 2) {
            word32(reg::kClock, ClockNow());
        } else if (address >= reg::kMacAddress && address < reg::kMacAddress + 4) {
            first = reg::kMacAddress;
            length = sizeof mac_;
            std::memcpy(bytes, mac_, length);
        } else if (address >= reg::kDeviceName && address < reg::kDeviceName + kNameBytes / 2) {
            first = reg::kDeviceName;
            length = kNameBytes;
            std::memcpy(bytes, name_, length);
        } else {
            return CVM_ERR_ADDRESS_OUT_OF_RANGE;  // the write-only registers
        }
        // One register read at 60022 has offset 4 and returns bytes 4 and 5 of the MAC field,
        // 0x8700 for the factory MAC. Two registers just fit its 8 bytes; three would need 10 and
        // are refused.
        size_t offset = size_t(address - first) * 2;
        if (offset + out.size() * 2 > length) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        BytesToWords(bytes + offset, out);
        return 0;
    }

    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        // Unlike a read, a write must start at the first register of a field: one to 60501 falls
        // through to the read-only error.
        switch (address) {
            case reg::kStartupRestore: {
                if (values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                uint32_t wanted = 0;
                // If the setting cannot be read, every key is refused, since wanted then holds no
                // key to compare with.
                if (device_.SettingU32("device.factory_settings_key", &wanted) != 0 || Be32(values) != wanted) {
                    return CVM_ERR_FLASH_KEY_REFUSED;
                }
                factory_ = true;
                return 0;
            }
            case reg::kDeviceName: {
                if (values.size() > kNameBytes / 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                // A short write replaces just the leading bytes: two registers change bytes 0 to 3
                // and the rest of the old name stays.
                WordsToBytes(values, name_);
                return 0;
            }
            case reg::kClockSet:
                if (values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                // Only the Pro has a clock; the others take the write and keep nothing.
                if (device_.pro()) clockOffset_ = double(Be32(values)) - device_.Clock().Now();
                return 0;
            case reg::kSoftReset:
                if (values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                // A value other than 0 is accepted without effect. The reset rereads the records
                // but does not take the unit off the bus.
                if (Be32(values) == 0) PowerUp();
                return 0;
            default: return CVM_ERR_READ_ONLY;
        }
    }

private:
    // The clock is stored as an offset from bench time, so it runs on without being stepped: set
    // to 1000 at bench time 100, the offset is 900 and at 105 it reads 1005.
    uint32_t ClockNow() {
        if (!device_.pro()) return 0;
        // Going through int64_t keeps a time before zero defined: -2.5 floors to -3 and reads as
        // 0xFFFFFFFD, where a direct conversion of a negative double to unsigned would be
        // undefined.
        return uint32_t(int64_t(std::floor(device_.Clock().Now() + clockOffset_)));
    }

    // The unit learns its serial number and MAC address from its records when it starts; a
    // record written later is reported after the next start.
    void PowerUp() {
        FlashMemory& flash = device_.Flash();
        uint8_t record[12];
        flash.Read(kSerialRecordFlash, record);
        uint32_t mark = wire::GetLe32(record);
        uint32_t serial = wire::GetLe32(record + 8);
        // The mark tells a written record from erased flash; without it the serial bytes are
        // ignored.
        serial_ = mark == kSerialRecordMark ? serial : kBlankSerialValue;
        uint8_t macRecord[8];
        flash.Read(kMacRecordFlash, macRecord);
        // The MAC record has no mark to test, so its six bytes are taken as they stand. The two
        // leading bytes are reported as zero whatever flash holds there.
        mac_[0] = mac_[1] = 0;
        std::memcpy(mac_ + 2, macRecord + 2, 6);
        // The bus name follows the serial number in the plain store.
        device_.Registers().SetU32(reg::kSerialNumber, serial_);
    }

    Device& device_;
    bool factory_;
    uint8_t name_[kNameBytes];
    double clockOffset_;
    uint32_t serial_ = kBlankSerialValue;
    uint8_t mac_[8] = {};
};

}  // namespace

std::unique_ptr<Feature> MakeIdentityFeature(FeatureEnv& env) {
    // A null result has two meanings: here the model has no such feature and refusal stays
    // untouched, below the section was bad and refusal receives the reason.
    if (!env.device.facts().hasIdentity) return nullptr;
    IdentityConfig config;
    std::string reason;
    if (!ReadIdentityConfig(env.config, env.device.scenario().identity.serial, &config, &reason)) {
        if (env.refusal) *env.refusal = reason;
        return nullptr;
    }
    return std::make_unique<IdentityFeature>(env.device, config);
}

}  // namespace sim
