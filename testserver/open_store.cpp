// What a location names is libpq's to say: a URL or a key=value string it parses is a
// PostgreSQL database, anything else an SQLite path.
#include "testserver/open_store.h"

#include <libpq-fe.h>

#include "testserver/postgres_store.h"
#include "testserver/sqlite_store.h"

namespace testserver {

namespace {

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

bool IsUrl(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// libpq's reading of the location; null (with libpq's reason) when it reads none. A path
// holds no '=' or does not parse: "/srv/line.db" and "a=b.db" are files.
Options Parse(const std::string& location, std::string* reason) {
    if (!IsUrl(location) && location.find('=') == std::string::npos) return nullptr;
    char* message = nullptr;
    Options options(PQconninfoParse(location.c_str(), &message));
    if (message && reason) *reason = message;
    PQfreemem(message);
    while (reason && !reason->empty() && reason->back() == '\n') reason->pop_back();
    return options;
}

const char* ValueOf(const PQconninfoOption* options, const char* keyword) {
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::string(o->keyword) == keyword) return o->val;
    return nullptr;
}

// A value as libpq reads it back in a key=value string.
std::string Quoted(const std::string& value) {
    if (!value.empty() && value.find_first_of(" '\\\t\n") == std::string::npos) return value;
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

// The options given, as key=value pairs, all but the password.
std::string WithoutPassword(const PQconninfoOption* options) {
    std::string out;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (!o->val || std::string(o->keyword) == "password") continue;
        out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + Quoted(o->val);
    }
    return out;
}

}  // namespace

bool IsPostgresLocation(const std::string& location) { return IsUrl(location) || Parse(location, nullptr); }

std::string LocationForLog(const std::string& location) {
    if (!IsPostgresLocation(location)) return location;
    Options options = Parse(location, nullptr);
    return options ? WithoutPassword(options.get()) : "a PostgreSQL URL libpq cannot read";
}

std::unique_ptr<Store> OpenStore(const std::string& location, const std::string& passwordFile, std::string* error,
                                 StoreAccess access) {
    bool readOnly = access == StoreAccess::ReadOnly;
    if (IsPostgresLocation(location)) {
        std::string reason;
        Options options = Parse(location, &reason);
        if (!options) {
            *error = "the PostgreSQL location cannot be read: " + reason;
            return nullptr;
        }
        if (ValueOf(options.get(), "password")) {
            *error = WithoutPassword(options.get()) + ": the " + (IsUrl(location) ? "URL" : "connection string") +
                     " holds a password; put it in a password file (--db-password-file, or libpq's PGPASSFILE "
                     "with mode 600) instead";
            return nullptr;
        }
        return OpenPostgresStore(location, WithoutPassword(options.get()), passwordFile, readOnly, error);
    }
    if (!passwordFile.empty()) {
        *error = "--db-password-file is for a PostgreSQL database";
        return nullptr;
    }
    return OpenSqliteStore(location, readOnly, error);
}

}  // namespace testserver
