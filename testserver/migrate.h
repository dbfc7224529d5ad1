// Copies one line's database into another (a factory's): the values handed out, the reports
// and the runs the stations uploaded. A value the target already holds for another station, or
// a run it holds with another record, is an overlap: then nothing is copied and every overlap
// is listed. What the target holds already is not copied again,
// even by copies running at once: each is one transaction under the allocation lock.
#pragma once

#include <ostream>
#include <string>

#include "testserver/store.h"

namespace testserver {

enum class MigrateResult { Copied, NothingNew, Overlaps, Failed };

// Writes what it did, or the overlaps, to out; the reason of a failure to *error.
MigrateResult Migrate(Store* from, Store* to, std::ostream& out, std::string* error);

}  // namespace testserver
