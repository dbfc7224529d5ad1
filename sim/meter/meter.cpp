/*
 * Models a bench voltmeter that speaks SCPI over a serial line, driven wholly by the times its
 * callers pass in. Receive cuts bytes into commands and queues them, Run executes each one when
 * the meter is free for it, and replies wait in output_ with a due time until TakeOutput collects
 * them. A reading samples the voltage source and keeps the meter busy until its reply is due,
 * which holds back the commands behind it. Faults in the options change or delay replies, or make
 * the meter ignore its input.
 */
#include "sim/meter/meter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

namespace {

constexpr size_t kMaxLine = 512;   // the meter's input buffer
constexpr size_t kMaxErrors = 20;  // its error queue
constexpr size_t kMaxCommandLog = 10000;
constexpr int kMaxTriggerCount = 512;  // its reading memory
constexpr double kOverload = 9.9e37;   // what it sends for an overload
constexpr double kOverrange = 1.2;     // readings up to 120 % of the range
const double kRanges[] = {0.1, 1.0, 10.0, 100.0, 1000.0};

// A garbled reading has the length of a real one: FormatReading's "%+.8E" gives 15 characters with
// a two-digit exponent, as in +5.00002000E+00.
static_assert(kGarbledReading.size() == 15);

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A keyword matches its short form or its long form, in any case, and nothing in between.
struct Keyword {
    const char* shortForm;
    const char* longForm;
};

// The token must already be upper case, as Execute makes it; VOLT and VOLTAGE match, VOLTA does
// not.
bool Matches(const std::string& token, const Keyword& keyword) {
    return token == keyword.shortForm || token == keyword.longForm;
}

bool MatchPath(const std::vector<std::string>& tokens, std::initializer_list<Keyword> path) {
    if (tokens.size() != path.size()) return false;
    size_t i = 0;
    for (const Keyword& k : path) {
        if (!Matches(tokens[i++], k)) return false;
    }
    return true;
}

constexpr Keyword kConf{"CONF", "CONFIGURE"}, kVolt{"VOLT", "VOLTAGE"}, kDc{"DC", "DC"}, kNplc{"NPLC", "NPLCYCLES"},
    kDet{"DET", "DETECTOR"}, kBand{"BAND", "BANDWIDTH"}, kZero{"ZERO", "ZERO"}, kAuto{"AUTO", "AUTO"},
    kInp{"INP", "INPUT"}, kImp{"IMP", "IMPEDANCE"}, kTrig{"TRIG", "TRIGGER"}, kCoun{"COUN", "COUNT"},
    kSyst{"SYST", "SYSTEM"}, kRem{"REM", "REMOTE"}, kLoc{"LOC", "LOCAL"}, kErr{"ERR", "ERROR"},
    kCal{"CAL", "CALIBRATION"}, kStr{"STR", "STRING"}, kRead{"READ", "READ"}, kSens{"SENS", "SENSE"};

bool ParseNumber(std::string_view text, double* value) {
    std::string s(Trim(text));
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "10V" stops strtod early, and "nan" or an overflowing
    // "1e999" fails isfinite. On failure *value is left as it was.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// ON/OFF/1/0; ONCE counts as "off afterwards" for automatic zero.
bool ParseSwitch(std::string_view text, bool* on) {
    std::string s = Upper(Trim(text));
    if (s == "ON" || s == "1") {
        *on = true;
        return true;
    }
    if (s == "OFF" || s == "0" || s == "ONCE") {
        *on = false;
        return true;
    }
    return false;
}

// Keeps empty parts, so n separators give n + 1 parts: "1,,2" gives "1", "" and "2", and empty
// text gives one empty part. The parts are views into text and last only as long as it does.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

VoltageSource FixedVoltage(double volts) {
    return [volts](double) { return volts; };
}

// Needs steps sorted by time, because the search stops at the first later step. With 0=1,5=2 it
// gives 1 V at t=3 and 2 V from t=5 on. Before the first step its voltage already applies, and
// with no steps the result is 0 V.
VoltageSource ScriptedVoltage(std::vector<VoltageStep> steps) {
    return [steps = std::move(steps)](double t) {
        if (steps.empty()) return 0.0;
        double volts = steps.front().volts;
        for (const VoltageStep& s : steps) {
            if (s.from > t) break;
            volts = s.volts;
        }
        return volts;
    };
}

bool ParseVoltageScript(std::string_view text, std::vector<VoltageStep>* steps, std::string* error) {
    steps->clear();
    for (std::string_view item : SplitOn(text, ',')) {
        size_t eq = item.find('=');
        VoltageStep step{};
        if (eq == std::string_view::npos || !ParseNumber(item.substr(0, eq), &step.from) ||
            !ParseNumber(item.substr(eq + 1), &step.volts)) {
            *error = "voltage script: expected time=volts, got \"" + std::string(item) + "\"";
            return false;
        }
        if (!steps->empty() && step.from < steps->back().from) {
            *error = "voltage script: times must not go back";
            return false;
        }
        steps->push_back(step);
    }
    return true;
}

MeterModel::MeterModel(MeterOptions options, VoltageSource source)
    : options_(std::move(options)), source_(source ? std::move(source) : FixedVoltage(0.0)) {
    if (options_.calString.size() > 40) options_.calString.resize(40);
    // Written as !(x > 0) so that NaN is replaced as well; ReadingSeconds divides by this value.
    if (!(options_.lineFrequency > 0.0)) options_.lineFrequency = 60.0;
}

void MeterModel::SetSource(VoltageSource source) { source_ = source ? std::move(source) : FixedVoltage(0.0); }

void MeterModel::SetFaults(const MeterFaults& faults) { options_.faults = faults; }

void MeterModel::Receive(std::string_view bytes, double now) {
    if (options_.faults.silent) return;
    for (char c : bytes) {
        if (c == '\n') {
            if (!overrun_) {
                std::string_view line = line_;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                for (std::string_view part : SplitOn(line, ';')) {
                    std::string_view command = Trim(part);
                    if (!command.empty()) queue_.push_back({std::string(command), now});
                }
            }
            line_.clear();
            overrun_ = false;
            continue;
        }
        if (overrun_) continue;
        // After 512 characters without a newline the line is dropped, one error is queued and the
        // rest is ignored up to the next newline, so the tail of a long line is not run as a
        // command.
        if (line_.size() >= kMaxLine) {
            overrun_ = true;
            line_.clear();
            Error("-363,\"Input buffer overrun\"");
            continue;
        }
        line_ += c;
    }
    Run(now);
}

std::string MeterModel::TakeOutput(double now) {
    // Running first lets a command whose turn has come since the last call put its reply into
    // output_. The loop then stops at the first reply not yet due, which keeps replies in order.
    Run(now);
    std::string out;
    while (!output_.empty() && output_.front().due <= now) {
        out += output_.front().bytes;
        output_.pop_front();
    }
    return out;
}

double MeterModel::NextDue() const {
    // Infinity means nothing is pending. Otherwise the result is the earlier of the first reply's
    // due time and the moment the first queued command can start.
    double next = std::numeric_limits<double>::infinity();
    if (!output_.empty()) next = output_.front().due;
    if (!queue_.empty()) next = std::min(next, std::max(busyUntil_, queue_.front().arrival));
    return next;
}

double MeterModel::ReadingSeconds() const {
    // At 10 power-line cycles and 60 Hz this is 10 / 60 = 0.167 s, doubled to 0.333 s by the zero
    // measurement; a negative slowFactor counts as 0.
    double seconds = nplc_ / options_.lineFrequency;
    if (autoZero_) seconds *= 2.0;  // a zero measurement after every reading
    return seconds * std::max(options_.faults.slowFactor, 0.0);
}

void MeterModel::Run(double now) {
    // Commands wait while a measurement is running, as the meter's parser does.
    while (!queue_.empty()) {
        // A command runs at its own moment, not at the time of the poll: sent at 0.1 s while the
        // meter is busy until 0.333 s, it executes with at = 0.333 even if Run is next called at 2
        // s. Reply times therefore do not depend on how often the caller polls.
        double at = std::max(busyUntil_, queue_.front().arrival);
        if (at > now) break;
        Command command = std::move(queue_.front());
        queue_.pop_front();
        Execute(command.text, at);
    }
}

void MeterModel::Error(std::string text) {
    if (errors_.size() >= kMaxErrors) {
        // A full queue keeps its 19 oldest errors; the 20th slot becomes the overflow note and the
        // new error is lost.
        errors_.back() = "-350,\"Queue overflow\"";
        return;
    }
    errors_.push_back(std::move(text));
}

void MeterModel::Reply(std::string text, double at) { output_.push_back({at, std::move(text) + "\r\n"}); }

// Returns only the measurement settings to their defaults; queued errors, the remote flag and the
// reading count stay. 1e-5 is 1 ppm of the 10 V range, which goes with 10 cycles in
// ConfigureVoltage.
void MeterModel::Reset() {
    range_ = 10.0;
    resolution_ = 1e-5;
    nplc_ = 10.0;
    autoZero_ = true;
    detectorBandwidth_ = 20;
    autoImpedance_ = false;
    triggerCount_ = 1;
}

bool MeterModel::CommonCommand(const std::string& header, double at) {
    if (header == "*IDN?") {
        std::string identity = options_.identity;
        int cut = options_.faults.shortIdentityReplies;
        // A negative count cuts every identity reply; a count of 2 cuts the first two.
        if (cut < 0 || identityReplies_ < cut) {
            identity.resize(std::min<size_t>(identity.size(), 9));
            output_.push_back({at, identity});  // cut off before its line end
        } else {
            Reply(identity, at);
        }
        ++identityReplies_;
        return true;
    }
    if (header == "*RST") {
        Reset();
        return true;
    }
    if (header == "*CLS") {
        errors_.clear();
        return true;
    }
    return false;
}

bool MeterModel::ConfigureVoltage(std::string_view params) {
    // SplitOn would turn empty parameters into one empty argument, which ParseNumber rejects, so
    // they get an empty list here and the defaults apply.
    std::vector<std::string_view> args = params.empty() ? std::vector<std::string_view>{} : SplitOn(params, ',');
    double range = 10.0;
    if (!args.empty() && Upper(Trim(args[0])) != "DEF" && !ParseNumber(args[0], &range)) return false;
    range = std::fabs(range);
    // Picks the smallest range that holds the request, so 5 gives 10 V. The factor forgives
    // rounding: 10.000001 still gives 10 V and not 100 V. Clearly above 1000 there is no range and
    // the command fails.
    const double* chosen =
        std::find_if(std::begin(kRanges), std::end(kRanges), [&](double r) { return r >= range * 0.999999; });
    if (chosen == std::end(kRanges)) return false;
    double resolution = *chosen * 1e-6;
    if (args.size() > 1 && Upper(Trim(args[1])) != "DEF" && !ParseNumber(args[1], &resolution)) return false;
    if (!(resolution > 0.0)) return false;
    // Nothing is stored before this point, so a rejected command leaves the old configuration
    // whole.
    range_ = *chosen;
    resolution_ = std::max(resolution, range_ * 1e-8);
    // The resolution picks the integration time, as on the meter's front panel.
    double ppm = resolution_ / range_ * 1e6;
    // The small excess in the limits absorbs rounding. On the 10 V range, 1e-5 V is 1 ppm and
    // gives 10 cycles, and 1e-3 V is 100 ppm and gives 0.02.
    nplc_ = ppm <= 0.30001 ? 100.0 : ppm <= 1.00001 ? 10.0 : ppm <= 3.00001 ? 1.0 : ppm <= 30.0001 ? 0.2 : 0.02;
    triggerCount_ = 1;  // a configuration starts from one reading per trigger
    return true;
}

bool MeterModel::SetNplc(std::string_view params) {
    double n = 0.0;
    if (!ParseNumber(params, &n)) return false;
    for (double allowed : {0.02, 0.2, 1.0, 10.0, 100.0}) {
        if (std::fabs(n - allowed) < allowed * 1e-6) {
            // The listed value is stored, not the parsed one; 0.5 matches none and fails.
            // resolution_ does not change, so readings keep their rounding step.
            nplc_ = allowed;
            return true;
        }
    }
    return false;
}

void MeterModel::Execute(const std::string& command, double at) {
    if (commands_.size() < kMaxCommandLog) commands_.push_back(command);
    size_t space = command.find_first_of(" \t");
    std::string header = Upper(command.substr(0, space));
    std::string_view params =
        space == std::string::npos ? std::string_view() : Trim(std::string_view(command).substr(space));
    if (!header.empty() && header.front() == ':') header.erase(0, 1);

    if (CommonCommand(header, at)) return;

    bool query = !header.empty() && header.back() == '?';
    if (query) header.pop_back();
    std::vector<std::string> tokens;
    for (std::string_view t : SplitOn(header, ':')) tokens.emplace_back(t);
    // SENS is an optional first word: SENS:VOLT:DC:NPLC and VOLT:DC:NPLC both reach the branch
    // below with three tokens.
    if (!tokens.empty() && Matches(tokens.front(), kSens)) tokens.erase(tokens.begin());

    auto wrongData = [&] { Error("-222,\"Data out of range\""); };
    if (!query && MatchPath(tokens, {kConf, kVolt, kDc})) {
        if (!ConfigureVoltage(params)) wrongData();
        return;
    }
    if (!query && MatchPath(tokens, {kVolt, kDc, kNplc})) {
        if (!SetNplc(params)) wrongData();
        return;
    }
    if (!query && MatchPath(tokens, {kDet, kBand})) {
        double band = 0.0;
        if (!ParseNumber(params, &band)) return wrongData();
        detectorBandwidth_ = band < 20.0 ? 3 : band < 200.0 ? 20 : 200;
        return;
    }
    if (!query && MatchPath(tokens, {kZero, kAuto})) {
        if (!ParseSwitch(params, &autoZero_)) return wrongData();
        return;
    }
    if (!query && MatchPath(tokens, {kInp, kImp, kAuto})) {
        if (!ParseSwitch(params, &autoImpedance_)) return wrongData();
        return;
    }
    if (MatchPath(tokens, {kTrig, kCoun})) {
        if (query) return Reply(std::to_string(triggerCount_), at);
        double count = 0.0;
        // ParseNumber has ruled out NaN and infinity, and this check leaves whole numbers from 1
        // to 512, so the cast below is exact.
        if (!ParseNumber(params, &count) || count < 1.0 || count > kMaxTriggerCount || count != std::floor(count)) {
            return wrongData();
        }
        triggerCount_ = static_cast<int>(count);
        return;
    }
    if (!query && MatchPath(tokens, {kSyst, kRem})) {
        remote_ = true;
        return;
    }
    if (!query && MatchPath(tokens, {kSyst, kLoc})) {
        remote_ = false;
        return;
    }
    if (query && MatchPath(tokens, {kSyst, kErr})) {
        if (errors_.empty()) return Reply("+0,\"No error\"", at);
        Reply(errors_.front(), at);
        errors_.pop_front();
        return;
    }
    if (query && MatchPath(tokens, {kCal, kStr})) return Reply("\"" + options_.calString + "\"", at);
    if (query && MatchPath(tokens, {kRead})) return StartReading(at);
    Error("-113,\"Undefined header\"");
}

void MeterModel::StartReading(double at) {
    const MeterFaults& faults = options_.faults;
    auto listed = [](const std::vector<int>& list, int number) {
        return std::find(list.begin(), list.end(), number) != list.end();
    };
    const double each = ReadingSeconds();
    std::string text;
    bool late = false;
    for (int i = 0; i < triggerCount_; ++i) {
        // Counts from 1 across all READ? commands, and *RST does not restart it. The fault lists
        // use these numbers, while garbageField is a position from 0 inside one reply.
        const int number = ++readingsTaken_;
        late = late || listed(faults.lateReadings, number);
        if (i > 0) text += ',';
        if (i == faults.garbageField || listed(faults.garbledReadings, number)) {
            text += kGarbledReading;
            continue;
        }
        // Samples the source in the middle of each reading's time slot: three readings of 0.333 s
        // from at = 0 sample at 0.167, 0.5 and 0.833 s.
        text += FormatReading(source_(at + (i + 0.5) * each));
    }
    text += "\r\n";
    // All readings go out as one line when the last is done, at 1.0 s in that example. However
    // many of them are listed as late, lateSeconds is added once.
    busyUntil_ = at + triggerCount_ * each + (late ? faults.lateSeconds : 0.0);
    output_.push_back({busyUntil_, std::move(text)});
}

std::string MeterModel::FormatReading(double volts) const {
    double shown;
    if (!std::isfinite(volts) || std::fabs(volts) > range_ * kOverrange) {
        // NaN and infinities also show as an overload, with the sign taken from the sign bit. On
        // the 10 V range 11.9 V is still shown, and 12.1 V gives +9.90000000E+37.
        shown = std::signbit(volts) ? -kOverload : kOverload;
    } else {
        shown = std::round(volts / resolution_) * resolution_;
        if (shown == 0.0) shown = 0.0;  // no "-0"
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%+.8E", shown);
    return buffer;
}

}  // namespace sim
