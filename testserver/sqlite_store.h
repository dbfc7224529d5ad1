// The store on an SQLite file.
#pragma once

#include <memory>

#include "testserver/store.h"

namespace testserver {

// readOnly: opened read-only, never created.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, bool readOnly, std::string* error);

}  // namespace testserver
