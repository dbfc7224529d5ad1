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
    std::string key = r.kind + '\x1f' + std::to_string(r.serial) + '\x1f' + r.station + '\x1f' + r.peer + '\x1f' +
                      std::to_string(r.at);
    for (const ReportItem& item : r.items) key += '\x1e' + item.text;
    return key;
}

}  // namespace

MigrateResult Migrate(Store* from, Store* to, std::ostream& out, std::string* error) {
    std::vector<Allocation> source, found, copy;
    if (!from->AllAllocations(&source, error)) return MigrateResult::Failed;
    size_t overlaps = 0;
    for (const Allocation& a : source) {
        if (!to->Allocations(a.kind, a.value, &found, error)) return MigrateResult::Failed;
        if (found.empty()) {
            copy.push_back(a);
        } else if (std::tie(found[0].station, found[0].peer, found[0].at) != std::tie(a.station, a.peer, a.at)) {
            char value[64];
            std::snprintf(value, sizeof value, "%" PRIu64 " (0x%" PRIX64 ")", a.value, a.value);
            out << "overlap: " << KindName(a.kind) << " " << value << " handed to " << Holder(a)
                << " in the source, to " << Holder(found[0]) << " in the target\n";
            ++overlaps;
        }
    }
    if (overlaps > 0) {
        out << overlaps << " values overlap; nothing copied\n";
        return MigrateResult::Overlaps;
    }
    std::vector<Report> reports, present;
    if (!from->Reports(nullptr, &reports, error) || !to->Reports(nullptr, &present, error))
        return MigrateResult::Failed;
    std::map<std::string, size_t> there;
    for (const Report& r : present) ++there[Fingerprint(r)];
    std::vector<Report*> newReports;
    for (Report& r : reports) {
        size_t& count = there[Fingerprint(r)];
        if (count > 0) --count;
        else newReports.push_back(&r);
    }
    if (copy.empty() && newReports.empty()) {
        out << "nothing to copy: the target holds all " << source.size() << " values and " << reports.size()
            << " reports already\n";
        return MigrateResult::NothingNew;
    }
    if (!to->BeginBatch()) {
        *error = to->LastError();
        return MigrateResult::Failed;
    }
    bool ok = true;
    for (const Allocation& a : copy) ok = ok && to->Import(a) == StoreResult::Ok;
    for (Report* r : newReports) ok = ok && to->SaveReport(r) == StoreResult::Ok;
    if (!ok) {
        *error = "nothing copied: " + to->LastError();
        to->AbortBatch();
        return MigrateResult::Failed;
    }
    if (!to->CommitBatch()) {
        *error = "nothing copied: " + to->LastError();
        return MigrateResult::Failed;
    }
    out << "copied " << copy.size() << " values and " << newReports.size() << " reports\n";
    return MigrateResult::Copied;
}

}  // namespace testserver
