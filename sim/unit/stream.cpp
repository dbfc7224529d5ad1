/*
 * Emulates streaming by arithmetic on the bench clock, with no thread or buffer of its own. Start
 * fixes the granted rate and the start time, and Read works out from these and the count of blocks
 * handed out when the next block is complete. Samples are taken only inside Read. Read and Stop
 * answer CVM_ERR_STREAM_NOT_RUNNING unless a Start came before.
 */
#include "sim/unit/stream.h"

#include <cmath>

namespace sim {

namespace {
// The slowest scan rate the unit runs; a slower request runs at this rate, with warning 203,
// so that no read waits longer than a few days of bench time.
constexpr double kMinScanRate = 0.1;
}  // namespace

// A missing section or field leaves the caller's value in place.
bool ParseStreamScenario(const nlohmann::json& bench, StreamScenario* out, std::string* error) {
    if (!bench.contains("stream")) return true;
    const nlohmann::json& s = bench["stream"];
    if (!s.is_object()) {
        *error = "stream must be an object";
        return false;
    }
    if (s.contains("max_rate")) {
        if (!s["max_rate"].is_number() || !(s["max_rate"].get<double>() > 0.0)) {
            *error = "stream.max_rate must be a positive number";
            return false;
        }
        out->maxScanRate = s["max_rate"].get<double>();
    }
    if (s.contains("stop_code")) {
        if (!s["stop_code"].is_number_integer()) {
            *error = "stream.stop_code must be an integer";
            return false;
        }
        out->stopCode = s["stop_code"].get<int32_t>();
    }
    return true;
}

int32_t Streamer::Start(const StreamSetup& setup, StreamStarted* started) {
    if (running_) return CVM_ERR_DEVICE_BUSY;
    // The negated comparison also turns away a NaN rate.
    if (setup.scansPerRead == 0 || setup.addresses.empty() || !(setup.scanRate > 0.0f)) return CVM_ERR_ILLEGAL_FRAME;
    for (uint16_t address : setup.addresses)
        if (address >= 32 || address % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    setup_ = setup;
    rate_ = setup.scanRate;
    started->warning = 0;
    if (rate_ > scenario_.maxScanRate) {
        rate_ = scenario_.maxScanRate;
        started->warning = CVM_STREAM_STARTED_WITH_WARNING;
    }
    if (rate_ < kMinScanRate) {
        rate_ = kMinScanRate;
        started->warning = CVM_STREAM_STARTED_WITH_WARNING;
    }
    started->scanRate = static_cast<float>(rate_);
    start_ = clock_.Now();
    blocks_ = 0;
    running_ = true;
    return 0;
}

int32_t Streamer::Read(StreamBlock* block) {
    if (!running_) return CVM_ERR_STREAM_NOT_RUNNING;
    // Counted from the start, so a late read does not shift later blocks: at 1000 scans/s and 100
    // scans per read, the third is due at start + 0.3 s.
    double due = start_ + static_cast<double>(blocks_ + 1) * setup_.scansPerRead / rate_;
    double now = clock_.Now();
    if (now < due) {
        // Rounded up, since a truncated wait could end before the block is due.
        clock_.SleepMs(static_cast<uint32_t>(std::ceil((due - now) * 1000.0)));
        now = clock_.Now();
    }
    ++blocks_;
    // In scans, beyond this block: a first read 0.55 s after that start leaves 550 - 100 = 450.
    double ready = std::floor((now - start_) * rate_) - static_cast<double>(blocks_) * setup_.scansPerRead;
    block->deviceBacklog = ready > 0.0 ? static_cast<uint32_t>(ready) : 0u;
    block->values.clear();
    block->values.reserve(static_cast<size_t>(setup_.scansPerRead) * setup_.addresses.size());
    for (uint32_t scan = 0; scan < setup_.scansPerRead; ++scan)
        for (uint16_t address : setup_.addresses) block->values.push_back(sample_(address));
    return 0;
}

int32_t Streamer::Stop() {
    if (!running_) return CVM_ERR_STREAM_NOT_RUNNING;
    // Cleared whatever the stop code, so a new Start is accepted even after a failing answer.
    running_ = false;
    return scenario_.stopCode;
}

}  // namespace sim
