// What the meter link's tests share: a station settings file naming the meter port, a virtual
// clock, a captured console, and a scripted port that stands in for the meter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "src/calibration/meter.h"
#include "test/support/scoped_settings.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"

namespace metertest {

// The other end of the scripted port: what the station wrote, what the "meter" answers.
struct ScriptedLine {
    std::vector<std::string> written;
    std::string inbox;                                       // received, not yet read by the station
    std::map<std::string, std::deque<std::string>> replies;  // per command, one per time sent
    int32_t timeoutsError = 0;
    int32_t lineError = 0;
    bool gone = false;  // unplugged: every operation fails
    int opened = 0;
    int closed = 0;

    int Count(const std::string& command) const {
        int n = 0;
        for (const auto& w : written) n += w == command;
        return n;
    }
};

class ScriptedPort : public platform::SerialPort {
public:
    explicit ScriptedPort(std::shared_ptr<ScriptedLine> line) : line_(std::move(line)) { ++line_->opened; }
    ~ScriptedPort() override { ++line_->closed; }
    int32_t SetNonBlockingReads() override { return line_->timeoutsError; }
    int32_t SetMeterLine() override { return line_->lineError; }
    int32_t Write(const void* data, size_t size, size_t* written) override {
        *written = 0;
        if (line_->gone) return EIO;
        std::string text(static_cast<const char*>(data), size);
        line_->written.push_back(text);
        auto it = line_->replies.find(text);
        if (it != line_->replies.end() && !it->second.empty()) {
            line_->inbox += it->second.front();
            if (it->second.size() > 1) it->second.pop_front();  // the last reply repeats
        }
        *written = size;
        return 0;
    }
    int32_t Read(void* data, size_t size, size_t* received) override {
        *received = 0;
        if (line_->gone) return EIO;
        size_t n = std::min(size, line_->inbox.size());
        std::memcpy(data, line_->inbox.data(), n);
        line_->inbox.erase(0, n);
        *received = n;
        return 0;
    }
    int32_t Waiting(size_t* count) override {
        *count = 0;
        if (line_->gone) return EIO;
        *count = line_->inbox.size();
        return 0;
    }

private:
    std::shared_ptr<ScriptedLine> line_;
};

// Connected, on a range, with a sample count: where every measurement starts.
inline void Ready(Meter* meter, int32_t rangeCode, int32_t samples) {
    ASSERT_EQ(meter->Connect(), 0);
    meter->Config(rangeCode);
    meter->SetNumSamples(samples);
}

// Polls as the calibration does, the clock moving on stepMs between polls; the bench seconds
// it took.
inline double PollUntilDone(Meter* meter, double* readings, uint32_t stepMs) {
    const double start = platform::NowSeconds();
    int32_t done = 0;
    while (done == 0) {
        meter->Poll(readings, &done);
        if (done == 0) platform::SleepMs(stepMs);
    }
    return platform::NowSeconds() - start;
}

inline double Measure(Meter* meter, double* readings, uint32_t stepMs) {
    const double start = platform::NowSeconds();
    meter->Trigger();
    PollUntilDone(meter, readings, stepMs);
    return platform::NowSeconds() - start;
}

// Settings in a folder of the test's own, the virtual clock and the captured console.
class MeterEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        platform::InstallClock(&clock);
        platform::InstallConsole(&console);
    }
    void TearDown() override {
        platform::InstallSerialOpener({});
        platform::InstallConsole(nullptr);
        platform::InstallClock(nullptr);
    }
    void WriteSettings(const std::string& text) { settings.Write(text); }
    std::string PortPath() const { return folder.Path("meter-port"); }

    platform::VirtualClock clock;
    platform::CapturedConsole console;
    support::TempFolder folder{"meter-test"};
    support::ScopedSettings settings{folder, support::StationToml::Empty().MeterPort(folder.Path("meter-port"))};
};

}  // namespace metertest
