// A run's record as a station uploads it (the record file it wrote, byte for byte), read into
// the row the stores keep. Only the runId is required of it; every other field is read as far
// as it is there and of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/store.h"

namespace testserver {

// The largest record taken.
constexpr size_t kMaxRecordBytes = 1024 * 1024;

// Lower-case hexadecimal in the pattern 8-4-4-4-12, version 4, variant 10xx.
bool IsRunId(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Reads a record: a JSON object with a runId, of a record schema this server knows, whose
// status is a run status. False with the reason when it is not. The run keeps the body as sent,
// its digest, and `station` (the label of the station that sent it, whatever the record says),
// `peer` and `receivedAt` as given.
bool ReadRunRecord(std::string_view body, const std::string& station, const std::string& peer, int64_t receivedAt,
                   UploadedRun* run, std::string* error);

}  // namespace testserver
