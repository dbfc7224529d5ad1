// The store on a PostgreSQL database that several servers share.
#pragma once

#include <memory>

#include "testserver/store.h"

namespace testserver {

// location: a URL or key=value string libpq reads, without a password (shown: the same for
// messages). The password comes from passwordFile (its first line) when given, else from
// libpq's password file (PGPASSFILE). readOnly: a session whose transactions are all read-only.
std::unique_ptr<Store> OpenPostgresStore(const std::string& location, const std::string& shown,
                                         const std::string& passwordFile, bool readOnly, std::string* error);

}  // namespace testserver
