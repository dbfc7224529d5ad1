// The store on a PostgreSQL database that several servers share.
#pragma once

#include <memory>

#include "testserver/store.h"

namespace testserver {

// url: postgresql://[USER@]HOST[:PORT]/DB[?...], without a password: the password comes from
// passwordFile (its first line) when given, else from libpq's password file (PGPASSFILE).
// readOnly: a session whose transactions are all read-only.
std::unique_ptr<Store> OpenPostgresStore(const std::string& url, const std::string& passwordFile, bool readOnly,
                                         std::string* error);

// The URL with any password taken out (of the user part and of the parameters).
std::string UrlWithoutPassword(const std::string& url);

}  // namespace testserver
