// Individuals control charts: limits from a baseline and the run rules that flag a process
// leaving its usual behaviour. Plain functions on values in time order; no storage, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dashboard {

// E[moving range of two] / sigma for a normal process: sigma is estimated as the mean moving
// range over this, which a slow drift inside the baseline inflates far less than the sample
// standard deviation.
constexpr double kD2 = 1.128;

struct ControlLimits {
    bool valid = false;  // a baseline of at least two values
    size_t baselineCount = 0;
    double centre = 0.0;  // the baseline's mean
    double sigma = 0.0;   // mean moving range / kD2
    double upper = 0.0;   // centre + 3 sigma
    double lower = 0.0;   // centre - 3 sigma
};

ControlLimits IndividualsLimits(std::span<const double> baseline);

// The run rules, as bits of a point's flags.
enum RunRule : uint32_t {
    kBeyondThreeSigma = 1u << 0,          // the point lies beyond a control limit
    kNineOneSide = 1u << 1,               // it ends nine or more points in a row on one side of the centre
    kSixTrending = 1u << 2,               // it ends six or more points in a row, each above (below) the one before
    kTwoOfThreeBeyondTwoSigma = 1u << 3,  // it and one of the two before lie beyond 2 sigma, same side
};
constexpr uint32_t kAllRunRules = kBeyondThreeSigma | kNineOneSide | kSixTrending | kTwoOfThreeBeyondTwoSigma;

// For each value, the rules it completes (0 for none). Beyond means strictly beyond; a point on
// the centre line is on neither side and a repeated value neither rises nor falls, so either
// breaks a run. Without valid limits nothing is flagged.
std::vector<uint32_t> RunRuleFlags(std::span<const double> values, const ControlLimits& limits);

// The step between the values as they arrive: the smallest difference between two distinct
// values (0 when all are equal). A report that writes nine decimals gives small constants only a
// few steps across their spread.
double Resolution(std::span<const double> values);

// Whether values in steps of `resolution` can show the process at all: a step wider than sigma
// leaves most moving ranges at 0 or one step, the limits come out too narrow and the run rules
// fire on rounding. Charts of such values are drawn without limits' signals.
bool ResolutionAdequate(double resolution, const ControlLimits& limits);

// A short name of one rule for pages and exports ("beyond 3 sigma", ...).
const char* RunRuleName(RunRule rule);

}  // namespace dashboard
