/*
 * Reads the source's values and reports first, then opens a batch on the target and compares them
 * with what it holds. Values are checked before anything is written; runs are written as they are
 * checked, so a conflict among them relies on the batch being aborted. New values and reports are
 * written last, and one commit makes everything visible together. Each way out before the commit
 * aborts the batch once it was begun.
 */
#include "testserver/migrate.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <tuple>

#include "testserver/report_print.h"

namespace testserver {

namespace {

std::string Holder(const Allocation& a) { return a.station + " at " + a.peer + " on " + UtcText(a.at); }

// What makes two reports the same report, whatever their ids.
std::string Fingerprint(const Report& r) {
    // The separators keep neighbouring fields apart: without them serial 12 at station "3A" and
    // serial 123 at station "A" would both read "123A". Items count in their order, so the same
    // items in another order make another report.
    std::string key = r.kind + '\x1f' + std::to_string(r.serial) + '\x1f' + r.station + '\x1f' + r.peer + '\x1f' +
                      std::to_string(r.at);
    for (const ReportItem& item : r.items) key += '\x1e' + item.text;
    return key;
}

}  // namespace

MigrateResult Migrate(Store* from, Store* to, std::ostream& out, std::string* error) {
    std::vector<Allocation> source, held;
    std::vector<Report> reports, present;
    if (!from->AllAllocations(&source, error) || !from->Reports(nullptr, &reports, error)) return MigrateResult::Failed;
    // All of the copy is one transaction under the allocation lock: copies at once take turns,
    // and each reads what the target holds only once the copies before it are committed.
    auto failed = [&](const std::string& why) {
        *error = "nothing copied: " + why;
        to->AbortBatch();
        return MigrateResult::Failed;
    };
    if (!to->BeginBatch()) return failed(to->LastError());
    if (!to->LockAllocations()) return failed(to->LastError());
    if (!to->AllocationsAmong(source, &held, error)) return failed(*error);
    // The map points into held, which must not change from here on.
    std::map<std::pair<AllocationKind, uint64_t>, const Allocation*> there;
    for (const Allocation& a : held) there[{a.kind, a.value}] = &a;
    std::vector<const Allocation*> copy;
    size_t overlaps = 0;
    for (const Allocation& a : source) {
        auto found = there.find({a.kind, a.value});
        if (found == there.end()) {
            copy.push_back(&a);
            continue;
        }
        const Allocation& b = *found->second;
        // The same value with the same station, peer and time is the same allocation, copied
        // earlier. A difference in any of the three makes it an overlap.
        if (std::tie(b.station, b.peer, b.at) == std::tie(a.station, a.peer, a.at)) continue;
        char value[64];
        std::snprintf(value, sizeof value, "%" PRIu64 " (0x%" PRIX64 ")", a.value, a.value);
        out << "overlap: " << KindName(a.kind) << " " << value << " handed to " << Holder(a) << " in the source, to "
            << Holder(b) << " in the target\n";
        // The loop goes on after an overlap, so one attempt lists them all.
        ++overlaps;
    }
    if (overlaps > 0) {
        to->AbortBatch();
        out << overlaps << " values overlap; nothing copied\n";
        return MigrateResult::Overlaps;
    }
    if (!to->Reports(nullptr, &present, error)) return failed(*error);
    // Counts copies rather than noting mere presence, since equal reports may occur more than
    // once. If the source holds a report twice and the target once, the first uses up the count
    // and the second is copied.
    std::map<std::string, size_t> kept;
    for (const Report& r : present) ++kept[Fingerprint(r)];
    std::vector<Report*> newReports;
    for (Report& r : reports) {
        // A fingerprint the target lacks gets a count of 0 here and so goes to newReports.
        size_t& count = kept[Fingerprint(r)];
        if (count > 0) --count;
        else newReports.push_back(&r);
    }
    // The runs: one the target holds with the same body is not copied again; one it holds with
    // another body is an overlap.
    std::vector<UploadedRun> runs;
    if (!from->Runs(&runs, error)) return failed(*error);
    size_t newRuns = 0;
    for (const UploadedRun& run : runs) {
        RunSaved saved{};
        // Within the batch this already writes the run, so nothing is left to do for runs later.
        // Only Stored counts as new; a conflict is listed and undone with the rest below.
        if (to->SaveRun(run, &saved) != StoreResult::Ok) return failed(to->LastError());
        if (saved == RunSaved::Stored) ++newRuns;
        if (saved != RunSaved::Conflict) continue;
        out << "overlap: run " << run.runId << " of " << run.station << " is held with another record in the target\n";
        ++overlaps;
    }
    if (overlaps > 0) {
        to->AbortBatch();
        out << overlaps << " runs overlap; nothing copied\n";
        return MigrateResult::Overlaps;
    }
    const std::string runsText = runs.empty() ? "" : " and " + std::to_string(runs.size()) + " runs";
    // newRuns is 0 here, so the batch holds no new row and can be dropped instead of committed.
    if (copy.empty() && newReports.empty() && newRuns == 0) {
        to->AbortBatch();
        out << "nothing to copy: the target holds all " << source.size() << " values and " << reports.size()
            << " reports" << runsText << " already\n";
        return MigrateResult::NothingNew;
    }
    // Any failure from here on aborts the whole batch, including the runs saved above.
    for (const Allocation* a : copy)
        if (to->Import(*a) != StoreResult::Ok) return failed(to->LastError());
    for (Report* r : newReports)
        if (to->SaveReport(r) != StoreResult::Ok) return failed(to->LastError());
    if (!to->CommitBatch()) {
        *error = "nothing copied: " + to->LastError();
        return MigrateResult::Failed;
    }
    out << "copied " << copy.size() << " values and " << newReports.size() << " reports"
        << (runs.empty() ? "" : " and " + std::to_string(newRuns) + " runs") << "\n";
    return MigrateResult::Copied;
}

}  // namespace testserver
