/*
 * Turns calibration reports into finished control charts, one per constant. CalibrationCharts
 * walks the reports in time order and deals their items out by name, so that each chart's points
 * are in time order too. Finish then picks a chart's baseline among those points and hands the
 * limits drawn from it to ApplyLimits, which judges every point, inside the baseline or not.
 */
#include "testserver/dashboard/calibration_charts.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace dashboard {

namespace {

void Finish(Chart* chart, const Baseline& baseline) {
    std::vector<double> base;
    for (size_t i = 0; i < chart->points.size(); ++i) {
        ChartPoint& p = chart->points[i];
        // A range with either end given takes the place of firstUnits, and its end is exclusive.
        // Without one, firstUnits = 25 takes the points 0 to 24.
        p.inBaseline = baseline.from || baseline.to
                           ? (!baseline.from || p.at >= *baseline.from) && (!baseline.to || p.at < *baseline.to)
                           : i < baseline.firstUnits;
        if (p.inBaseline) base.push_back(p.value);
    }
    ApplyLimits(chart, IndividualsLimits(base));
}

}  // namespace

std::vector<Chart> CalibrationCharts(const std::vector<testserver::Report>& reports, const Baseline& baseline) {
    std::vector<const testserver::Report*> cal;
    for (const testserver::Report& r : reports) {
        if (r.kind == "cal") cal.push_back(&r);
    }
    // Time order; reports of one second keep their arrival order.
    std::stable_sort(cal.begin(), cal.end(), [](auto* a, auto* b) { return a->at < b->at; });

    std::vector<Chart> charts;
    // Holds positions in charts, not pointers: a push_back for a new name may move the charts.
    std::map<std::string, size_t> byName;
    for (int32_t row = 0; row < kCalConstantCount; ++row) {
        Chart c;
        c.name = CalTable[row].name;
        c.row = row;
        c.nominal = CalTable[row].nominal;
        c.band = CalToleranceBand(row);
        byName[c.name] = charts.size();
        charts.push_back(std::move(c));
    }
    for (const testserver::Report* r : cal) {
        for (const testserver::ReportItem& item : r->items) {
            if (!item.hasValue) continue;
            auto found = byName.find(item.name);
            if (found == byName.end()) {
                Chart c;
                c.name = item.name;
                // The index is taken before the push_back, while size() is still the new chart's
                // position.
                found = byName.emplace(item.name, charts.size()).first;
                charts.push_back(std::move(c));
            }
            Chart& chart = charts[found->second];
            // Counted but given no point: a NaN would spoil the sums behind the limits and the
            // sorting in Resolution.
            if (std::isnan(item.value)) {
                ++chart.skipped;
                continue;
            }
            ChartPoint p;
            p.report = r->id;
            p.serial = r->serial;
            p.at = r->at;
            p.station = r->station;
            p.value = item.value;
            chart.points.push_back(std::move(p));
        }
    }
    std::vector<Chart> out;
    for (Chart& c : charts) {
        if (c.points.empty() && c.skipped == 0) continue;  // never reported
        Finish(&c, baseline);
        out.push_back(std::move(c));
    }
    return out;
}

void ApplyLimits(Chart* chart, const ControlLimits& limits) {
    std::vector<double> values;
    for (const ChartPoint& p : chart->points) values.push_back(p.value);
    chart->limits = limits;
    chart->resolution = Resolution(values);
    chart->coarse = !ResolutionAdequate(chart->resolution, chart->limits);
    // Needs the limits and the resolution set above. Steps of 0.001 against a sigma of 0.0005 make
    // the chart coarse, and its flags are all 0.
    std::vector<uint32_t> flags =
        chart->coarse ? std::vector<uint32_t>(values.size(), 0) : RunRuleFlags(values, chart->limits);
    // Counted from 0 each time, so that limits can be applied again to the same chart.
    chart->flagged = chart->outOfTolerance = 0;
    for (size_t i = 0; i < chart->points.size(); ++i) {
        ChartPoint& p = chart->points[i];
        p.flags = flags[i];
        if (p.flags) ++chart->flagged;
        // A value on either edge is inside. Without a band the point keeps its inTolerance.
        if (chart->band) p.inTolerance = p.value >= chart->band->low && p.value <= chart->band->high;
        if (!p.inTolerance) ++chart->outOfTolerance;
    }
}

std::string FlagNames(uint32_t flags) {
    std::string text;
    // Flags of 5 (bits 1 and 4) give "beyond 3 sigma, 6 rising or falling".
    for (RunRule rule : {kBeyondThreeSigma, kNineOneSide, kSixTrending, kTwoOfThreeBeyondTwoSigma}) {
        if (!(flags & rule)) continue;
        if (!text.empty()) text += ", ";
        text += RunRuleName(rule);
    }
    return text;
}

}  // namespace dashboard
