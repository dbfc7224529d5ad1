#include "testserver/dashboard/control_chart.h"

#include <algorithm>
#include <cmath>

namespace dashboard {

namespace {
int Side(double value, double centre) { return value > centre ? 1 : value < centre ? -1 : 0; }
}  // namespace

ControlLimits IndividualsLimits(std::span<const double> baseline) {
    ControlLimits limits;
    limits.baselineCount = baseline.size();
    if (baseline.size() < 2) return limits;
    // The mean as the first value plus the mean deviation from it: a constant that never varies
    // (the temperature constants) gets its own value as the centre, not one rounded off it.
    const double first = baseline[0];
    double deviations = 0.0, ranges = 0.0;
    for (size_t i = 0; i < baseline.size(); ++i) {
        deviations += baseline[i] - first;
        if (i > 0) ranges += std::fabs(baseline[i] - baseline[i - 1]);
    }
    limits.valid = true;
    limits.centre = first + deviations / static_cast<double>(baseline.size());
    limits.sigma = ranges / static_cast<double>(baseline.size() - 1) / kD2;
    limits.upper = limits.centre + 3.0 * limits.sigma;
    limits.lower = limits.centre - 3.0 * limits.sigma;
    return limits;
}

std::vector<uint32_t> RunRuleFlags(std::span<const double> values, const ControlLimits& limits) {
    std::vector<uint32_t> flags(values.size(), 0);
    if (!limits.valid) return flags;
    const double c = limits.centre;
    const double twoSigma = 2.0 * limits.sigma;
    auto beyondTwo = [&](size_t i) {
        double d = values[i] - c;
        return d > twoSigma ? 1 : d < -twoSigma ? -1 : 0;
    };
    int side = 0, sideRun = 0;    // points in a row on one side
    int trend = 0, trendRun = 0;  // steps in a row in one direction
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (v > limits.upper || v < limits.lower) flags[i] |= kBeyondThreeSigma;

        int s = Side(v, c);
        sideRun = (s != 0 && s == side) ? sideRun + 1 : (s != 0 ? 1 : 0);
        side = s;
        if (sideRun >= 9) flags[i] |= kNineOneSide;

        if (i > 0) {
            int t = Side(v, values[i - 1]);
            trendRun = (t != 0 && t == trend) ? trendRun + 1 : (t != 0 ? 1 : 0);
            trend = t;
            if (trendRun >= 5) flags[i] |= kSixTrending;  // five steps join six points
        }

        int b = beyondTwo(i);
        if (b != 0 && ((i >= 1 && beyondTwo(i - 1) == b) || (i >= 2 && beyondTwo(i - 2) == b)))
            flags[i] |= kTwoOfThreeBeyondTwoSigma;
    }
    return flags;
}

double Resolution(std::span<const double> values) {
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    double step = 0.0;
    for (size_t i = 1; i < sorted.size(); ++i) {
        double d = sorted[i] - sorted[i - 1];
        // Differences far below the values' own size are the decimal text's rounding, not steps.
        if (d <= 1e-9 * std::fabs(sorted[i])) continue;
        if (step == 0.0 || d < step) step = d;
    }
    return step;
}

bool ResolutionAdequate(double resolution, const ControlLimits& limits) {
    if (!limits.valid) return true;
    if (limits.sigma == 0.0) return true;  // a constant that never varies: any change is a signal
    return resolution <= limits.sigma;
}

const char* RunRuleName(RunRule rule) {
    switch (rule) {
        case kBeyondThreeSigma: return "beyond 3 sigma";
        case kNineOneSide: return "9 on one side";
        case kSixTrending: return "6 rising or falling";
        case kTwoOfThreeBeyondTwoSigma: return "2 of 3 beyond 2 sigma";
    }
    return "?";
}

}  // namespace dashboard
