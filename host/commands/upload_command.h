// `station upload`: sends the records waiting in the results folder's outbox to the fleet
// server and says how many went and how many wait.
#pragma once

#include <string>

namespace host {

constexpr int kExitUploadWaiting = 1;  // some records still wait
constexpr int kExitUploadCannot = 3;   // no [fleet] url, or the folder cannot be read

// Exit code: 0 nothing left waiting, 1 some still wait, 3 no [fleet] (or a wrong one) or the
// results folder or its outbox cannot be read.
int UploadCommand(const std::string& resultsDir);

}  // namespace host
