/*
 * Answers questions about one measurement or all of them by turning SQL rows into capability
 * figures, charts, JSON and CSV. The sums kept per day give the moments and extremes, and the
 * span's latest value gives the limits those moments are judged by. A single chart then adds
 * histogram counts grouped by the database, the latest points and control limits drawn from a
 * baseline. The order matters: the sums come first, then the limits, then the bins, since each
 * step reads what the one before left in the capability. A failed query ends the work with false.
 */
#include "testserver/dashboard/measurement_charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "testserver/dashboard/exports.h"

namespace dashboard {

namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A NULL stays apart from zero, so a missing limit is not taken for a limit of 0; text that is no
// number reads as 0.
std::optional<double> Real(const std::optional<std::string>& cell) {
    if (!cell) return std::nullopt;
    return std::strtod(cell->c_str(), nullptr);
}
// NULL reads as 0, which suits counts and sums.
int64_t Integer(const std::optional<std::string>& cell) { return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0; }

// Seventeen significant digits bring a double back exactly, so the database bins by the same edge
// and width that the histogram reports.
std::string Text(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The day sums over the span: name, values, sum, sum of squares, smallest, largest, beyond.
const char* kDaySums =
    "SELECT name, SUM(n), SUM(total), SUM(total_squares), MIN(smallest), MAX(largest), SUM(beyond) "
    "FROM measurement_days WHERE day >= $1 AND day < $2";

// Reads the columns by position, so it must keep to the order of kDaySums. The unit and the limits
// are not in the day sums; Judge fills them afterwards.
void FromSums(const std::vector<std::optional<std::string>>& row, MeasurementCapability* m) {
    m->name = row[0].value_or("");
    m->moments =
        MomentsOfSums(static_cast<size_t>(Integer(row[1])), Real(row[2]).value_or(0.0), Real(row[3]).value_or(0.0));
    m->smallest = Real(row[4]).value_or(0.0);
    m->largest = Real(row[5]).value_or(0.0);
    m->beyond = Integer(row[6]);
}

// The limits and unit of the span's latest value of the measurement, then its capability.
bool Judge(testserver::Store& store, const Span& span, MeasurementCapability* m, std::string* error) {
    // Needs the name and moments from FromSums.
    Rows rows;
    // Two values at the same second are told apart by the higher run, so the choice of limits is
    // repeatable.
    if (!store.Query("SELECT low, high, unit FROM run_measurements WHERE name = $1 AND at >= $2 AND at < $3 "
                     "AND value IS NOT NULL ORDER BY at DESC, run DESC LIMIT 1",
                     {m->name, std::to_string(span.from), std::to_string(span.to)}, &rows, error))
        return false;
    // With no row the limits stay unset, and the capability is worked out without them.
    if (!rows.empty()) {
        m->low = Real(rows[0][0]);
        m->high = Real(rows[0][1]);
        m->unit = rows[0][2].value_or("");
    }
    m->capability = ProcessCapability(m->moments, m->low, m->high);
    return true;
}

// Values of the measurement in [from, to) in time order: at most `limit` of the first, or of the
// last when `latest`. Columns: at, value, unit, station, run.
bool Values(testserver::Store& store, const std::string& name, int64_t from, int64_t to, size_t limit, bool latest,
            Rows* rows, std::string* error) {
    // A limit keeps the rows read first, so the latest values have to be read backwards. Of 2500
    // values with a limit of 2000, descending order yields numbers 2500 down to 501, and the
    // reversal below hands them on as 501 to 2500.
    const char* order = latest ? "DESC" : "ASC";
    const std::string sql = std::string("SELECT m.at, m.value, r.unit, r.station, r.id FROM run_measurements m ") +
                            "JOIN runs r ON r.id = m.run WHERE m.name = $1 AND m.at >= $2 AND m.at < $3 " +
                            "AND m.value IS NOT NULL ORDER BY m.at " + order + ", m.run " + order + " LIMIT $4";
    if (!store.Query(sql, {name, std::to_string(from), std::to_string(to), std::to_string(limit)}, rows, error))
        return false;
    if (latest) std::reverse(rows->begin(), rows->end());
    return true;
}

// The database does the counting, so no value is fetched however many the span holds. The
// capability in out must already carry the extremes and limits, as the bins are laid out from
// them.
bool Histogram(testserver::Store& store, const std::string& name, const Span& span, MeasurementChart* out,
               std::string* error) {
    const MeasurementCapability& c = out->capability;
    out->bins = BinsFor(c.smallest, c.largest, c.low, c.high, kHistogramBins);
    // Bins without values get no row from GROUP BY, so all start at zero.
    out->histogram.assign(static_cast<size_t>(out->bins.bins), 0);
    // Every value lies at or above the first bin's edge, so truncation is the floor; PostgreSQL
    // rounds a cast, so it is told to floor.
    const std::string offset = "(value - CAST($4 AS DOUBLE PRECISION)) / CAST($5 AS DOUBLE PRECISION)";
    const std::string bin = store.SqlDialect() == testserver::Dialect::Sqlite
                                ? "CAST(" + offset + " AS INTEGER)"
                                : "CAST(floor(" + offset + ") AS INTEGER)";
    Rows rows;
    if (!store.Query(
            "SELECT " + bin + " AS bin, COUNT(*) FROM run_measurements WHERE name = $1 AND at >= $2 " +
                "AND at < $3 AND value IS NOT NULL GROUP BY 1",
            {name, std::to_string(span.from), std::to_string(span.to), Text(out->bins.first), Text(out->bins.width)},
            &rows, error))
        return false;
    for (const auto& row : rows) {
        // A value on the upper edge of the last bin divides to the bin count itself: with 24 bins
        // it gives 24, which is counted in bin 23. The clamp also keeps rounding at either end
        // from indexing outside the vector.
        const int64_t at = std::clamp<int64_t>(Integer(row[0]), 0, out->bins.bins - 1);
        out->histogram[static_cast<size_t>(at)] += Integer(row[1]);
    }
    return true;
}

// Takes a row in the column order of Values; the run's id goes into the point's report field.
ChartPoint PointOf(const std::vector<std::optional<std::string>>& row) {
    ChartPoint p;
    p.at = Integer(row[0]);
    p.value = Real(row[1]).value_or(0.0);
    p.serial = static_cast<uint64_t>(Integer(row[2]));
    p.station = row[3].value_or("");
    p.report = Integer(row[4]);
    return p;
}

json Optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json IntervalJson(const std::optional<Interval>& i) {
    return i ? json{{"lower", i->lower}, {"upper", i->upper}} : json(nullptr);
}

// A number for a spreadsheet: twelve digits, as the instruments give no more.
std::string CsvNumber(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.12g", v);
    return text;
}
// A missing value leaves its cell empty, not 0.
std::string Cell(const std::optional<double>& v) { return v ? CsvNumber(*v) : ""; }

}  // namespace

// One query fetches the sums of every measurement, then Judge asks one more for each of them.
bool MeasurementOverview(testserver::Store& store, const Span& span, std::vector<MeasurementCapability>* out,
                         std::string* error) {
    out->clear();
    Rows rows;
    if (!store.Query(std::string(kDaySums) + " GROUP BY name", {std::to_string(span.from), std::to_string(span.to)},
                     &rows, error))
        return false;
    for (const auto& row : rows) {
        MeasurementCapability m;
        FromSums(row, &m);
        if (!Judge(store, span, &m, error)) return false;
        out->push_back(std::move(m));
    }
    // Only a Cpk that exists is compared by value: 0.8 comes before 1.5, and both before a
    // measurement without one. Equal Cpks, and those without, fall back to the name.
    std::sort(out->begin(), out->end(), [](const MeasurementCapability& a, const MeasurementCapability& b) {
        const std::optional<double>&x = a.capability.cpk, &y = b.capability.cpk;
        if (x.has_value() != y.has_value()) return x.has_value();
        if (x && *x != *y) return *x < *y;
        return a.name < b.name;
    });
    return true;
}

bool MeasurementChartOf(testserver::Store& store, const std::string& name, const Span& span, const Baseline& baseline,
                        MeasurementChart* out, bool* found, std::string* error) {
    *out = MeasurementChart{};
    Rows rows;
    if (!store.Query(std::string(kDaySums) + " AND name = $3 GROUP BY name",
                     {std::to_string(span.from), std::to_string(span.to), name}, &rows, error))
        return false;
    *found = !rows.empty() && Integer(rows[0][1]) > 0;
    // No values is an answer, not a failure, so the caller must look at *found as well as the
    // result.
    if (!*found) return true;
    MeasurementCapability& c = out->capability;
    FromSums(rows[0], &c);
    if (!Judge(store, span, &c, error) || !Histogram(store, name, span, out, error)) return false;

    Chart& chart = out->chart;
    chart.name = name;
    // An infinite side lets any finite value pass where the measurement has no limit.
    chart.band = CalBand{c.low.value_or(-HUGE_VAL), c.high.value_or(HUGE_VAL)};
    Rows points;
    if (!Values(store, name, span.from, span.to, kMaxChartPoints, true, &points, error)) return false;
    // With 2500 values and 2000 points, first is 500. The count and the points come from separate
    // queries, so the comparison keeps the unsigned subtraction from wrapping should the points be
    // more.
    out->first = c.moments.count > points.size() ? c.moments.count - points.size() : 0;
    // The baseline: the first values of the span, or those of its own days (within the span or not).
    const bool days = baseline.from || baseline.to;
    Rows base;
    // The baseline is read on its own because the chart may hold only the latest points, while the
    // baseline's values may be earlier or outside the span.
    if (!Values(store, name, days ? baseline.from.value_or(span.from) : span.from,
                days ? baseline.to.value_or(span.to) : span.to, days ? kMaxBaselineValues : baseline.firstUnits, false,
                &base, error))
        return false;
    std::vector<double> baseValues;
    for (const auto& row : base) baseValues.push_back(Real(row[1]).value_or(0.0));
    for (size_t i = 0; i < points.size(); ++i) {
        ChartPoint p = PointOf(points[i]);
        // An open side needs no test, as the points already lie in the span. Without days the
        // number in the span decides: with first at 500 and 30 baseline units no point shown is
        // marked, though the limits still rest on those 30 values.
        p.inBaseline = days ? (!baseline.from || p.at >= *baseline.from) && (!baseline.to || p.at < *baseline.to)
                            : out->first + i < baseline.firstUnits;
        chart.points.push_back(std::move(p));
    }
    // The control limits rest on the baseline's values alone, so later points do not move them.
    ApplyLimits(&chart, IndividualsLimits(baseValues));
    return true;
}

json CapabilityJson(const MeasurementCapability& m) {
    const Capability& c = m.capability;
    return {{"name", m.name},           {"unit", m.unit},
            {"low", Optional(m.low)},   {"high", Optional(m.high)},
            {"count", m.moments.count}, {"mean", m.moments.mean},
            {"sd", m.moments.sd},       {"smallest", m.smallest},
            {"largest", m.largest},     {"beyond", m.beyond},
            {"cp", Optional(c.cp)},     {"cpInterval", IntervalJson(c.cpInterval)},
            {"cpk", Optional(c.cpk)},   {"cpkInterval", IntervalJson(c.cpkInterval)},
            {"oneSided", c.oneSided}};
}

// The band is written from the optional limits, since the chart's own may be infinite and JSON has
// no number for that; an open side becomes null.
json MeasurementChartJson(const MeasurementChart& m) {
    json j = ChartJson(m.chart);
    j["band"] = {{"low", Optional(m.capability.low)}, {"high", Optional(m.capability.high)}};
    j["capability"] = CapabilityJson(m.capability);
    j["first"] = m.first;
    j["histogram"] = {{"first", m.bins.first}, {"width", m.bins.width}, {"counts", m.histogram}};
    return j;
}

// The limits and capability are repeated on each line, so a line can be read alone. The column
// order must match the header text.
std::string MeasurementCsv(const MeasurementChart& m) {
    const Chart& c = m.chart;
    const Capability& k = m.capability.capability;
    std::string out =
        "measurement,number,run,serial,time,station,value,unit,baseline,centre,lower_limit,upper_limit,low,high,"
        "in_limits,rules,cp,cpk,cpk_lower_95,cpk_upper_95\n";
    // Without valid control limits the three cells stay empty, so that no number stands in for
    // them.
    const auto limit = [&](double v) { return c.limits.valid ? CsvNumber(v) : std::string(); };
    for (size_t i = 0; i < c.points.size(); ++i) {
        const ChartPoint& p = c.points[i];
        // The number counts from 1 within the whole span: when first is 500, the first line is
        // 501.
        out += CsvField(c.name) + "," + std::to_string(m.first + i + 1) + "," + std::to_string(p.report) + "," +
               std::to_string(p.serial) + "," + std::to_string(p.at) + "," + CsvField(p.station) + "," +
               CsvNumber(p.value) + "," + CsvField(m.capability.unit) + "," + (p.inBaseline ? "yes" : "no") + "," +
               limit(c.limits.centre) + "," + limit(c.limits.lower) + "," + limit(c.limits.upper) + "," +
               Cell(m.capability.low) + "," + Cell(m.capability.high) + "," + (p.inTolerance ? "yes" : "no") + "," +
               CsvField(FlagNames(p.flags)) + "," + Cell(k.cp) + "," + Cell(k.cpk) + "," +
               (k.cpkInterval ? CsvNumber(k.cpkInterval->lower) : "") + "," +
               (k.cpkInterval ? CsvNumber(k.cpkInterval->upper) : "") + "\n";
    }
    return out;
}

}  // namespace dashboard
