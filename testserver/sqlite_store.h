// The store on an SQLite file.
#pragma once

#include "testserver/store.h"

namespace testserver {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, std::string* error);

}  // namespace testserver
