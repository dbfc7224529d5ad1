/*
 * Builds the JSON for the history, unit and record requests from the record files in each
 * fixture's folder. HistoryRunOf reduces a record to the fields the lists need; ReadHistory
 * gathers these runs over the folders, and HistoryJson filters and groups them, with YieldJson
 * leaving the counting to Summarise. UnitJson and RecordJson pair each reduced run with its whole
 * record instead. The handlers set up by HistoryRoutes keep no results between requests: each one
 * reads the folders again. Refused files travel beside the runs in a list of their own.
 */
#include "host/records/history.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "host/records/record_unit.h"
#include "host/records/records_folder.h"
#include "host/records/today.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "src/module/run_status.h"
#include "web/server.h"

namespace host {

namespace {

// A serial that is missing, negative or not a number reads as 0 instead of throwing, so one odd
// record cannot stop a whole listing.
uint64_t SerialOf(const nlohmann::json& record) {
    auto it = record.find("serialNumber");
    return it != record.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A missing key and a value that is not text both give an empty string, where value() would throw
// on the wrong type.
std::string TextOf(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status filter is left out on purpose: HistoryJson applies it later, after the yields have
// been fed. A serial matches either the one the run reported or the unit it counts as.
bool SerialAndDayMatch(const HistoryRun& r, const HistoryFilter& f) {
    return (!f.serial || r.serial == *f.serial || r.unit == *f.serial) && (f.day.empty() || r.day == f.day);
}

// unit and scannedSerial turn 0 into null, so a reader need not know that 0 stands for none;
// serial is passed on as it is, 0 included.
nlohmann::json RunJson(const HistoryRun& r) {
    return {{"serial", r.serial},
            {"fixture", r.fixture},
            {"preset", r.preset},
            {"status", r.status},
            {"time", r.startTime},
            {"duration", r.duration},
            {"day", r.day},
            {"record", r.record},
            {"attempt", run_status::CountsAsAttempt(r.status)},
            {"failedTests", r.failedTests},
            {"step", r.step},
            {"unit", r.unit ? nlohmann::json(r.unit) : nlohmann::json()},
            {"scannedSerial", r.scannedSerial ? nlohmann::json(r.scannedSerial) : nlohmann::json()},
            {"operator", r.operatorName}};
}

// Gives one group's yield: the runs are converted to DayRun, counted by Summarise and labelled
// with the group's key. YieldJson("day", "2026-12-18", runs) yields an object with "day" set to
// that date.
nlohmann::json YieldJson(const std::string& keyName, const std::string& key, const std::vector<HistoryRun>& runs) {
    std::vector<DayRun> day;
    for (const HistoryRun& r : runs)
        day.push_back({r.serial, r.preset, r.status, r.startTime, r.record, r.step, r.scannedSerial, r.operatorName});
    nlohmann::json summary = DayJson(Summarise(std::move(day)));
    // DayJson's own "runs" and "refused" go. "runs" comes back below as a plain count of all the
    // runs given, whether or not they count as attempts.
    summary.erase("runs");
    summary.erase("refused");
    summary[keyName] = key;
    summary["runs"] = runs.size();
    return summary;
}

// The runs newest first, each with its whole record as "data".
nlohmann::json RunsWithRecords(std::vector<std::pair<HistoryRun, nlohmann::json>> found) {
    // The sort is stable, so runs with the same start keep the order in which the folders were
    // read.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first.startTime > b.first.startTime; });
    nlohmann::json runs = nlohmann::json::array();
    // The bindings are references into found, so the record is moved out of it and not copied; the
    // vector is this function's own and is not used again.
    for (auto& [run, record] : found) {
        nlohmann::json r = RunJson(run);
        r["data"] = std::move(record);
        runs.push_back(std::move(r));
    }
    return runs;
}

}  // namespace

std::string LocalDay(double time) { return platform::LocalTimeText(static_cast<std::time_t>(time), "%Y-%m-%d"); }

HistoryRun HistoryRunOf(const nlohmann::json& record, const std::string& fixture, const std::string& name) {
    // The counting fields come from DayRunOf, the same reduction the yields of find_results.cpp
    // use, so that both agree on a run's step and unit.
    DayRun counted = DayRunOf(record, name);
    HistoryRun run;
    run.serial = counted.serial;
    run.fixture = fixture;
    run.preset = counted.preset;
    run.status = counted.status;
    run.startTime = counted.startTime;
    run.step = counted.step;
    run.scannedSerial = counted.scannedSerial;
    run.unit = counted.Unit();
    run.operatorName = counted.operatorName;
    run.duration = RecordDuration(record);
    // Without a start time the day stays empty; formatting 0 would file the run under a day around
    // 1 January 1970.
    run.day = run.startTime > 0 ? LocalDay(run.startTime) : "";
    run.record = name;
    auto tests = record.find("tests");
    if (tests != record.end() && tests->is_array()) {
        // Entries that are not objects are passed over, and a failed test without a name is kept
        // as an empty name.
        for (const auto& t : *tests) {
            if (t.is_object() && TextOf(t, "status") == run_status::kTestFailed)
                run.failedTests.push_back(TextOf(t, "name"));
        }
    }
    // A run that ended mid-test failed in that test, as far as anyone knows.
    if (run.status == run_status::kIncomplete && run.failedTests.empty() && !TextOf(record, "lastTest").empty())
        run.failedTests.push_back(TextOf(record, "lastTest"));
    // failedTests now holds either the tests marked as failed or, for an incomplete run without
    // any, its one last test. HistoryJson counts its failures from this list.
    return run;
}

// Reads every folder into one list and then sorts it, since the order has to hold across fixtures
// and not just within one folder.
std::vector<HistoryRun> ReadHistory(const std::vector<RecordsFolder>& folders, std::vector<RefusedRecord>* refused) {
    std::vector<HistoryRun> runs;
    for (const RecordsFolder& folder : folders) {
        std::vector<RefusedRecord> refusedHere;
        for (const RecordFile& file : ReadRecords(folder.dir, {}, &refusedHere))
            runs.push_back(HistoryRunOf(file.record, folder.fixture, file.name));
        // The fixture is filled in here, where the folder a refusal came from is known. When the
        // caller passes no list, the refusals are dropped.
        if (refused)
            for (RefusedRecord& r : refusedHere) refused->push_back({r.name, r.reason, folder.fixture});
    }
    // Runs with the same start are ordered by record name, descending, which keeps the list steady
    // between requests.
    std::stable_sort(runs.begin(), runs.end(), [](const HistoryRun& a, const HistoryRun& b) {
        return a.startTime != b.startTime ? a.startTime > b.startTime : a.record > b.record;
    });
    return runs;
}

// Empty arguments mean no filter. The result is collected in a local and copied to out at the end,
// so a failed call leaves out as it was.
bool ParseHistoryFilter(const std::string& serial, const std::string& day, const std::string& status,
                        HistoryFilter* out, std::string* error) {
    HistoryFilter f;
    if (!serial.empty()) {
        uint64_t value = 0;
        if (!platform::ParseUnsigned(serial, UINT64_MAX, &value)) {
            *error = "serial must be a number";
            return false;
        }
        f.serial = value;
    }
    if (!day.empty()) {
        std::tm tm{};
        const char* end = strptime(day.c_str(), "%Y-%m-%d", &tm);
        // strptime must use up the whole text, and the text must be ten characters long. strptime
        // alone would take "2026-2-3", but days are later compared as text with the zero-padded
        // form, so that spelling would match no run.
        if (!end || *end || day.size() != 10) {
            *error = "day must be written 2026-12-18";
            return false;
        }
        f.day = day;
    }
    if (!status.empty()) {
        if (!run_status::IsRunStatus(status)) {
            *error = "status must be one of";
            // The first status follows a space and the others a comma, which lists the accepted
            // words in the order of kAll.
            for (std::string_view s : run_status::kAll)
                *error += std::string(s == run_status::kAll[0] ? " " : ", ") + std::string(s);
            return false;
        }
        f.status = status;
    }
    *out = f;
    return true;
}

nlohmann::json HistoryJson(const std::vector<HistoryRun>& runs, const HistoryFilter& filter, size_t limit) {
    nlohmann::json list = nlohmann::json::array();
    size_t matching = 0;
    std::vector<HistoryRun> kept;
    // Descending order puts the newest day first, since YYYY-MM-DD sorts as text in date order;
    // runs without a day come last.
    std::map<std::string, std::vector<HistoryRun>, std::greater<>> byDay;
    std::map<std::string, std::vector<HistoryRun>> byFixture;
    std::map<std::string, int> failures;
    std::vector<HistoryRun> matched;
    for (const HistoryRun& r : runs) {
        if (!SerialAndDayMatch(r, filter)) continue;
        matched.push_back(r);
        byDay[r.day].push_back(r);
        byFixture[r.fixture].push_back(r);
        // Counts names, not runs: a run that lists two failed tests adds one to each of them.
        for (const std::string& name : r.failedTests) ++failures[name];
        // Must stay below the grouping above: from here on the status narrows the rows and their
        // count, but not the yields or the failures.
        if (!filter.status.empty() && r.status != filter.status) continue;
        // matching goes on counting past the limit: with a limit of 500 and 620 matching runs, the
        // list has 500 rows and matching is 620.
        if (matching++ < limit) list.push_back(RunJson(r));
    }
    nlohmann::json days = nlohmann::json::array(), fixtures = nlohmann::json::array(), failed = nlohmann::json::array();
    for (const auto& [day, dayRuns] : byDay) days.push_back(YieldJson("day", day, dayRuns));
    for (const auto& [fixture, fixtureRuns] : byFixture) fixtures.push_back(YieldJson("fixture", fixture, fixtureRuns));
    std::vector<std::pair<std::string, int>> ranked(failures.begin(), failures.end());
    // The map delivered the names in alphabetical order, and the stable sort keeps that order
    // among tests with equal counts.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, count] : ranked) failed.push_back({{"test", name}, {"count", count}});
    // Every step's yield over the runs the serial and the day select.
    nlohmann::json steps = YieldJson("of", "all", matched)["steps"];
    return {{"runs", list}, {"matching", matching}, {"steps", steps},
            {"days", days}, {"fixtures", fixtures}, {"failures", failed}};
}

nlohmann::json UnitJson(const std::vector<RecordsFolder>& folders, uint64_t serial) {
    std::vector<std::pair<HistoryRun, nlohmann::json>> found;
    std::vector<RefusedRecord> refused;
    // What a refused file holds is not read: its name tells whose it is.
    const std::string prefix = "unit-" + std::to_string(serial) + "-";
    for (const RecordsFolder& folder : folders) {
        std::vector<RefusedRecord> refusedHere;
        for (RecordFile& file : ReadRecords(folder.dir, {}, &refusedHere)) {
            // A record is kept when either its reported serial or the unit it counts as is the one
            // asked for, the same rule as in SerialAndDayMatch.
            if (SerialOf(file.record) != serial && RecordUnit(file.record) != serial) continue;
            // The run has to be derived before the next line moves the record away.
            HistoryRun run = HistoryRunOf(file.record, folder.fixture, file.name);
            found.emplace_back(std::move(run), std::move(file.record));
        }
        // The dash that ends the prefix matters: for serial 12, "unit-12-" does not match a file
        // that starts with "unit-120-".
        for (RefusedRecord& r : refusedHere)
            if (r.name.rfind(prefix, 0) == 0) refused.push_back({r.name, r.reason, folder.fixture});
    }
    return {{"serial", serial}, {"runs", RunsWithRecords(std::move(found))}, {"refused", RefusedJson(refused)}};
}

nlohmann::json RecordJson(const std::vector<RecordsFolder>& folders, const std::string& fixture,
                          const std::string& name, int* status, std::string* error) {
    // A record's name is a file name: nothing that reaches another folder or the folder itself.
    if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name == "." || name == "..") {
        *status = 400;
        *error = "name must be a record's file name";
        return nullptr;
    }
    std::vector<std::pair<HistoryRun, nlohmann::json>> found;
    std::vector<RefusedRecord> refused;
    // Tells an unknown fixture from a known one that lacks the file. No fixture given means all
    // folders, so there is nothing to be unknown.
    bool known = fixture.empty();
    for (const RecordsFolder& folder : folders) {
        if (!fixture.empty() && folder.fixture != fixture) continue;
        known = true;
        std::vector<RefusedRecord> refusedHere;
        // The name is only compared with the names ReadRecords offers and is never joined to a
        // path. Several folders may hold the same name; without a fixture each of them adds its
        // run. HistoryRunOf still sees the full record, because the move happens only when the
        // pair is built, after both arguments are evaluated.
        for (RecordFile& file : ReadRecords(
                 folder.dir, [&](const std::string& n) { return n == name; }, &refusedHere))
            found.emplace_back(HistoryRunOf(file.record, folder.fixture, file.name), std::move(file.record));
        for (RefusedRecord& r : refusedHere) refused.push_back({r.name, r.reason, folder.fixture});
    }
    if (!known) {
        *status = 404;
        *error = "no fixture is called \"" + fixture + "\"";
        return nullptr;
    }
    // A file that was found but refused is not a 404: the answer then has no runs and gives the
    // reason under "refused".
    if (found.empty() && refused.empty()) {
        *status = 404;
        *error = "no records folder holds \"" + name + "\"";
        return nullptr;
    }
    return {{"record", name}, {"runs", RunsWithRecords(std::move(found))}, {"refused", RefusedJson(refused)}};
}

// Each handler captures its own copy of the folders, since the handlers are called after this
// function has returned.
void HistoryRoutes(web::WebServer& server, std::vector<RecordsFolder> folders) {
    auto json = [](web::Response& r, const nlohmann::json& body) { r.set_content(body.dump(), "application/json"); };
    server.Get("/api/history", [folders, json](const web::Request& q, web::Response& r) {
        HistoryFilter filter;
        std::string error;
        if (!ParseHistoryFilter(q.get_param_value("serial"), q.get_param_value("day"), q.get_param_value("status"),
                                &filter, &error))
            return web::JsonError(r, 400, error);
        size_t limit = 500;
        if (q.has_param("limit")) limit = std::strtoul(q.get_param_value("limit").c_str(), nullptr, 10);
        std::vector<RefusedRecord> refused;
        nlohmann::json body = HistoryJson(ReadHistory(folders, &refused), filter, limit);
        body["refused"] = RefusedJson(refused);
        nlohmann::json names = nlohmann::json::array();
        // Names every configured fixture, including those that have no runs yet and so do not
        // appear under "fixtures".
        for (const RecordsFolder& f : folders) names.push_back(f.fixture);
        body["fixtureNames"] = names;
        json(r, body);
    });
    server.Get("/api/unit", [folders, json](const web::Request& q, web::Response& r) {
        HistoryFilter filter;
        std::string error;
        std::string serial = q.get_param_value("serial");
        // ParseHistoryFilter takes an empty serial as no filter, so emptiness is tested first;
        // past this line filter.serial is set and may be dereferenced.
        if (serial.empty() || !ParseHistoryFilter(serial, "", "", &filter, &error))
            return web::JsonError(r, 400, "serial must be a number");
        json(r, UnitJson(folders, *filter.serial));
    });
    server.Get("/api/record", [folders, json](const web::Request& q, web::Response& r) {
        int status = 200;
        std::string error;
        nlohmann::json body =
            RecordJson(folders, q.get_param_value("fixture"), q.get_param_value("name"), &status, &error);
        // A null body is how RecordJson reports failure; only then do status and error hold
        // something to send.
        if (body.is_null()) return web::JsonError(r, status, error);
        json(r, body);
    });
}

}  // namespace host
