// Records of runs that outlast the console: a JSON file per unit and run, and JUnit XML.
#pragma once

#include <string>

#include "host/runner.h"

namespace host {

struct RunIdentity {
    std::string station;     // the station's name
    std::string modulePath;
    std::string preset;      // the panel's preset that started the run; empty from a terminal
};

// The run as JSON text.
std::string RunRecordJson(const RunOutcome& outcome, const RunIdentity& identity);

// Writes the record into dir (created when missing) under a name made of the unit's serial
// number, the suite and the run's start time; written whole or not at all. Returns the path,
// or an empty text with a message.
std::string WriteRunRecord(const RunOutcome& outcome, const RunIdentity& identity, const std::string& dir,
                           std::string* error);

// A free path for a new record of the run in dir (created when missing), named as above.
std::string NewRecordPath(const RunOutcome& outcome, const std::string& dir, std::string* error);

// JUnit XML of the run: one test case per listed test; tests that did not run are skipped.
std::string RunJUnitXml(const RunOutcome& outcome, const RunIdentity& identity);
bool WriteJUnit(const RunOutcome& outcome, const RunIdentity& identity, const std::string& path, std::string* error);

// Writes text to path through a temporary file and a rename; a private file is readable by its
// owner only from the moment it appears under its name.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error, bool privateFile = false);

}  // namespace host
