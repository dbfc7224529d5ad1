#include "host/records/today.h"

#include <algorithm>
#include <map>

#include "host/records/records_folder.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

std::string RecordStatus(const nlohmann::json& record) {
    if (record.contains("status") && record["status"].is_string()) return record["status"].get<std::string>();
    return std::string(record.value("passed", false) ? run_status::kPassed : run_status::kFailed);
}

DaySummary Summarise(std::vector<DayRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const DayRun& a, const DayRun& b) { return a.startTime > b.startTime; });
    DaySummary day;
    struct Unit {
        double firstTime = 0;
        bool firstPassed = false;
        bool passed = false;
    };
    std::map<std::string, Unit> units;
    int anonymous = 0;
    for (const DayRun& r : runs) {
        if (!run_status::CountsAsAttempt(r.status)) continue;
        ++day.attempts;
        bool passed = r.status == run_status::kPassed;
        std::string key = r.serial ? std::to_string(r.serial) : "?" + std::to_string(anonymous++);
        auto [it, fresh] = units.try_emplace(key, Unit{r.startTime, passed, passed});
        if (!fresh) {
            if (r.startTime < it->second.firstTime) {
                it->second.firstTime = r.startTime;
                it->second.firstPassed = passed;
            }
            it->second.passed = it->second.passed || passed;
        }
    }
    day.units = static_cast<int>(units.size());
    for (const auto& [key, u] : units) {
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
    local.tm_isdst = -1;
    std::time_t dayStart = std::mktime(&local);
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
            return std::any_of(dates.begin(), dates.end(),
                               [&](const std::string& d) { return name.find(d) != std::string::npos; });
        },
        &refused);
    for (const RecordFile& file : records) {
        const nlohmann::json& record = file.record;
        DayRun run;
        run.startTime = RecordStartTime(record);
        if (run.startTime < static_cast<double>(dayStart) || run.startTime >= static_cast<double>(dayEnd)) continue;
        run.serial = record.value("serialNumber", uint64_t{0});
        run.preset = record.value("preset", "");
        run.status = RecordStatus(record);
        run.record = file.name;
        runs.push_back(run);
    }
    DaySummary day = Summarise(std::move(runs));
    day.refused = std::move(refused);
    return day;
}

nlohmann::json DayJson(const DaySummary& day) {
    nlohmann::json runs = nlohmann::json::array();
    for (const DayRun& r : day.runs) {
        runs.push_back({{"serial", r.serial},
                        {"preset", r.preset},
                        {"status", r.status},
                        {"time", r.startTime},
                        {"record", r.record},
                        {"attempt", run_status::CountsAsAttempt(r.status)}});
    }
    auto ratio = [](int part, int whole) { return whole ? nlohmann::json(double(part) / whole) : nlohmann::json(); };
    return {{"runs", runs},
            {"count", day.attempts},
            {"units", day.units},
            {"passedUnits", day.passedUnits},
            {"firstPassUnits", day.firstPassUnits},
            {"yield", ratio(day.passedUnits, day.units)},
            {"firstPassYield", ratio(day.firstPassUnits, day.units)},
            {"refused", RefusedJson(day.refused)}};
}

}  // namespace host
