/*
 * Works out what one fixture did on a local day: the list of runs and the yields drawn from them.
 * ReadDay narrows the files by the date in their names, turns each record into a DayRun, keeps
 * those that started within the day and hands them to Summarise. Summarise first gathers the
 * attempts per step and unit, then rolls these up per step and per unit, and DayJson writes the
 * outcome for the pages. Runs that are not counted still stay in the list.
 */
#include "host/records/today.h"

#include <algorithm>
#include <map>

#include "host/records/record_unit.h"
#include "host/records/records_folder.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

std::string RecordStatus(const nlohmann::json& record) {
    // A stated status wins. Without one the "passed" flag decides, and a record with neither
    // counts as failed.
    if (record.contains("status") && record["status"].is_string()) return record["status"].get<std::string>();
    return std::string(record.value("passed", false) ? run_status::kPassed : run_status::kFailed);
}

uint64_t DayRun::Unit() const { return run_status::RunUnit(serial, scannedSerial); }

DayRun DayRunOf(const nlohmann::json& record, const std::string& name) {
    DayRun run;
    run.startTime = RecordStartTime(record);
    run.serial = record.value("serialNumber", uint64_t{0});
    run.preset = record.value("preset", "");
    run.status = RecordStatus(record);
    run.record = name;
    run.step = RecordStep(record);
    run.scannedSerial = RecordScannedSerial(record);
    auto op = record.find("operator");
    // The type is checked because RunRecord writes null when no operator was given, and value()
    // with a text default would throw on that.
    if (op != record.end() && op->is_string()) run.operatorName = op->get<std::string>();
    return run;
}

DaySummary Summarise(std::vector<DayRun> runs) {
    // The counting below does not depend on this order; it is the order in which the list is
    // shown.
    std::sort(runs.begin(), runs.end(), [](const DayRun& a, const DayRun& b) { return a.startTime > b.startTime; });
    DaySummary day;
    // The attempts of one unit at one step. An entry is created by its first run met, hence
    // attempts starts at 1.
    struct Tries {
        double firstTime = 0;
        bool firstPassed = false;
        bool passed = false;
        int attempts = 1;
    };
    // (step, unit) -> its attempts at that step
    std::map<std::pair<std::string, uint64_t>, Tries> tries;
    for (const DayRun& r : runs) {
        // Checked before the unit, so a run that is no attempt does not add to the unidentified
        // ones either.
        if (!run_status::CountsAsAttempt(r.status)) continue;
        uint64_t unit = r.Unit();
        if (!unit) {
            ++day.unidentified;
            continue;
        }
        ++day.attempts;
        bool passed = r.status == run_status::kPassed;
        auto [it, fresh] = tries.try_emplace({r.step, unit}, Tries{r.startTime, passed, passed});
        if (!fresh) {
            ++it->second.attempts;
            // The first attempt is found by time, not by position, as newer runs come first. A
            // unit that failed at 9:00 and passed at 10:00 enters with firstPassed true; the 9:00
            // run then sets it to false, while passed stays true and attempts becomes 2.
            if (r.startTime < it->second.firstTime) {
                it->second.firstTime = r.startTime;
                it->second.firstPassed = passed;
            }
            it->second.passed = it->second.passed || passed;
        }
    }
    std::map<std::string, StepYield> steps;
    std::map<uint64_t, Tries> units;  // passed: at every step; firstPassed: first time at every step
    for (const auto& [key, t] : tries) {
        StepYield& s = steps[key.first];
        s.step = key.first;
        ++s.units;
        s.attempts += t.attempts;
        // A bool adds 0 or 1, so these sums count units, not runs.
        s.passedUnits += t.passed;
        s.firstPassUnits += t.firstPassed;
        // A unit starts with the flags of its first step in the map, and each further step can
        // just turn them off. A unit that passed one step and failed another counts as passed for
        // the first step but not for the day. The attempts and times copied along are not used
        // here.
        auto [u, fresh] = units.try_emplace(key.second, t);
        if (!fresh) {
            u->second.passed = u->second.passed && t.passed;
            u->second.firstPassed = u->second.firstPassed && t.firstPassed;
        }
    }
    for (std::string_view name : run_status::kSteps) {
        auto it = steps.find(std::string(name));
        if (it == steps.end()) continue;
        day.steps.push_back(it->second);
        // Steps already placed are removed, so the loop after this one adds just the remaining
        // ones.
        steps.erase(it);
    }
    for (auto& [name, s] : steps) day.steps.push_back(s);  // a step this build does not name
    day.units = static_cast<int>(units.size());
    for (const auto& [unit, u] : units) {
        day.passedUnits += u.passed;
        day.firstPassUnits += u.firstPassed;
    }
    day.runs = std::move(runs);
    return day;
}

DaySummary ReadDay(const std::string& dir, std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // Midnight can lie on the other side of a clock change from `now`; -1 lets mktime work out
    // whether summer time applies there.
    local.tm_isdst = -1;
    std::time_t dayStart = std::mktime(&local);
    // mktime carries the overflow, so 32 December becomes 1 January.
    local.tm_mday += 1;
    std::time_t dayEnd = std::mktime(&local);
    // Record names carry their UTC start date: read only those that can belong to the day.
    std::vector<std::string> dates = {platform::UtcTimeText(dayStart, "%Y%m%d"),
                                      platform::UtcTimeText(dayEnd - 1, "%Y%m%d")};
    std::vector<DayRun> runs;
    std::vector<RefusedRecord> refused;
    auto records = ReadRecords(
        dir,
        [&](const std::string& name) {
            // A local day can touch two UTC dates: at UTC+2, 18 December runs from 22:00 on the
            // 17th to 22:00 on the 18th, so names with either date are read. This is a rough
            // sieve, since a serial number holding the same digits passes too; the start time
            // decides below.
            return std::any_of(dates.begin(), dates.end(),
                               [&](const std::string& d) { return name.find(d) != std::string::npos; });
        },
        &refused);
    for (const RecordFile& file : records) {
        DayRun run = DayRunOf(file.record, file.name);
        // The end is exclusive, so a run at midnight belongs to the new day alone. A record
        // without a start reads as 0 and drops out here.
        if (run.startTime < static_cast<double>(dayStart) || run.startTime >= static_cast<double>(dayEnd)) continue;
        runs.push_back(std::move(run));
    }
    DaySummary day = Summarise(std::move(runs));
    // Set after Summarise, which returns a fresh summary. Refused files are picked by the date in
    // their name alone, as their start is not read.
    day.refused = std::move(refused);
    return day;
}

// Unknown units and missing scanned serials go out as null, whereas "serial" stays the number the
// unit reported, 0 included.
nlohmann::json DayJson(const DaySummary& day) {
    nlohmann::json runs = nlohmann::json::array();
    for (const DayRun& r : day.runs) {
        uint64_t unit = r.Unit();
        runs.push_back({{"serial", r.serial},
                        {"unit", unit ? nlohmann::json(unit) : nlohmann::json()},
                        {"scannedSerial", r.scannedSerial ? nlohmann::json(r.scannedSerial) : nlohmann::json()},
                        {"step", r.step},
                        {"operator", r.operatorName},
                        {"preset", r.preset},
                        {"status", r.status},
                        {"time", r.startTime},
                        {"record", r.record},
                        {"attempt", run_status::CountsAsAttempt(r.status)}});
    }
    // The cast avoids integer division: 3 of 4 gives 0.75, not 0. With nothing tried the ratio is
    // null, which a page can tell from a yield of 0.
    auto ratio = [](int part, int whole) { return whole ? nlohmann::json(double(part) / whole) : nlohmann::json(); };
    nlohmann::json steps = nlohmann::json::array();
    for (const StepYield& s : day.steps) {
        steps.push_back({{"step", s.step},
                         {"count", s.attempts},
                         {"units", s.units},
                         {"passedUnits", s.passedUnits},
                         {"firstPassUnits", s.firstPassUnits},
                         {"yield", ratio(s.passedUnits, s.units)},
                         {"firstPassYield", ratio(s.firstPassUnits, s.units)}});
    }
    return {{"runs", runs},
            {"count", day.attempts},
            {"unidentified", day.unidentified},
            {"units", day.units},
            {"passedUnits", day.passedUnits},
            {"firstPassUnits", day.firstPassUnits},
            {"yield", ratio(day.passedUnits, day.units)},
            {"firstPassYield", ratio(day.firstPassUnits, day.units)},
            {"steps", steps},
            {"refused", RefusedJson(day.refused)}};
}

}  // namespace host
