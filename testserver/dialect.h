// The SQL a store speaks: the two databases differ in a few words of their statements.
#pragma once

namespace testserver {

enum class Dialect { Sqlite, Postgres };

}  // namespace testserver
