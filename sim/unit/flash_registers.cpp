/*
 * Serves key-guarded flash access through register requests. The host writes a key and a read
 * pointer, then reads flash through a 16-register window; an erase or a write carries its own
 * address instead. All three go through Check, which tests the range first and then the key of
 * each page touched. One key write fills two copies: Tick drops the one erases and writes use,
 * while the one for reads stays.
 */
#include "sim/unit/flash_registers.h"

#include <algorithm>
#include <optional>

#include "sim/unit/device.h"

namespace sim {

namespace {

// Reads use the key last written, since a read goes on over many requests after one key
// write; erases and writes demand the key in their own request, ahead of them.
class FlashRegisters : public Feature {
public:
    explicit FlashRegisters(Device& device) : device_(device) {
        const Faults& f = device.scenario().faults;
        doesNotErase_ = f.flashDoesNotErase;
        restartAt_ = f.flashReadRestartAt;
    }

    std::vector<RegisterSpan> Registers() const override {
        // The second span runs unbroken from 61810 to 61830, so it also claims 61828 and 61829,
        // which belong to no field: reads there are out of range, writes read-only.
        return {{reg::kFlashKey, reg::kFlashKey + 1}, {reg::kFlashReadPointer, reg::kFlashWrite + 1}};
    }

    void Tick(double) override { requestKey_.reset(); }

    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        if (address == reg::kFlashKey && out.size() == 2) {
            // The key never reads back.
            out[0] = out[1] = 0;
            return 0;
        }
        if (address == reg::kFlashReadPointer && out.size() == 2) {
            out[0] = uint16_t(pointer_ >> 16);
            out[1] = uint16_t(pointer_);
            return 0;
        }
        // A run must end inside the window: from 61820, the erase register, at most 8 registers
        // can be read.
        if (address >= reg::kFlashWindow && address < reg::kFlashWindow + reg::kFlashWindowRegisters &&
            out.size() <= size_t(reg::kFlashWindow + reg::kFlashWindowRegisters - address)) {
            return ReadWindow(address, out);
        }
        return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    }

    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        // Two of the values are the address, so 255 values carry 253 registers, or 506 bytes.
        if (address == reg::kFlashWrite && values.size() >= 2 && values.size() <= 255) return Program(values);
        if (values.size() != 2) {
            return address == reg::kFlashKey || address == reg::kFlashReadPointer || address == reg::kFlashErase
                       ? CVM_ERR_ADDRESS_OUT_OF_RANGE
                       : CVM_ERR_READ_ONLY;
        }
        uint32_t value = (uint32_t(values[0]) << 16) | values[1];
        switch (address) {
            case reg::kFlashKey: latchedKey_ = requestKey_ = value; return 0;
            case reg::kFlashReadPointer: pointer_ = value; return 0;
            case reg::kFlashErase: return Erase(value);
            default: return CVM_ERR_READ_ONLY;
        }
    }

private:
    // 0 when key opens every page that [address, address + length) touches.
    int32_t Check(uint32_t address, uint32_t length, std::optional<uint32_t> key) const {
        FlashMemory& flash = device_.Flash();
        if (!flash.Contains(address, length)) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        // Length 0 still checks the page of its address; at address 0, subtracting 1 would wrap to
        // 0xFFFFFFFF.
        uint32_t last = length == 0 ? address : address + length - 1;
        for (uint32_t page = address & ~(kFlashPage - 1); page <= last; page += kFlashPage) {
            // A page in no region, such as 0x381000 on the M4, is refused like a wrong key.
            const FlashRegion* region = FindFlashRegion(device_.facts().flashRegions, page);
            if (!region || !device_.Keys().Opens(region->key, key)) return CVM_ERR_FLASH_KEY_REFUSED;
        }
        return 0;
    }

    int32_t ReadWindow(uint16_t address, std::span<uint16_t> out) {
        // Counted before the checks, so refused reads take a number too, and the first read is 1.
        // A repeated read gets the next number and goes through unless that is listed as well.
        ++windowReads_;
        if (std::find(restartAt_.begin(), restartAt_.end(), windowReads_) != restartAt_.end()) {
            return CVM_FLASH_READ_RESTART;
        }
        // Pointer 0x3C3000 read at 61814 gives 0x3C3004. The sum is 64-bit so that a pointer near
        // the top cannot wrap to the start of flash.
        uint64_t at = uint64_t(pointer_) + 2u * (address - reg::kFlashWindow);
        auto length = uint32_t(out.size() * 2);
        if (at > 0xFFFFFFFFu) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        if (int32_t code = Check(uint32_t(at), length, latchedKey_)) return code;
        BytesToWords(device_.Flash().View(uint32_t(at), length).data(), out);
        return 0;
    }

    int32_t Erase(uint32_t page) {
        if (page % kFlashPage != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        if (int32_t code = Check(page, kFlashPage, requestKey_)) return code;
        // The fault still reports success, so the host finds out only by reading the page back.
        if (!doesNotErase_) device_.Flash().ErasePage(page);
        return 0;
    }

    int32_t Program(std::span<const uint16_t> values) {
        uint32_t at = (uint32_t(values[0]) << 16) | values[1];
        auto length = uint32_t((values.size() - 2) * 2);
        if (int32_t code = Check(at, length, requestKey_)) return code;
        device_.Flash().ProgramWords(at, values.subspan(2));
        return 0;
    }

    Device& device_;
    bool doesNotErase_ = false;
    std::vector<uint32_t> restartAt_;
    std::optional<uint32_t> latchedKey_;
    std::optional<uint32_t> requestKey_;
    uint32_t pointer_ = 0;
    uint32_t windowReads_ = 0;
};

}  // namespace

std::unique_ptr<Feature> MakeFlashFeature(FeatureEnv& env) { return std::make_unique<FlashRegisters>(env.device); }

}  // namespace sim
