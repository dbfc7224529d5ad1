// Opening the database a location names: a PostgreSQL database or an SQLite file.
#pragma once

#include <memory>
#include <string>

#include "testserver/store.h"

namespace testserver {

// ReadOnly: the database itself refuses every write (an SQLite file opened read-only and never
// created, a PostgreSQL session whose transactions are read-only), for readers such as the
// dashboard. ReadWrite creates or upgrades the schema.
enum class StoreAccess { ReadWrite, ReadOnly };

// "postgresql://..." or "postgres://..." names a PostgreSQL database, anything else an
// SQLite file (created when missing). passwordFile, when not empty, holds the database
// password on its first line. Refuses a schema newer than this server's.
std::unique_ptr<Store> OpenStore(const std::string& location, const std::string& passwordFile, std::string* error,
                                 StoreAccess access = StoreAccess::ReadWrite);
bool IsPostgresLocation(const std::string& location);

// A location fit for messages: a URL without its password.
std::string LocationForLog(const std::string& location);

}  // namespace testserver
