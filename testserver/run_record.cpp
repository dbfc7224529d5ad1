/*
 * Turns an uploaded body into the run the stores keep. ReadRunRecord first refuses what cannot be
 * kept, in order of size, JSON, runId, schema and status, and sets a reason each time. After that
 * nothing is refused: the field readers give an empty value for a field that is missing or of the
 * wrong kind. The run is built aside and moved out last, so a refusal leaves the caller's run
 * untouched.
 */
#include "testserver/run_record.h"

#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "src/module/run_status.h"
#include "testserver/run_measurements.h"

namespace testserver {

namespace {

using nlohmann::json;

std::optional<std::string> TextField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> UnsignedField(const json& object, const char* key) {
    auto it = object.find(key);
    // The parser stores whole numbers from 0 up as unsigned, so -5, 5.0 and "5" all read as
    // absent.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

std::optional<int64_t> IntegerField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // is_number_integer is true for unsigned values too; one above INT64_MAX would turn negative
    // in the conversion, so it counts as absent.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
}

// "YYYY-MM-DDTHH:MM:SSZ", as records write their times.
std::optional<int64_t> TimeField(const json& object, const char* key) {
    std::optional<std::string> text = TextField(object, key);
    std::tm tm{};
    char zone = 0;
    int end = 0;
    // %n is not counted among the 7 conversions, but it stores how many characters were read. For
    // "2024-03-05T10:20:30Z" that is 20, the whole text; anything after the Z makes the size
    // differ and the time is refused.
    if (!text ||
        std::sscanf(text->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &zone, &end) != 7 ||
        zone != 'Z' || static_cast<size_t>(end) != text->size() || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
    // fields as UTC whatever the server's time zone, and carries a second of 60 into the next
    // minute.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm));
}

// The step the record states; a record written before it stated one is of the step its suite
// and run flags give (suite 2 when it names none).
std::string StepOf(const json& record) {
    if (std::optional<std::string> step = TextField(record, "step")) return *step;
    uint32_t flags = 0;
    // Flags given as text are hexadecimal with or without 0x, so "10" is 16, while a JSON number
    // 10 stays 10. Text that does not start as hexadecimal gives 0.
    if (std::optional<std::string> text = TextField(record, "runFlags"))
        flags = static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 16));
    else if (std::optional<uint64_t> number = UnsignedField(record, "runFlags")) flags = static_cast<uint32_t>(*number);
    return std::string(run_status::RunStep(static_cast<int32_t>(IntegerField(record, "suite").value_or(2)), flags));
}

std::vector<UploadedTest> TestsOf(const json& record) {
    std::vector<UploadedTest> tests;
    auto list = record.find("tests");
    if (list == record.end() || !list->is_array()) return tests;
    for (const json& t : *list) {
        // An object without a name or status is still kept, with empty texts, unlike in
        // MeasurementsOf, which drops unnamed tests.
        if (!t.is_object()) continue;
        UploadedTest test{TextField(t, "name").value_or(""), TextField(t, "status").value_or(""),
                          TextField(t, "resultText").value_or(""), std::nullopt};
        auto duration = t.find("durationSeconds");
        if (duration != t.end() && duration->is_number()) test.duration = duration->get<double>();
        tests.push_back(std::move(test));
    }
    return tests;
}

}  // namespace

bool IsRunId(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both a missing dash at the four places and a dash anywhere else.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
    // variant bits 10xx allow 8 to b.
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        // High half first: 0xa7 gives "a7", and the 32 bytes give 64 characters.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool ReadRunRecord(std::string_view body, const std::string& station, const std::string& peer, int64_t receivedAt,
                   UploadedRun* run, std::string* error) {
    // Checked before parsing, so an oversized body costs no parse.
    if (body.size() > kMaxRecordBytes) {
        *error = "a record is at most " + std::to_string(kMaxRecordBytes) + " bytes";
        return false;
    }
    // With false as the last argument a syntax error or invalid UTF-8 gives a discarded value
    // instead of an exception.
    json record = json::parse(body.begin(), body.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        *error = "the body is not a JSON object (a run's record, as the station writes it, in UTF-8)";
        return false;
    }
    std::optional<std::string> runId = TextField(record, "runId");
    if (!runId || !IsRunId(*runId)) {
        *error = "the record has no runId, a lower-case version 4 UUID";
        return false;
    }
    auto schema = record.find("schema");
    // A record with no schema, or one that is not a number, passes.
    if (schema != record.end() && schema->is_number() && run_status::IsNewerSchema(schema->get<double>())) {
        *error = run_status::NewerSchemaRefusal(schema->dump());
        return false;
    }
    std::optional<std::string> status = TextField(record, "status");
    if (!status || !run_status::IsRunStatus(*status)) {
        *error = "the record's status is not one of a run's";
        return false;
    }
    UploadedRun out;
    out.runId = *runId;
    out.station = station;
    out.fixture = TextField(record, "fixture");
    out.operatorName = TextField(record, "operator");
    out.serial = UnsignedField(record, "serialNumber");
    // A serial of 0 means none, so it is stored as absent.
    if (out.serial == 0u) out.serial.reset();
    // RunUnit is given 0 for a serial that is missing, and a result of 0 leaves the run without a
    // unit.
    uint64_t unit = run_status::RunUnit(out.serial.value_or(0), UnsignedField(record, "scannedSerial").value_or(0));
    if (unit != 0) out.unit = unit;
    out.mac = TextField(record, "mac");
    out.step = StepOf(record);
    out.suite = IntegerField(record, "suite");
    out.status = *status;
    out.startedAt = TimeField(record, "startTime");
    out.endedAt = TimeField(record, "endTime");
    out.receivedAt = receivedAt;
    out.peer = peer;
    // The body is kept as sent, not written again from the parsed JSON, and the digest is of the
    // same bytes: a changed space alone gives another digest.
    out.record = std::string(body);
    out.sha256 = Sha256Hex(body);
    out.tests = TestsOf(record);
    out.measurements = MeasurementsOf(record);
    *run = std::move(out);
    return true;
}

}  // namespace testserver
