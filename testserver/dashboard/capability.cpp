/*
 * Computes capability indices with their intervals, and lays out histogram bins. MomentsOfSums
 * reduces a database's sums to the moments that ProcessCapability takes. The intervals need
 * quantiles, which are found by bisecting a distribution function: erfc for the normal, LowerGamma
 * for the chi-square. BinOf relies on the positive width that BinsFor sets.
 */
#include "testserver/dashboard/capability.h"

#include <algorithm>
#include <cmath>

namespace dashboard {

namespace {

// The regularized lower incomplete gamma function P(a, x): its series below a + 1, its continued
// fraction (Lentz) above, each to double precision.
double LowerGamma(double a, double x) {
    if (x <= 0.0) return 0.0;
    // The factor x^a e^-x / Gamma(a) is kept as a logarithm, since its parts overflow a double for
    // large a.
    const double logPrefix = a * std::log(x) - x - std::lgamma(a);
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 1000 && std::fabs(term) > std::fabs(sum) * 1e-16; ++n) {
            term *= x / (a + n);
            sum += term;
        }
        return sum * std::exp(logPrefix);
    }
    // Takes the place of a denominator that comes out near 0, so that the recurrence can go on
    // dividing.
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-16) break;
    }
    // The fraction gives the upper tail, so the lower part is its complement.
    return 1.0 - std::exp(logPrefix) * h;
}

}  // namespace

Moments MomentsOfSums(size_t count, double sum, double sumOfSquares) {
    Moments m;
    m.count = count;
    if (count == 0) return m;
    const double n = static_cast<double>(count);
    m.mean = sum / n;
    // For 1, 2 and 3 this is sqrt((14 - 6 * 2) / 2) = 1. With equal values rounding can leave the
    // difference just below 0, and the max keeps sqrt from returning NaN.
    if (count > 1) m.sd = std::sqrt(std::max(0.0, (sumOfSquares - sum * m.mean) / (n - 1.0)));
    return m;
}

double NormalQuantile(double p) {
    // Bisection of the distribution function (erfc), to the precision of a double.
    double lo = -40.0, hi = 40.0;
    // The cap of 200 ends the search far out in the tails, where neighbouring doubles lie more
    // than 1e-15 apart.
    for (int i = 0; i < 200 && hi - lo > 1e-15; ++i) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

double ChiSquareQuantile(double p, double freedom) {
    double lo = 0.0, hi = std::max(1.0, freedom);
    while (LowerGamma(freedom / 2.0, hi / 2.0) < p) hi *= 2.0;
    // The tolerance is relative to hi because the quantile grows with the degrees of freedom.
    for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (LowerGamma(freedom / 2.0, mid / 2.0) < p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

Capability ProcessCapability(const Moments& m, std::optional<double> low, std::optional<double> high,
                             double confidence) {
    Capability c;
    // Written as !(sd > 0) so that a NaN is refused as well.
    if (m.count < 2 || !(m.sd > 0.0) || (!low && !high)) return c;
    const double n = static_cast<double>(m.count);
    const double alpha = 1.0 - confidence;
    const double z = NormalQuantile(1.0 - alpha / 2.0);
    if (low && high) {
        const double cp = (*high - *low) / (6.0 * m.sd);
        c.cp = cp;
        c.cpInterval = Interval{cp * std::sqrt(ChiSquareQuantile(alpha / 2.0, n - 1.0) / (n - 1.0)),
                                cp * std::sqrt(ChiSquareQuantile(1.0 - alpha / 2.0, n - 1.0) / (n - 1.0))};
    }
    c.oneSided = !(low && high);
    // Infinity lets a missing limit drop out of the minimum. With mean 10, sd 1 and limits 4 and
    // 13, Cp is 1.5 and Cpk is min(1, 2) = 1; a mean outside its limits makes Cpk negative.
    double cpk = INFINITY;
    if (high) cpk = std::min(cpk, (*high - m.mean) / (3.0 * m.sd));
    if (low) cpk = std::min(cpk, (m.mean - *low) / (3.0 * m.sd));
    c.cpk = cpk;
    const double half = z * std::sqrt(1.0 / (9.0 * n) + cpk * cpk / (2.0 * (n - 1.0)));
    c.cpkInterval = Interval{cpk - half, cpk + half};
    return c;
}

HistogramBins BinsFor(double min, double max, std::optional<double> low, std::optional<double> high, int bins) {
    for (std::optional<double> limit : {low, high}) {
        if (!limit) continue;
        min = std::min(min, *limit);
        max = std::max(max, *limit);
    }
    HistogramBins out;
    out.bins = std::max(1, bins);
    if (!(max > min)) {
        out.bins = 1;
        out.width = 1.0;
        out.first = min - 0.5;
        return out;
    }
    // n bins of width w over [min - w/2, max + w/2]: (n - 1) w = max - min.
    out.width = out.bins > 1 ? (max - min) / (out.bins - 1) : (max - min) * 2.0;
    // Values from 0 to 10 in 11 bins give width 1 and first -0.5, so the bins end at 10.5.
    out.first = min - out.width / 2.0;
    return out;
}

int BinOf(const HistogramBins& bins, double value) {
    const double at = std::floor((value - bins.first) / bins.width);
    if (!(at >= 0.0)) return 0;
    // Clamped before the cast, because converting a double beyond int's range is undefined.
    return static_cast<int>(std::min(at, static_cast<double>(bins.bins - 1)));
}

}  // namespace dashboard
