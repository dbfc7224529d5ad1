// `station results`: the runs a records folder holds, newest first, with how each ended and the
// tests that did not pass.
#pragma once

#include "host/records/find_results.h"

namespace host {

// Prints the runs (as ResultsJson with json); each refused file on stderr with why. Exit code
// 0, 1 when the folder cannot be read (with why), 2 on a bad query.
int ResultsCommand(const ResultsQuery& query, bool json = false);

}  // namespace host
