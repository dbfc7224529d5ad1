/*
 * Turns yield summaries, control charts and a unit's allocations and reports, all read beforehand
 * by the caller, into JSON values and CSV text. Nothing here queries the database or keeps state
 * between calls, so the functions can be called in whatever order suits. The two chart forms in
 * JSON share one builder, and the CSV writers assemble each line by hand in the order of their
 * header string. Station, test and item texts pass through CsvField on the way and measured values
 * through Number, so a new column has to be added to header and line alike.
 */
#include "testserver/dashboard/exports.h"

#include <cmath>
#include <cstdio>

#include "testserver/report_print.h"

namespace dashboard {

namespace {

using nlohmann::json;

// Ten significant digits, so 0.1 reads as 0.1 and a third as 0.3333333333. NaN is spelled out
// first because printf's own text for it varies between platforms and may carry a sign.
std::string Number(double v) {
    if (std::isnan(v)) return "nan";
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Tests the flag bits in the order of this list, which fixes the order of the names in the JSON.
// No flags gives an empty array, not null.
json FlagList(uint32_t flags) {
    json list = json::array();
    for (RunRule rule : {kBeyondThreeSigma, kNineOneSide, kSixTrending, kTwoOfThreeBeyondTwoSigma}) {
        if (flags & rule) list.push_back(RunRuleName(rule));
    }
    return list;
}

// Without valid limits only the baseline count goes out, so a reader must check "valid" before
// using the other keys. The two-sigma lines are worked out here: centre 10 and sigma 0.5 give 11
// and 9.
json LimitsJson(const ControlLimits& l) {
    if (!l.valid) return json{{"valid", false}, {"baselineCount", l.baselineCount}};
    return json{{"valid", true},
                {"baselineCount", l.baselineCount},
                {"centre", l.centre},
                {"sigma", l.sigma},
                {"upper", l.upper},
                {"lower", l.lower},
                {"upper2", l.centre + 2 * l.sigma},
                {"lower2", l.centre - 2 * l.sigma}};
}

}  // namespace

std::string CsvField(const std::string& text) {
    std::string t = text;
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@')) {
        // A number stays a number; anything else that looks like a formula gets a leading quote.
        char* end = nullptr;
        // Only a text that parses to its very end counts as a number: "-12.5" stays as it is,
        // while "-5 V" stops at the space and becomes "'-5 V". A lone "-" parses nothing and is
        // prefixed too.
        std::strtod(t.c_str(), &end);
        if (end != t.c_str() + t.size()) t = "'" + t;
    }
    // Comes after the prefix, so that the added quote ends up inside the quoted field. Inner
    // double quotes are doubled below: a"b goes out as "a""b".
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

json YieldJson(const YieldSummary& s) {
    json rows = json::array(), pareto = json::array();
    for (const YieldRow& r : s.rows)
        rows.push_back({{"day", r.day}, {"station", r.station}, {"runs", r.runs}, {"passed", r.passed}});
    // The total is needed before the first row can be given its share. Counts of 6, 3 and 1 make
    // 10 and give cumulative percentages of 60, 90 and 100; the rows are taken in the order they
    // come.
    int total = 0;
    for (const ParetoRow& p : s.pareto) total += p.count;
    int cumulative = 0;
    for (const ParetoRow& p : s.pareto) {
        cumulative += p.count;
        pareto.push_back({{"test", p.test}, {"count", p.count}, {"cumulativePercent", 100.0 * cumulative / total}});
    }
    return {{"runs", s.runs},
            {"passed", s.passed},
            {"unreadableItems", s.unreadableItems},
            {"rows", rows},
            {"pareto", pareto}};
}

std::string YieldCsv(const YieldSummary& s) {
    std::string out = "day,station,runs,passed,failed,yield_percent\n";
    for (const YieldRow& r : s.rows) {
        out += r.day + "," + CsvField(r.station) + "," + std::to_string(r.runs) + "," + std::to_string(r.passed) + "," +
               std::to_string(r.runs - r.passed) + "," + Number(100.0 * r.passed / r.runs) + "\n";
    }
    return out;
}

std::string ParetoCsv(const YieldSummary& s) {
    std::string out = "test,failures\n";
    for (const ParetoRow& p : s.pareto) out += CsvField(p.test) + "," + std::to_string(p.count) + "\n";
    return out;
}

// Some keys are there only when they mean something: "nominal" needs a table row, "band" a
// tolerance band, "last" at least one point, and the two "first" entries a point that qualifies.
// Readers must allow for their absence.
json ChartSummaryJson(const Chart& c) {
    json j{{"name", c.name},
           {"row", c.row},
           {"count", c.points.size()},
           {"skipped", c.skipped},
           {"flagged", c.flagged},
           {"outOfTolerance", c.outOfTolerance},
           {"limits", LimitsJson(c.limits)},
           {"resolution", c.resolution},
           {"coarse", c.coarse}};
    if (c.row >= 0) j["nominal"] = c.nominal;
    if (c.band) j["band"] = {{"low", c.band->low}, {"high", c.band->high}};
    // Stops at the first flagged point. Its index counts within c.points, so it also finds the
    // point in the "points" array of ChartJson.
    for (size_t i = 0; i < c.points.size(); ++i) {
        if (!c.points[i].flags) continue;
        j["firstFlag"] = {{"index", i},
                          {"serial", std::to_string(c.points[i].serial)},
                          {"at", c.points[i].at},
                          {"rules", FlagList(c.points[i].flags)}};
        break;
    }
    for (size_t i = 0; i < c.points.size(); ++i) {
        if (c.points[i].inTolerance) continue;
        j["firstOutOfTolerance"] = {{"index", i}, {"serial", std::to_string(c.points[i].serial)}};
        break;
    }
    if (!c.points.empty()) j["last"] = c.points.back().value;
    return j;
}

// Builds on the summary, so a key added there appears here as well.
json ChartJson(const Chart& c) {
    json j = ChartSummaryJson(c);
    json points = json::array();
    for (const ChartPoint& p : c.points) {
        points.push_back({{"report", p.report},
                          {"serial", std::to_string(p.serial)},
                          {"at", p.at},
                          {"station", p.station},
                          {"value", p.value},
                          {"baseline", p.inBaseline},
                          {"inTolerance", p.inTolerance},
                          {"rules", FlagList(p.flags)}});
    }
    j["points"] = points;
    return j;
}

std::string ChartsCsv(const std::vector<Chart>& charts) {
    std::string out =
        "constant,report,serial,time,station,value,baseline,centre,lower_limit,upper_limit,"
        "tolerance_low,tolerance_high,in_tolerance,rules\n";
    for (const Chart& c : charts) {
        // Limits and band are the same for every point of a chart, so their cells are made once.
        // The empty forms keep the column count: two commas stand for three blank cells, and one
        // comma for two.
        std::string limits = c.limits.valid
                                 ? Number(c.limits.centre) + "," + Number(c.limits.lower) + "," + Number(c.limits.upper)
                                 : ",,";
        std::string band = c.band ? Number(c.band->low) + "," + Number(c.band->high) : ",";
        for (const ChartPoint& p : c.points) {
            out += CsvField(c.name) + "," + std::to_string(p.report) + "," + std::to_string(p.serial) + "," +
                   testserver::UtcText(p.at) + "," + CsvField(p.station) + "," + Number(p.value) + "," +
                   (p.inBaseline ? "1" : "0") + "," + limits + "," + band + "," + (p.inTolerance ? "1" : "0") + "," +
                   CsvField(FlagNames(p.flags)) + "\n";
        }
    }
    return out;
}

// Each item always carries its text; the other keys depend on whether it has a value and on the
// report's kind.
json UnitJson(uint64_t serial, const std::vector<testserver::Allocation>& allocations,
              const std::vector<testserver::Report>& reports) {
    json given = json::array(), list = json::array();
    for (const testserver::Allocation& a : allocations) {
        char value[24];
        // Twenty-four characters hold the longest result of either format: 20 decimal digits, or
        // 0x with 16 hex digits, and the terminator. MACs are padded to 12 hex digits.
        std::snprintf(value, sizeof value, a.kind == testserver::AllocationKind::Mac ? "0x%012llX" : "%llu",
                      static_cast<unsigned long long>(a.value));
        given.push_back({{"kind", testserver::KindName(a.kind)},
                         {"value", value},
                         {"station", a.station},
                         {"peer", a.peer},
                         {"at", a.at}});
    }
    for (const testserver::Report& r : reports) {
        json items = json::array();
        for (const testserver::ReportItem& item : r.items) {
            json i{{"text", item.text}};
            if (item.hasValue) {
                i["name"] = item.name;
                i["value"] = item.value;  // a NaN goes out as null
                // Only calibration reports are looked up in the constants' table, so an item of
                // the same name in another report gets no band. A NaN gets none either, as
                // comparing it would only yield a false "inTolerance". Both ends of the band count
                // as inside.
                int32_t row = r.kind == "cal" ? CalRowOf(item.name.c_str()) : -1;
                if (row >= 0 && !std::isnan(item.value)) {
                    CalBand band = CalToleranceBand(row);
                    i["nominal"] = CalTable[row].nominal;
                    i["band"] = {{"low", band.low}, {"high", band.high}};
                    i["inTolerance"] = item.value >= band.low && item.value <= band.high;
                }
            }
            TestItem t;
            if (r.kind != "cal" && ParseTestItem(item.text, &t)) {
                i["test"] = t.test;
                i["status"] = t.status;
                i["result"] = t.text;
            }
            items.push_back(i);
        }
        list.push_back(
            {{"id", r.id}, {"kind", r.kind}, {"station", r.station}, {"peer", r.peer}, {"at", r.at}, {"items", items}});
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(serial));
    return {{"serial", std::to_string(serial)}, {"hex", hex}, {"allocations", given}, {"reports", list}};
}

std::string UnitCsv(uint64_t serial, const std::vector<testserver::Report>& reports) {
    std::string out = "serial,report,kind,time,station,position,item,name,value\n";
    for (const testserver::Report& r : reports) {
        // The position counts from 0 within its report. An item without a value still writes the
        // comma between name and value, which keeps all nine columns; a report without items adds
        // no line.
        for (size_t k = 0; k < r.items.size(); ++k) {
            const testserver::ReportItem& item = r.items[k];
            out += std::to_string(serial) + "," + std::to_string(r.id) + "," + r.kind + "," +
                   testserver::UtcText(r.at) + "," + CsvField(r.station) + "," + std::to_string(k) + "," +
                   CsvField(item.text) + "," + (item.hasValue ? CsvField(item.name) + "," + Number(item.value) : ",") +
                   "\n";
        }
    }
    return out;
}

}  // namespace dashboard
