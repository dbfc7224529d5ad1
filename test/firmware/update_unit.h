// The unit the update tests write to, on the in-process bench: an M5 (or an M4) with the versions
// and USB packet size the update reads, and a restart that takes five seconds of bench time.
#pragma once

#include <cstdint>
#include <string>

#include "sim/unit/scenario.h"
#include "test/support/unit_bench.h"

namespace firmware_test {

struct UpdateUnit {
    sim::Model model = sim::Model::M5;
    float firmware = 1.25f;
    float bootloader = 0.95f;
    uint16_t packetSize = 512;
    bool restartComesBack = true;

    // The bench's options for this unit, with the tests' station.toml.
    support::UnitBench::Options Bench() const {
        sim::Scenario scenario = sim::DefaultScenario(model, false);
        scenario.identity.firmware = firmware;
        scenario.identity.bootloader = bootloader;
        scenario.identity.usbPacketSize = packetSize;
        scenario.features["restart"] = {{"seconds", 5}, {"comes_back", restartComesBack}};
        support::UnitBench::Options options;
        options.scenario = scenario;
        return options;
    }
};

// A progress line rewritten in place: "Text1 / n", "\rText2 / n", ... and its line end.
inline std::string Counter(const char* text, int total) {
    std::string out;
    for (int i = 1; i <= total; ++i) {
        out += (i > 1 ? "\r" : "") + std::string(text) + std::to_string(i) + " / " + std::to_string(total);
    }
    return out + "\r\n";
}

}  // namespace firmware_test
