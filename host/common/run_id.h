// A run's identity: a version 4 UUID in lower case ("runId" in the journal's first line and at
// the top of the record).
#pragma once

#include <string>

namespace host {

// A new run's: random.
std::string NewRunId();
// The same form from 16 bytes of the caller's (their version and variant bits set).
std::string RunIdOfBytes(const unsigned char (&bytes)[16]);

}  // namespace host
