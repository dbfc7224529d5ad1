// `station results`: the runs a records folder holds, newest first, with how each ended and the
// tests that did not pass.
#pragma once

#include "host/records/find_results.h"

namespace host {

// Prints the runs; each refused file on stderr with why. Exit code 0, 2 on a bad query or a
// folder that cannot be read.
int ResultsCommand(const ResultsQuery& query);

}  // namespace host
