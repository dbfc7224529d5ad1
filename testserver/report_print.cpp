/*
 * Shows stored reports either as plain text or as JSON. Both forms take the same path: if a serial
 * is given, its allocations are looked up first, and then the reports are fetched with that same
 * pointer, null or not. A failed store call ends either form, with the reason left in error.
 */
#include "testserver/report_print.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/text.h"

namespace testserver {

std::string UtcText(int64_t seconds) {
    return platform::UtcTimeText(static_cast<std::time_t>(seconds), "%Y-%m-%dT%H:%M:%SZ");
}

namespace {

std::string SerialText(uint64_t serial) {
    char text[64];
    // Decimal, then hexadecimal padded to 16 digits: 31 becomes "31 (0x000000000000001f)". The
    // longest result takes 42 bytes with its NUL.
    std::snprintf(text, sizeof text, "%" PRIu64 " (0x%016" PRIx64 ")", serial, serial);
    return text;
}

}  // namespace

bool ParseSerial(const std::string& text, uint64_t* serial) {
    return platform::ParseUnsigned(text, UINT64_MAX, serial);
}

bool PrintReports(Store* store, const uint64_t* serial, std::ostream& out, std::string* error) {
    if (serial) {
        std::vector<Allocation> given;
        if (!store->Allocations(AllocationKind::Serial, *serial, &given, error)) return false;
        // The line is left open here; the allocation, or the note that there is none, finishes it.
        out << "serial " << SerialText(*serial);
        if (given.empty()) out << ": not handed out by this server\n";
        for (const Allocation& a : given)
            out << ": handed to " << a.station << " at " << a.peer << " on " << UtcText(a.at) << "\n";
    }
    std::vector<Report> reports;
    // By now the serial's line may already be in out, so a false return does not mean that nothing
    // was written.
    if (!store->Reports(serial, &reports, error)) return false;
    if (reports.empty()) out << "no reports\n";
    for (const Report& r : reports) {
        out << "report " << r.id << ": " << r.kind << " for serial " << SerialText(r.serial) << " from " << r.station
            << " at " << r.peer << " on " << UtcText(r.at) << ", " << r.items.size() << " items\n";
        for (size_t i = 0; i < r.items.size(); ++i) {
            const ReportItem& item = r.items[i];
            char number[32];
            // Items are numbered from 1, padded to four places so that the texts line up up to
            // item 9999.
            std::snprintf(number, sizeof number, "%4zu  ", i + 1);
            out << number;
            if (item.hasValue) {
                char value[64];
                // Printed from the parsed number with at most nine significant digits, so it can
                // differ from what the station sent: 3.30000000012 shows as 3.3. ReportsJson keeps
                // the original text beside the value.
                std::snprintf(value, sizeof value, "%.9g", item.value);
                out << item.name << " = " << value << "\n";
            } else {
                out << item.text << "\n";
            }
        }
    }
    return true;
}

std::optional<nlohmann::ordered_json> ReportsJson(Store* store, const uint64_t* serial, std::string* error) {
    // The ordered type keeps keys in the order they are added. Starting from an object rather than
    // null fixes the kind of the result before any key is set.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (serial) {
        std::vector<Allocation> given;
        if (!store->Allocations(AllocationKind::Serial, *serial, &given, error)) return std::nullopt;
        out["serial"] = *serial;
        // Set explicitly so that a serial never handed out shows an empty array instead of a
        // missing key. Without a serial, both "serial" and "handedOut" are absent.
        out["handedOut"] = nlohmann::ordered_json::array();
        for (const Allocation& a : given)
            out["handedOut"].push_back({{"station", a.station}, {"peer", a.peer}, {"at", UtcText(a.at)}});
    }
    std::vector<Report> reports;
    if (!store->Reports(serial, &reports, error)) return std::nullopt;
    // Likewise makes "reports" an empty array when there are none, where the text form prints "no
    // reports".
    out["reports"] = nlohmann::ordered_json::array();
    for (const Report& r : reports) {
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const ReportItem& item : r.items) {
            // The text is present for each item; name and value join it only when the item was
            // read as a number, so a reader must test for them.
            nlohmann::ordered_json i = {{"text", item.text}};
            if (item.hasValue) {
                i["name"] = item.name;
                i["value"] = item.value;  // a NaN is written as null
            }
            items.push_back(std::move(i));
        }
        // The items array is moved rather than copied; it is built afresh for the next report.
        out["reports"].push_back({{"id", r.id},
                                  {"kind", r.kind},
                                  {"serial", r.serial},
                                  {"station", r.station},
                                  {"peer", r.peer},
                                  {"at", UtcText(r.at)},
                                  {"items", std::move(items)}});
    }
    return out;
}

}  // namespace testserver
