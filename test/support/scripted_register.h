// A feature for an emulated unit that answers one 32-bit register from a script: value(n) for its
// n-th read (from 1). Installed before the unit is plugged in (UnitBench::Options::beforePlug).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cvm/cvm.h"
#include "sim/unit/feature.h"

namespace support {

class ScriptedRegister : public sim::Feature {
public:
    ScriptedRegister(uint16_t address, std::function<uint32_t(uint64_t)> value)
        : address_(address), value_(std::move(value)) {}
    std::vector<sim::RegisterSpan> Registers() const override { return {{address_, uint16_t(address_ + 1)}}; }
    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        if (address != address_ || out.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        uint32_t v = value_(++reads_);
        out[0] = uint16_t(v >> 16);
        out[1] = uint16_t(v);
        return 0;
    }
    uint64_t reads() const { return reads_; }

private:
    uint16_t address_;
    std::function<uint32_t(uint64_t)> value_;
    uint64_t reads_ = 0;
};

}  // namespace support
