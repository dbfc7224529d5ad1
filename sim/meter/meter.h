// The bench multimeter as the station sees it over RS-232: an HP 34401A that takes SCPI lines,
// measures DC volts from a value source on the bench clock and answers with its readings.
// No I/O here; bench_meter.h and pty.h put it behind a port.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Volts at the meter's input at a bench time (seconds on the bench clock). The jig model wires
// its output here; it is called on the thread that serves the meter.
using VoltageSource = std::function<double(double benchSeconds)>;

// A source that holds one value, or steps through a script of (from time, volts) pairs.
VoltageSource FixedVoltage(double volts);
struct VoltageStep {
    double from;  // bench seconds
    double volts;
};
// Before the first step the first step's value holds. Steps must be in time order.
VoltageSource ScriptedVoltage(std::vector<VoltageStep> steps);
// "t=v,t=v,...": false with a message on malformed text.
bool ParseVoltageScript(std::string_view text, std::vector<VoltageStep>* steps, std::string* error);

struct MeterFaults {
    bool silent = false;           // takes everything, answers nothing
    int shortIdentityReplies = 0;  // the first this many *IDN? replies are 9 characters; -1 all
    double slowFactor = 1.0;       // readings take this many times their integration time
    int garbageField = -1;         // this reading (0-based) of every measurement is garbled
    // Readings counted from 1 over the meter's life, every measurement's in turn:
    std::vector<int> garbledReadings;  // these come garbled
    std::vector<int> lateReadings;     // the measurement holding one answers lateSeconds late
    double lateSeconds = 25.0;         // past the station's 20-second limit
};

struct MeterOptions {
    std::string identity = "HP-INSTRUMENTS,34401A,0,11-5-2";
    std::string calString = "CAL 2026-11-02 STATION BENCH 1";  // at most 40 characters
    double lineFrequency = 60.0;                               // Hz
    MeterFaults faults;
};

// The text a garbled reading carries instead of its number.
constexpr std::string_view kGarbledReading = "+7.9~#GARBLE#~?";

class MeterModel {
public:
    explicit MeterModel(MeterOptions options = {}, VoltageSource source = FixedVoltage(0.0));

    void SetSource(VoltageSource source);
    void SetFaults(const MeterFaults& faults);

    // Bytes from the station, arriving at bench time now.
    void Receive(std::string_view bytes, double now);
    // Runs what is due by now and hands out the bytes the meter has sent by then.
    std::string TakeOutput(double now);
    // Bench time at which the meter next sends or takes up work; infinity when idle.
    double NextDue() const;

    // The meter's state, for tests and the emulator's log.
    bool Remote() const { return remote_; }
    double Range() const { return range_; }
    double Resolution() const { return resolution_; }
    double Nplc() const { return nplc_; }
    bool AutoZero() const { return autoZero_; }
    int DetectorBandwidth() const { return detectorBandwidth_; }
    int TriggerCount() const { return triggerCount_; }
    // Seconds one reading takes at the present set-up.
    double ReadingSeconds() const;
    const std::vector<std::string>& Commands() const { return commands_; }
    const std::deque<std::string>& Errors() const { return errors_; }

private:
    struct Command {
        std::string text;
        double arrival;
    };
    struct Output {
        double due;
        std::string bytes;
    };

    void Run(double now);
    void Execute(const std::string& command, double at);
    // The common commands (*IDN?, *RST, *CLS): true when header is one of them.
    bool CommonCommand(const std::string& header, double at);
    // CONFigure:VOLTage:DC [range[,resolution]]; false when the data is out of range.
    bool ConfigureVoltage(std::string_view params);
    // [SENSe:]VOLTage:DC:NPLCycles n, one of the integration times the meter has.
    bool SetNplc(std::string_view params);
    void Reset();
    void Error(std::string text);
    void Reply(std::string text, double at);
    void StartReading(double at);
    std::string FormatReading(double volts) const;

    MeterOptions options_;
    VoltageSource source_;
    std::string line_;
    bool overrun_ = false;
    std::deque<Command> queue_;
    std::deque<Output> output_;
    double busyUntil_ = -std::numeric_limits<double>::infinity();

    bool remote_ = false;
    double range_ = 10.0;
    double resolution_ = 1e-5;
    double nplc_ = 10.0;
    bool autoZero_ = true;
    int detectorBandwidth_ = 20;
    bool autoImpedance_ = false;
    int triggerCount_ = 1;
    int readingsTaken_ = 0;
    int identityReplies_ = 0;
    std::vector<std::string> commands_;
    std::deque<std::string> errors_;
};

}  // namespace sim
