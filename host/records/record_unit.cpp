/*
 * Reads a record's step and serials, falling back to defaults where a field is missing or of
 * another type, and leaves the decisions to run_status.
 */
#include "host/records/record_unit.h"

#include <optional>

#include "host/run/run_flags.h"
#include "src/module/run_status.h"

namespace host {

namespace {
// Zero means no usable number: in parsed JSON, -5, 5.0 and "5" all give 0.
uint64_t Unsigned(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
}  // namespace

std::string RecordStep(const nlohmann::json& record) {
    auto step = record.find("step");
    if (step != record.end() && step->is_string()) return step->get<std::string>();
    auto suite = record.find("suite");
    auto flags = record.find("runFlags");
    std::optional<uint32_t> runFlags;
    std::string why;
    // Flags may be text or a number. Text that doesn't parse leaves runFlags unset, which counts
    // as 0 below, and the reason in why is dropped.
    if (flags != record.end() && flags->is_string()) runFlags = ParseRunFlags(flags->get<std::string>(), &why);
    else if (flags != record.end() && flags->is_number_unsigned()) runFlags = flags->get<uint32_t>();
    // A missing or non-integer suite counts as suite 2.
    return std::string(run_status::RunStep(
        suite != record.end() && suite->is_number_integer() ? suite->get<int32_t>() : 2, runFlags.value_or(0)));
}

uint64_t RecordScannedSerial(const nlohmann::json& record) { return Unsigned(record, "scannedSerial"); }

uint64_t RecordUnit(const nlohmann::json& record) {
    return run_status::RunUnit(Unsigned(record, "serialNumber"), RecordScannedSerial(record));
}

}  // namespace host
