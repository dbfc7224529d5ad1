#include "testserver/open_store.h"

#include "testserver/postgres_store.h"
#include "testserver/sqlite_store.h"

namespace testserver {

bool IsPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string LocationForLog(const std::string& location) {
    return IsPostgresLocation(location) ? UrlWithoutPassword(location) : location;
}

std::unique_ptr<Store> OpenStore(const std::string& location, const std::string& passwordFile, std::string* error,
                                 StoreAccess access) {
    bool readOnly = access == StoreAccess::ReadOnly;
    if (IsPostgresLocation(location)) return OpenPostgresStore(location, passwordFile, readOnly, error);
    if (!passwordFile.empty()) {
        *error = "--db-password-file is for a PostgreSQL database";
        return nullptr;
    }
    return OpenSqliteStore(location, readOnly, error);
}

}  // namespace testserver
