// Process capability of one measurement against its limits: Cp and Cpk with their confidence
// intervals, and the histogram drawn beside its chart. Plain functions on a measurement's
// moments; no storage, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dashboard {

// The moments of a measurement's values: their count, mean and sample standard deviation
// (divisor n - 1).
struct Moments {
    size_t count = 0;
    double mean = 0.0;
    double sd = 0.0;
};

// From the count, the sum and the sum of squares of the values (as a database adds them up).
Moments MomentsOfSums(size_t count, double sum, double sumOfSquares);

struct Interval {
    double lower = 0.0;
    double upper = 0.0;
};

// Cp = (high - low) / 6s, with both limits; Cpk = min(high - mean, mean - low) / 3s, one-sided
// (the side of the one limit) when a limit is missing. Each with its two-sided interval at the
// confidence asked: Cp's exact for a normal process from the chi-square distribution of
// (n - 1)s²/σ², Cpk's the normal approximation of Bissell (its variance 1/9n + Cpk²/2(n - 1)).
// Nothing is given of fewer than two values, of values that never vary, or without a limit.
struct Capability {
    std::optional<double> cp;
    std::optional<Interval> cpInterval;
    std::optional<double> cpk;
    std::optional<Interval> cpkInterval;
    bool oneSided = false;  // Cpk of one limit
};

Capability ProcessCapability(const Moments& moments, std::optional<double> low, std::optional<double> high,
                             double confidence = 0.95);

// The quantile of the standard normal distribution: P(Z <= z) = p, 0 < p < 1.
double NormalQuantile(double p);

// The quantile of the chi-square distribution of `freedom` degrees: P(X <= x) = p, 0 < p < 1.
double ChiSquareQuantile(double p, double freedom);

// Bins of equal width over [first, first + bins * width): a histogram of values with its limits
// inside its range.
struct HistogramBins {
    double first = 0.0;
    double width = 0.0;
    int bins = 0;
};

// `bins` bins spanning the values (min, max) and the limits, with a margin of half a bin at each
// end so that a limit on the edge is drawn inside. One bin of width 1 around a single value.
HistogramBins BinsFor(double min, double max, std::optional<double> low, std::optional<double> high, int bins);

// The bin a value falls in, clamped to the range.
int BinOf(const HistogramBins& bins, double value);

}  // namespace dashboard
