/*
 * Emulates the registers that tell who a unit is: serial number, MAC address, name, clock and
 * factory flag. The constructor turns the scenario's settings into flash records, and PowerUp
 * reads the serial number and MAC back from flash into members, from which Read answers. Write
 * changes the name, clock offset and factory flag directly, and a soft reset runs PowerUp again.
 * The two Encode functions and PowerUp share one byte layout and must change together.
 */
#include "sim/identity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim/device.h"
#include "sim/register_space.h"

namespace sim {

bool ParseMacText(const std::string& text, uint64_t* mac) {
    unsigned bytes[6];
    char tail = 0;
    // The count must be exactly six: a character after the last byte fills tail and makes it
    // seven, a missing byte leaves it lower. On refusal *mac is untouched, which lets the
    // constructor keep its default.
    if (std::sscanf(text.c_str(), "%2x.%2x.%2x.%2x.%2x.%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &tail) != 6) {
        return false;
    }
    uint64_t value = 0;
    // The first byte written ends up the most significant: "00.01.02.03.04.05" gives
    // 0x000102030405.
    for (unsigned b : bytes) value = (value << 8) | b;
    *mac = value;
    return true;
}

// Three little-endian words: the mark, zero, then the serial number. Serial 0x01020304 is stored
// as 04 03 02 01 in bytes 8 to 11.
void EncodeSerialRecord(uint32_t serial, uint8_t record[12]) {
    auto le = [](uint8_t* to, uint32_t v) {
        for (int i = 0; i < 4; ++i) to[i] = uint8_t(v >> (8 * i));
    };
    le(record, kSerialRecordMark);
    le(record + 4, 0);
    le(record + 8, serial);
}

// Unlike the serial record this one is big-endian: two zero bytes, then the address from its top
// byte (shift 40) down to its lowest (shift 0).
void EncodeMacRecord(uint64_t mac, uint8_t record[8]) {
    record[0] = record[1] = 0;
    for (int i = 0; i < 6; ++i) record[2 + i] = uint8_t(mac >> (40 - 8 * i));
}

namespace {

constexpr uint32_t kBlankSerialValue = 0xFFFFFFFF;
constexpr size_t kNameBytes = 40;

// Register pairs hold the high word first: 0x0001, 0x0002 is 0x00010002. The length is not checked
// here, so callers make sure of two words first.
uint32_t Be32(std::span<const uint16_t> words) { return (uint32_t(words[0]) << 16) | words[1]; }

class IdentityFeature : public Feature {
public:
    IdentityFeature(Device& device, const nlohmann::json& config) : device_(device) {
        uint32_t serialRecord = device.scenario().identity.serial;
        bool serialBlank = false;
        uint64_t macRecord = kFactoryMac;
        bool macBlank = false;
        std::memset(name_, 0, sizeof name_);
        if (config.is_object()) {
            // For both records null means blank, so none is loaded into flash, while a value of
            // the wrong type is ignored and the default stays.
            if (auto it = config.find("serial_record"); it != config.end()) {
                if (it->is_null()) serialBlank = true;
                else if (it->is_number_unsigned()) serialRecord = it->get<uint32_t>();
            }
            if (auto it = config.find("mac_record"); it != config.end()) {
                if (it->is_null()) macBlank = true;
                else if (it->is_string()) ParseMacText(it->get<std::string>(), &macRecord);
            }
            if (auto it = config.find("factory_settings"); it != config.end() && it->is_boolean()) {
                factory_ = it->get<bool>();
            }
            if (auto it = config.find("name"); it != config.end()) {
                if (it->is_null()) {
                    std::memset(name_, 0xFF, sizeof name_);
                } else if (it->is_string()) {
                    std::string text = it->get<std::string>();
                    // Longer text is cut at 40 bytes; shorter text keeps the zeros set above
                    // behind it.
                    std::memcpy(name_, text.data(), std::min(text.size(), kNameBytes));
                }
            }
            if (auto it = config.find("clock_offset"); it != config.end() && it->is_number()) {
                clockOffset_ = it->get<double>();
            }
        }
        // The bench hands over a unit whose records are already in its flash.
        if (!serialBlank) {
            uint8_t record[12];
            EncodeSerialRecord(serialRecord, record);
            device.Flash().Load(kSerialRecordFlash, record);
        }
        if (!macBlank) {
            uint8_t record[8];
            EncodeMacRecord(macRecord, record);
            device.Flash().Load(kMacRecordFlash, record);
        }
        // Has to come last, since it reads back the records loaded just above.
        PowerUp();
    }

    std::vector<RegisterSpan> Registers() const override {
        // Both ends of a span are included: a two-word value ends at +1, the MAC at +3 and the
        // 40-byte name at +19.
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

    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // Matches the first register of a value only, so a read that starts in the middle of one
        // is refused.
        switch (address) {
            case reg::kStartupFactory: return Word(factory_ ? 1 : 0, out);
            case reg::kSerialNumber: return Word(serial_, out);
            case reg::kClock: return Word(ClockNow(), out);
            case reg::kMacAddress:
                if (out.size() != 4) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                BytesToWords(mac_, out);
                return 0;
            case reg::kDeviceName: {
                // A shorter read of the name is allowed; 20 words are all that name_ holds.
                if (out.size() > kNameBytes / 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                BytesToWords(name_, out);
                return 0;
            }
            default: return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        }
    }

    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        switch (address) {
            case reg::kStartupRestore: {
                if (values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
                uint32_t wanted = 0;
                // A setting that cannot be read refuses the write just as a wrong key does, and
                // factory_ stays as it was.
                if (device_.SettingU32("device.factory_settings_key", &wanted) != 0 || Be32(values) != wanted) {
                    return CVM_ERR_FLASH_KEY_REFUSED;
                }
                factory_ = true;
                return 0;
            }
            case reg::kDeviceName: {
                if (values.size() > kNameBytes / 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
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
                // Any value but zero is accepted without effect. The name, clock offset and
                // factory flag live through a reset, because PowerUp leaves them alone.
                if (Be32(values) == 0) PowerUp();
                return 0;
            default: return CVM_ERR_READ_ONLY;
        }
    }

private:
    static int32_t Word(uint32_t value, std::span<uint16_t> out) {
        // Half of a 32-bit value is never served: the read must cover both words.
        if (out.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        out[0] = uint16_t(value >> 16);
        out[1] = uint16_t(value);
        return 0;
    }

    uint32_t ClockNow() {
        if (!device_.pro()) return 0;
        // The step through int64_t gives a time before zero a defined result, wrapped modulo 2^32;
        // a negative double cast straight to uint32_t has none.
        return uint32_t(int64_t(std::floor(device_.Clock().Now() + clockOffset_)));
    }

    // The unit learns its serial number and MAC address from its records when it starts; a
    // record written later is reported after the next start.
    void PowerUp() {
        FlashMemory& flash = device_.Flash();
        uint8_t record[12];
        flash.Read(kSerialRecordFlash, record);
        uint32_t mark = uint32_t(record[0]) | (uint32_t(record[1]) << 8) | (uint32_t(record[2]) << 16) |
                        (uint32_t(record[3]) << 24);
        uint32_t serial = uint32_t(record[8]) | (uint32_t(record[9]) << 8) | (uint32_t(record[10]) << 16) |
                          (uint32_t(record[11]) << 24);
        // Without the right mark the record's serial field is not believed, and the unit reports
        // the blank value.
        serial_ = mark == kSerialRecordMark ? serial : kBlankSerialValue;
        uint8_t macRecord[8];
        flash.Read(kMacRecordFlash, macRecord);
        // The record's first two bytes are skipped and reported as zero whatever flash holds
        // there.
        mac_[0] = mac_[1] = 0;
        std::memcpy(mac_ + 2, macRecord + 2, 6);
        // The bus name follows the serial number in the plain store.
        device_.Registers().SetU32(reg::kSerialNumber, serial_);
    }

    Device& device_;
    bool factory_ = true;
    uint8_t name_[kNameBytes];
    double clockOffset_ = 0.0;
    uint32_t serial_ = kBlankSerialValue;
    uint8_t mac_[8] = {};
};

}  // namespace

std::unique_ptr<Feature> MakeIdentityFeature(FeatureEnv& env) {
    // Other models get no feature object at all, so the constructor never loads records into their
    // flash.
    if (env.device.model() != Model::M4) return nullptr;
    return std::make_unique<IdentityFeature>(env.device, env.config);
}

}  // namespace sim
