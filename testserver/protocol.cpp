/*
 * Turns one request line into a Reply by working on string views into the caller's buffer, copying
 * text only where a report keeps it. An "ID " line sets or clears session->station, and every
 * other request is answered only while that pointer is set. Past that gate the line is compared
 * with the two allocation words and otherwise tried as a report. Replies that wrote to the store
 * carry a flag, which Unstored uses to turn them into a failure if the write did not last.
 */
#include "testserver/protocol.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace testserver {

namespace {

constexpr Reply kOk{200};
constexpr Reply kBadRequest{400};
constexpr Reply kUnauthorized{401};
constexpr Reply kFailed{500};
constexpr Reply kExhausted{503};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes text up to the next blank (or the end); false when it is empty.
bool Word(std::string_view* line, std::string_view* word) {
    // Without a blank, end is npos and the whole rest becomes the word. Two blanks in a row give
    // an empty word, so "ID  A" is refused.
    size_t end = line->find(' ');
    *word = line->substr(0, end);
    *line = end == std::string_view::npos ? std::string_view() : line->substr(end + 1);
    return !word->empty();
}

bool Exact8Hex(std::string_view text, uint32_t* value) {
    // Length and digits are checked before ParseHex32 is called, so a short form, a sign or a "0x"
    // prefix never reaches it.
    if (text.size() != 8) return false;
    for (char c : text)
        if (!IsHex(c)) return false;
    return ParseHex32(text, value);
}

bool Version(std::string_view text) {
    // Needs one dot with digits on both sides: "1.20" passes, while ".5", "3." and "1.2.3" fail,
    // the last because the loop skips only the first dot.
    size_t dot = text.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size() || text.size() > 16) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dot && !IsDigit(text[i])) return false;
    return true;
}

// "ID NAME VERSION CVTJ:XXXXXXXX PW:XXXXXXXX"
bool ParseIdentification(std::string_view line, std::string_view* name, uint32_t* password) {
    std::string_view word, version, client, pw;
    if (!Word(&line, &word) || word != "ID") return false;
    if (!Word(&line, name) || !Word(&line, &version) || !Word(&line, &client) || !Word(&line, &pw) || !line.empty())
        return false;
    // The client number is checked for its form and then dropped. The name stays a view into the
    // line, so it is valid only as long as the line's buffer is.
    uint32_t clientId;
    return Version(version) && client.substr(0, 5) == "CVTJ:" && Exact8Hex(client.substr(5), &clientId) &&
           pw.substr(0, 3) == "PW:" && Exact8Hex(pw.substr(3), password);
}

// Control characters, or bytes that are not UTF-8 text: the line is no request.
bool HasControlBytes(std::string_view line) {
    for (char c : line) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
        // refusing all non-ASCII text; hence the cast.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return true;
    }
    return !IsUtf8(line);
}

// "name:number" gives the item its parts; anything else stays text only.
ReportItem MakeItem(std::string_view text) {
    ReportItem item;
    item.text = std::string(text);
    // The last colon splits the item, so "a:b:5" becomes name "a:b" with value 5.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return item;
    // strtod needs a terminating NUL, which a view into the line does not have.
    std::string number(text.substr(colon + 1));
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good number. "5V" stays text because of the leftover character, "1e999" because it
    // overflows; "nan" does count as a value.
    errno = 0;
    double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || errno == ERANGE) return item;
    item.hasValue = true;
    item.name = std::string(text.substr(0, colon));
    item.value = value;
    return item;
}

// Dereferences session->station, so it may run only after identification. An empty pool is
// answered with 503, any other store failure with 500.
Reply Allocate(AllocationKind kind, const Pool& pool, Session* session, const ProtocolContext& context) {
    uint64_t value = 0;
    StoreResult result =
        context.store->Allocate(kind, pool, session->station->label, session->peer, context.now(), &value);
    if (result == StoreResult::Exhausted) {
        context.log(std::string("the ") + KindName(kind) + " pool is exhausted (asked by " + session->station->label +
                    ")");
        return kExhausted;
    }
    if (result != StoreResult::Ok) {
        context.log(std::string(KindName(kind)) + " not handed out: " + context.store->LastError());
        return kFailed;
    }
    return Reply{200, true, value, true};
}

}  // namespace

bool ParseReport(std::string_view line, Report* report) {
    std::string_view kind, serial;
    if (!Word(&line, &kind) || (kind != "test" && kind != "qtest" && kind != "cal")) return false;
    // "0x" and 1 to 16 digits: at most 64 bits, so the sum below cannot overflow.
    if (!Word(&line, &serial) || serial.size() < 3 || serial.size() > 18 || serial.substr(0, 2) != "0x") return false;
    uint64_t value = 0;
    for (char c : serial.substr(2)) {
        if (!IsHex(c)) return false;
        // Setting bit 0x20 lowers a letter's case: 'B' becomes 'b', which gives 11. "1F" runs 1,
        // then 1 * 16 + 15 = 31.
        value = value * 16 + static_cast<uint64_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // The size is tested first because front() and back() need a view that is not empty. Blanks
    // inside the braces are kept as part of the items.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    std::string_view body = line.substr(1, line.size() - 2);
    // The report is written only from here on, so a refused line leaves it as it was.
    report->kind = std::string(kind);
    report->serial = value;
    report->items.clear();
    // "{}" gives no items, "{a;b}" two, and "{a;}" also two, the second one empty.
    while (!body.empty()) {
        size_t end = body.find(';');
        report->items.push_back(MakeItem(body.substr(0, end)));
        if (end == std::string_view::npos) break;
        body = body.substr(end + 1);
        if (body.empty()) report->items.push_back(MakeItem(body));  // a trailing empty item
    }
    return true;
}

Reply Unstored(const Reply& reply) { return reply.stored ? kFailed : reply; }

std::string ReplyText(const Reply& reply) {
    // Room for the widest case: 11 characters of int, " 0x", 16 digits and the NUL make 31.
    char text[32];
    if (reply.hasValue) std::snprintf(text, sizeof text, "%d 0x%" PRIX64, reply.code, reply.value);
    else std::snprintf(text, sizeof text, "%d", reply.code);
    return text;
}

Reply HandleLine(std::string_view line, Session* session, const ProtocolContext& context) {
    // Tested before the gate below, so a connection may identify again; success replaces its
    // station, refusal clears it and asks for the close.
    if (line.substr(0, 3) == "ID ") {
        std::string_view name;
        uint32_t password = 0;
        bool shaped = ParseIdentification(line, &name, &password);
        const Station* station = shaped ? context.stations->Match(name, password) : nullptr;
        password = 0;
        if (station == nullptr) {
            context.log("identification refused from " + session->peer + (shaped ? "" : " (malformed line)"));
            session->station = nullptr;
            session->close = true;
            return kUnauthorized;
        }
        session->station = station;
        context.log("station " + station->label + " identified from " + session->peer);
        return kOk;
    }
    // Unlike a refused identification, this leaves the close flag alone, so the station can still
    // identify on the same connection.
    if (session->station == nullptr) return kUnauthorized;
    if (HasControlBytes(line)) return kBadRequest;
    // The whole line must match: "serial " with a trailing blank goes on to ParseReport and ends
    // as 400.
    if (line == "serial") return Allocate(AllocationKind::Serial, context.pools.serial, session, context);
    if (line == "mac") return Allocate(AllocationKind::Mac, context.pools.mac, session, context);
    Report report;
    if (!ParseReport(line, &report)) return kBadRequest;
    // The line supplies only kind, serial and items; who sent it and when come from the session
    // and the server's clock.
    report.station = session->station->label;
    report.peer = session->peer;
    report.at = context.now();
    if (context.store->SaveReport(&report) != StoreResult::Ok) {
        context.log("report not stored: " + context.store->LastError());
        return kFailed;
    }
    return Reply{200, false, 0, true};
}

}  // namespace testserver
