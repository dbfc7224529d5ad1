/*
 * Turns a folder of run records and journals into a filtered, sorted list of entries, and renders
 * that list as text, as yield lines or as JSON. FindResults checks the query and the folder, notes
 * which journals a running station still holds, then has ReadEntry load each file before it
 * filters and sorts. The three renderers work from those entries. A refused entry carries its path
 * and the reason but a null record, so each renderer tests for a refusal before it touches the
 * record.
 */
#include "host/records/find_results.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "host/common/durable_file.h"
#include "host/common/utf8_text.h"
#include "host/records/journal.h"
#include "host/records/record_unit.h"
#include "host/records/results.h"
#include "host/records/today.h"
#include "host/run/measurements.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

// Ten characters and exactly three fields are required. The trailing %c catches a leftover
// character: "2026-1-18x" has ten characters but makes sscanf return 4, not 3.
double LocalMidnight(const std::string& date) {
    std::tm tm{};
    char rest = 0;
    if (date.size() != 10 ||
        std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &rest) != 3)
        return -1;
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31) return -1;
    // struct tm counts years from 1900 and months from 0, so 2026-12-18 becomes year 126, month
    // 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // -1 lets mktime work out whether summer time applies on that date; a fixed 0 would put
    // midnight an hour off on summer-time dates.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

namespace {

// Gives nullopt for what is no run of its own: another extension, JSON that is no object, a record
// without tests, or a journal that is empty or already recorded. A file refused for its schema is
// still returned, so that the listing can say why it is not read.
std::optional<ResultEntry> ReadEntry(const std::filesystem::path& path, const std::set<std::string>& held) {
    ResultEntry entry;
    entry.path = path.string();
    if (path.extension() == ".json") {
        std::ifstream in(path);
        entry.record = nlohmann::json::parse(in, nullptr, false);
        if (entry.record.is_discarded() || !entry.record.is_object()) return std::nullopt;
        // The refusal is settled before the tests are looked for: a refused record is listed
        // whatever its layout, while an accepted one must have tests because ResultText indexes
        // them.
        entry.refused = SchemaRefusal(entry.record);
        if (entry.refused.empty() && !entry.record.contains("tests")) return std::nullopt;
    } else if (path.extension() == kJournalSuffix) {
        JournalContent journal = ReadJournal(entry.path);
        entry.refused = SchemaRefusal(journal.header);
        entry.running = held.count(entry.path) > 0;
        if (entry.refused.empty()) {
            // A journal that holds no run is none; one whose record is there already (the station
            // died before removing it) is that record's run, shown once.
            if (journal.header.is_null() && !entry.running) return std::nullopt;
            // The same RunRecord builds the final record in journal.cpp, so an unfinished run has
            // the layout of a finished one.
            nlohmann::ordered_json record = RunRecord(journal);
            if (!entry.running && !FindRecordOfRun(record, path.parent_path().string()).empty()) return std::nullopt;
            entry.record = std::move(record);
        }
    } else {
        return std::nullopt;
    }
    if (!entry.refused.empty()) {
        entry.record = nullptr;
        return entry;
    }
    entry.start = ParseIsoTime(entry.record.value("startTime", ""));
    return entry;
}
}  // namespace

std::optional<std::vector<ResultEntry>> FindResults(const ResultsQuery& query, std::string* error) {
    // Stays -1 when no date is given, which turns the date filter below off.
    double since = -1;
    if (!query.since.empty()) {
        since = LocalMidnight(query.since);
        if (since < 0) {
            *error = "--since wants a date as YYYY-MM-DD, not \"" + query.since + "\"";
            return std::nullopt;
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(query.dir, ec)) {
        bool there = std::filesystem::exists(query.dir, ec);
        *error = "no records folder " + Quoted(query.dir) + (there ? ": it is not a folder" : ": it does not exist") +
                 "; give the folder the runs wrote with --results DIR (a run writes ./results unless "
                 "given --results)";
        return std::nullopt;
    }
    // Held journals are found by exclusion: those OrphanedJournals, which probes the locks, did
    // not return. The set must be complete before the first ReadEntry, which uses it to tell a
    // running run from one whose station died.
    std::set<std::string> held;
    {
        std::vector<std::string> orphans = OrphanedJournals(query.dir);
        for (const auto& e : std::filesystem::directory_iterator(query.dir, ec))
            if (e.path().extension() == kJournalSuffix &&
                std::find(orphans.begin(), orphans.end(), e.path().string()) == orphans.end())
                held.insert(e.path().string());
    }
    std::vector<ResultEntry> entries;
    for (const auto& e : std::filesystem::directory_iterator(query.dir, ec)) {
        auto entry = ReadEntry(e.path(), held);
        if (!entry) continue;
        // Refused entries pass by both filters, since neither a serial nor a start time was read
        // from them.
        if (!entry->refused.empty()) {
            entries.push_back(std::move(*entry));
            continue;
        }
        // A run is dropped only when both its own serialNumber and the unit it counts as differ
        // from the serial asked for.
        if (query.serial && entry->record.value("serialNumber", uint64_t{0}) != *query.serial &&
            RecordUnit(entry->record) != *query.serial)
            continue;
        if (since >= 0 && entry->start < since) continue;
        entries.push_back(std::move(*entry));
    }
    // A folder that cannot be opened gives a loop of no rounds and leaves the cause in ec; without
    // this test it would pass for an empty folder.
    if (ec) {
        *error = "cannot read the records folder " + Quoted(query.dir) + ": " + ec.message();
        return std::nullopt;
    }
    // Refused entries go last. They all keep start 0, so among themselves the path decides, in
    // descending order, as it does between runs that started at the same time.
    std::sort(entries.begin(), entries.end(), [](const ResultEntry& a, const ResultEntry& b) {
        if (a.refused.empty() != b.refused.empty()) return a.refused.empty();
        return a.start != b.start ? a.start > b.start : a.path > b.path;
    });
    return entries;
}

std::string ResultText(const ResultEntry& entry, bool withMeasurements) {
    if (!entry.refused.empty()) return Quoted(entry.path) + ": " + entry.refused + "\n";
    const nlohmann::json& r = entry.record;
    int passed = 0, ran = 0;
    // Each comparison adds 0 or 1. With 12 tests listed, 10 run and 9 of them passed, the line
    // reads "9 of 12 passed, 10 ran".
    for (const auto& t : r["tests"]) {
        std::string status = t.value("status", "");
        passed += status == run_status::kTestPassed;
        ran += run_status::TestRan(status);
    }
    uint64_t unit = RecordUnit(r);
    std::string about = RecordStep(r);
    if (r.contains("operator") && r["operator"].is_string())
        about += ", by " + VisibleText(r["operator"].get<std::string>());
    char line[640];
    std::snprintf(line, sizeof line, "%s  unit %-10s suite %d  %-13s %2d of %2zu passed, %2d ran  %s  (%s)\n",
                  platform::LocalTimeText(static_cast<std::time_t>(entry.start), "%Y-%m-%d %H:%M:%S").c_str(),
                  unit ? std::to_string(unit).c_str() : "unknown", r.value("suite", 0),
                  entry.running ? "running" : VisibleText(r.value("status", "")).c_str(), passed, r["tests"].size(),
                  ran, Quoted(entry.path).c_str(), about.c_str());
    std::string text = line;
    if (r.contains("reason") && r["reason"].is_string())
        text += "  " + VisibleText(r["reason"].get<std::string>()) + "\n";
    text += FailedTestsRecap(r);
    if (!withMeasurements) return text;
    for (const auto& t : r["tests"]) {
        std::string lines = MeasurementLines(t);
        if (!lines.empty()) text += "    " + VisibleText(t.value("name", "")) + "\n" + lines;
    }
    return text;
}

std::string YieldText(const std::vector<ResultEntry>& entries) {
    std::vector<DayRun> runs;
    // A running journal has no final status yet and a refused entry has no record, so neither may
    // count towards a yield.
    for (const ResultEntry& e : entries)
        if (e.refused.empty() && !e.running) runs.push_back(DayRunOf(e.record, e.path));
    DaySummary summary = Summarise(std::move(runs));
    // 100.0 comes first to keep the division in floating point: 7 of 8 gives "87.5 %". The widest
    // result, "100.0 %", just fills the %7s columns.
    auto percent = [](int part, int whole) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f %%", 100.0 * part / whole);
        return std::string(text);
    };
    std::string text;
    for (const StepYield& s : summary.steps) {
        char line[256];
        std::snprintf(line, sizeof line, "%-14s %3d units, %3d attempts  first-pass yield %7s  yield %7s\n",
                      s.step.c_str(), s.units, s.attempts, percent(s.firstPassUnits, s.units).c_str(),
                      percent(s.passedUnits, s.units).c_str());
        text += line;
    }
    // With no identified unit the line is left out, which also keeps percent from dividing by
    // zero.
    if (summary.units > 0) {
        char line[256];
        std::snprintf(line, sizeof line, "%-14s %3d units  first-pass yield %7s  yield %7s (every step passed)\n",
                      "per unit", summary.units, percent(summary.firstPassUnits, summary.units).c_str(),
                      percent(summary.passedUnits, summary.units).c_str());
        text += line;
    }
    if (summary.unidentified > 0)
        text += std::to_string(summary.unidentified) + " attempt" + (summary.unidentified == 1 ? "" : "s") +
                " on no known unit (no serial reported or scanned): not counted\n";
    return text;
}

nlohmann::ordered_json ResultsJson(const std::vector<ResultEntry>& entries) {
    nlohmann::ordered_json runs = nlohmann::ordered_json::array(), refused = nlohmann::ordered_json::array();
    uint64_t serial = 0;
    std::string mac;
    for (const ResultEntry& e : entries) {
        if (!e.refused.empty()) {
            refused.push_back({{"path", e.path}, {"reason", e.refused}});
            continue;
        }
        // The round trip through text turns the sorted json into an ordered one, so that "path"
        // and "running", when new, come after the record's own fields.
        nlohmann::ordered_json run = nlohmann::ordered_json::parse(e.record.dump());
        run["path"] = e.path;
        if (e.running) run["running"] = true;
        runs.push_back(std::move(run));
        serial = std::max(serial, e.record.value("serialNumber", uint64_t{0}));
        // Every MAC is written alike (six upper-case hex pairs with dots): the text orders them.
        const auto found = e.record.find("mac");
        // Plain text comparison is enough: ...21.0A ranks above ...21.05 because 'A' sorts after
        // the digits.
        if (found != e.record.end() && found->is_string()) mac = std::max(mac, found->get<std::string>());
    }
    nlohmann::ordered_json highest;
    // 0 means that no run reported a serial and is written as null, as is an empty MAC.
    highest["serial"] = serial ? nlohmann::ordered_json(serial) : nlohmann::ordered_json(nullptr);
    highest["mac"] = mac.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mac);
    return {{"runs", std::move(runs)}, {"highest", std::move(highest)}, {"refused", std::move(refused)}};
}

}  // namespace host
