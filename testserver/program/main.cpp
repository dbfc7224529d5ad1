// testserver: the reference test server. Hands out serial numbers and MAC addresses to the
// stations listed in its stations file and keeps the reports they send.
#include <sys/stat.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/net.h"
#include "platform/secret_file.h"
#include "testserver/dashboard/dashboard.h"
#include "testserver/migrate.h"
#include "testserver/open_store.h"
#include "testserver/raise.h"
#include "testserver/report_print.h"
#include "testserver/server.h"

namespace {

// Serve points this at its local server only once that server is open, and sets it back to null
// after Run returns but before the server is destroyed. A signal arriving outside that span finds
// null and does nothing.
testserver::Server* running = nullptr;

// The handler does no more than ask the server to stop. The rest of the shutdown, such as stopping
// the dashboard and logging, runs in Serve once Run has returned.
void OnSignal(int) {
    if (running) running->Stop();
}

// Exit codes: a configuration it cannot use is not mended by starting again (its unit does not
// restart on it); a database it cannot reach may come back (its unit retries).
constexpr int kExitConfiguration = 2;
// Report, Migrate and Serve also return a bare 1 for their failures at run time, so an exit code
// of 1 doesn't tell these cases apart.
constexpr int kExitUnavailable = 1;

// Messages go to stderr, which leaves stdout to results such as the JSON of a report. The text
// passes through %s, so a percent sign in a path or an error is printed as it is. Serve also hands
// this function to the protocol context and the dashboard as their log callback.
void Log(const std::string& text) { std::fprintf(stderr, "testserver: %s\n", text.c_str()); }

// Touches only the address and port, so limits already placed in options survive. DashboardAccess
// uses it with a throwaway ServerOptions to split its own HOST:PORT.
bool ParseListen(const std::string& text, testserver::ServerOptions* options) {
    return platform::ParseHostPort(text, nullptr, &options->address, &options->port);
}

// An empty bound leaves the value already in pool, so the caller passes a pool holding the
// defaults and either end may be given alone. The check then runs on the mixed pair: with only
// --serial-first 480010001, the default last of 480010000 lies below it and the pool is refused.
bool ParsePool(const std::string& first, const std::string& last, uint64_t floor, uint64_t ceiling,
               testserver::Pool* pool, const char* what) {
    if (!first.empty() && !testserver::ParseSerial(first, &pool->first)) {
        Log(std::string("not a number: ") + first);
        return false;
    }
    if (!last.empty() && !testserver::ParseSerial(last, &pool->last)) {
        Log(std::string("not a number: ") + last);
        return false;
    }
    // These three comparisons are enough: with first at or above the floor, last at or below the
    // ceiling and first not above last, both ends lie inside the limits. A pool of a single value,
    // first equal to last, passes.
    if (pool->first < floor || pool->last > ceiling || pool->first > pool->last) {
        char text[160];
        // The casts match %llX, since uint64_t is unsigned long on some platforms.
        std::snprintf(text, sizeof text, "the %s pool must lie within 0x%llX..0x%llX", what,
                      static_cast<unsigned long long>(floor), static_cast<unsigned long long>(ceiling));
        Log(text);
        return false;
    }
    return true;
}

// An SQLite file must exist to be read; a database server is asked.
std::unique_ptr<testserver::Store> OpenExisting(const std::string& db, const std::string& passwordFile,
                                                std::string* error) {
    struct stat st {};
    // OpenStore creates a missing SQLite file, so without this check a mistyped path would yield a
    // new, empty database instead of an error. A PostgreSQL location isn't a path, so stat is
    // skipped for it.
    if (!testserver::IsPostgresLocation(db) && stat(db.c_str(), &st) != 0) {
        *error = db + ": no such database";
        return nullptr;
    }
    return testserver::OpenStore(db, passwordFile, error);
}

// The password file belongs to the target alone; the source is opened with an empty one. The
// source must exist already, while the target goes through OpenStore and may be a new SQLite file.
int Migrate(const std::string& from, const std::string& to, const std::string& passwordFile) {
    std::string error;
    auto source = OpenExisting(from, "", &error);
    // The target is opened only if the source was, so a wrong --from doesn't leave a fresh target
    // file behind. Either failure ends with a null target and its text in error, which is why one
    // check covers both.
    auto target = source ? testserver::OpenStore(to, passwordFile, &error) : nullptr;
    if (!target) {
        Log(error);
        return 1;
    }
    testserver::MigrateResult result = testserver::Migrate(source.get(), target.get(), std::cout, &error);
    if (result == testserver::MigrateResult::Failed) Log(error);
    if (result == testserver::MigrateResult::Overlaps)
        Log(from + " overlaps " + testserver::LocationForLog(to) +
            ": give one of the lines other pools before merging");
    // NothingNew counts as success, so a run that finds nothing left to copy exits with 0. Failed
    // and Overlaps both give 1.
    return result == testserver::MigrateResult::Copied || result == testserver::MigrateResult::NothingNew ? 0 : 1;
}

// The dashboard's address and its access: a token (first line of a file) and TLS for any address
// beyond loopback.
bool DashboardAccess(const std::string& http, const std::string& tokenFile, const std::string& certificate,
                     const std::string& key, web::AccessSettings* out) {
    testserver::ServerOptions parsed;
    if (!ParseListen(http, &parsed)) {
        Log("--http takes HOST:PORT: " + http);
        return false;
    }
    out->host = parsed.address;
    out->port = parsed.port;
    out->tlsCertificate = certificate;
    out->tlsKey = key;
    // Without a token file the token keeps the value AccessSettings gave it. Whether the address
    // may do without one isn't decided here; the settings go on to Dashboard::Start.
    if (!tokenFile.empty()) {
        std::ifstream in(tokenFile);
        if (!in || !std::getline(in, out->token) || out->token.empty()) {
            Log("--http-token-file: no token on the first line of " + tokenFile);
            return false;
        }
        // getline removes only the newline, so a file with CRLF line ends leaves a carriage return
        // on the token: "abc\r" becomes "abc".
        if (!out->token.empty() && out->token.back() == '\r') out->token.pop_back();
        struct stat st {};
        // The mask is 0077, every permission bit of group and others: mode 0640 leaves 0040 and
        // warns, mode 0600 leaves 0 and doesn't. It is only a warning; the token is used either
        // way.
        if (stat(tokenFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            Log(tokenFile + " holds the dashboard's token and can be read by others; chmod 600 it");
    }
    return true;
}

// What serving takes from the command line.
struct ServeSettings {
    // The initial values here are the defaults, since the parser writes only the options that were
    // given. An empty string therefore means "not given", and Serve relies on that to refuse a
    // missing db or stationsPath.
    std::string db, passwordFile, listen = "127.0.0.1:5001", stationsPath;
    // Kept as text so that "not given" stays distinct from any number. ParsePool and OpenLineStore
    // both test for emptiness.
    std::string serialFirst, serialLast, macFirst, macLast;
    testserver::ServerOptions options;
    // Plain seconds for the parser, turned into chrono durations by Serve. 14400 is four hours.
    int identifySeconds = 60, idleSeconds = 14400;
    std::string http, httpTokenFile, httpCertificate, httpKey;
    // Read from AccessSettings itself, so the default is kept in one place.
    double httpSessionHours = web::AccessSettings{}.sessionHours;
};

// These options sit on the app itself because serving is what happens when no subcommand is named.
// --db and --stations aren't marked required here, since the parser would then demand them of the
// subcommands too; Serve checks them instead. The parser keeps pointers into s, so it must outlive
// the parsing.
void AddServeOptions(CLI::App& app, ServeSettings* s) {
    app.add_option("--db", s->db,
                   "SQLite file (created when missing), or a PostgreSQL database: postgresql://[USER@]HOST[:PORT]/DB "
                   "or libpq's key=value string");
    app.add_option("--db-password-file", s->passwordFile,
                   "file holding the PostgreSQL password on its first line (mode 600; default: libpq's PGPASSFILE)");
    app.add_option("--listen", s->listen,
                   "HOST:PORT to listen on, HOST an IPv4 address or name (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--stations", s->stationsPath, "stations file: NAME PASSWORD [LABEL] a line");
    app.add_option("--serial-first", s->serialFirst, "first serial number to hand out (default 470010002)");
    app.add_option("--serial-last", s->serialLast, "last serial number to hand out (default 480010000)");
    app.add_option("--mac-first", s->macFirst, "first MAC address to hand out (default 0x902E87002001)");
    app.add_option("--mac-last", s->macLast, "last MAC address to hand out (default 0x902E87FFFFFF)");
    app.add_option("--max-connections", s->options.maxConnections, "connections served at once")->capture_default_str();
    app.add_option("--max-connections-per-address", s->options.maxPerAddress,
                   "connections served at once from one address")
        ->capture_default_str();
    app.add_option("--identify-seconds", s->identifySeconds,
                   "close a connection that has not identified by then (0: never)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--idle-seconds", s->idleSeconds, "close an identified station silent this long (0: never)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--http", s->http,
                   "HOST:PORT of the dashboard and the stations' uploads of their runs (loopback; any other address "
                   "needs a token and TLS)");
    app.add_option("--http-token-file", s->httpTokenFile,
                   "file holding the dashboard's access token on its first line");
    app.add_option("--http-tls-certificate", s->httpCertificate, "PEM certificate of the dashboard");
    app.add_option("--http-tls-key", s->httpKey, "PEM key of the dashboard");
    app.add_option("--http-session-hours", s->httpSessionHours, "how long a sign-in to the dashboard lasts, in hours")
        ->capture_default_str();
}

struct ReportSettings {
    std::string db, serial;
    bool json = false;
};

// The app owns the returned subcommand; main uses the pointer to ask whether it was named. --db
// fills this subcommand's own settings and must follow the word report, whereas the password file
// goes to a string shared with serving and the other subcommands.
CLI::App* AddReport(CLI::App& app, ReportSettings* s, std::string* passwordFile) {
    CLI::App* report = app.add_subcommand("report", "print what the reports of a unit hold");
    report->add_option("--db", s->db, "SQLite file or PostgreSQL URL or key=value string")->required();
    report->add_option("--db-password-file", *passwordFile, "file holding the PostgreSQL password");
    report->add_option("--serial", s->serial, "serial number, decimal or 0x hexadecimal (default: all)");
    report->add_flag("--json", s->json, "print the reports as JSON");
    return report;
}

int Report(const ReportSettings& s, const std::string& passwordFile) {
    uint64_t serial = 0;
    if (!s.serial.empty() && !testserver::ParseSerial(s.serial, &serial)) {
        Log("not a serial number: " + s.serial);
        return 2;
    }
    std::string error;
    auto store = OpenExisting(s.db, passwordFile, &error);
    // A null pointer stands for every unit, so a serial number of 0 can still be asked for as a
    // filter.
    const uint64_t* wanted = s.serial.empty() ? nullptr : &serial;
    if (!store) {
        Log(error);
        return 1;
    }
    if (s.json) {
        auto json = testserver::ReportsJson(store.get(), wanted, &error);
        // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would
        // throw on the first bad byte and print nothing.
        if (json) std::cout << json->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        else Log(error);
        return json ? 0 : 1;
    }
    if (!testserver::PrintReports(store.get(), wanted, std::cout, &error)) {
        Log(error);
        return 1;
    }
    return 0;
}

struct MigrateSettings {
    std::string from, to;
};

CLI::App* AddMigrate(CLI::App& app, MigrateSettings* s, std::string* passwordFile) {
    CLI::App* migrate = app.add_subcommand("migrate", "copy a line's SQLite file into a shared database");
    migrate->add_option("--from", s->from, "the line's SQLite file")->required();
    migrate->add_option("--to", s->to, "the database to copy into: postgresql://... (or an SQLite file)")->required();
    migrate->add_option("--db-password-file", *passwordFile, "file holding the target's PostgreSQL password");
    return migrate;
}

// An empty serialAbove or macAbove means that the option wasn't given, and Raise then passes no
// value for it.
struct RaiseSettings {
    std::string db, serialAbove, macAbove;
};

CLI::App* AddRaise(CLI::App& app, RaiseSettings* s, std::string* passwordFile) {
    CLI::App* raise = app.add_subcommand(
        "raise", "after a restore: hand out only values above these (never lowers them); prints the next ones");
    raise->add_option("--db", s->db, "SQLite file or PostgreSQL URL or key=value string")->required();
    raise->add_option("--db-password-file", *passwordFile, "file holding the PostgreSQL password");
    raise->add_option("--serial-above", s->serialAbove,
                      "the highest serial number handed out, decimal or 0x hexadecimal");
    raise->add_option("--mac-above", s->macAbove, "the highest MAC address handed out, 90.2E.87.00.20.01 or 0x...");
    return raise;
}

// Both values are parsed before the database is opened, so a mistyped MAC address can't leave the
// serial numbers raised on their own.
int Raise(const RaiseSettings& s, const std::string& passwordFile) {
    std::optional<uint64_t> serial, mac;
    uint64_t value = 0;
    if (!s.serialAbove.empty() && !testserver::ParseSerial(s.serialAbove, &value)) {
        Log("not a serial number: " + s.serialAbove);
        return kExitConfiguration;
    }
    // Copied out here because ParseMac below writes to the same variable.
    if (!s.serialAbove.empty()) serial = value;
    if (!s.macAbove.empty() && !testserver::ParseMac(s.macAbove, &value)) {
        Log("not a MAC address: " + s.macAbove);
        return kExitConfiguration;
    }
    if (!s.macAbove.empty()) mac = value;
    std::string error;
    auto store = OpenExisting(s.db, passwordFile, &error);
    // A failed open skips RaiseFloors, which needs a store; in both cases error holds the text to
    // log.
    if (!store || !testserver::RaiseFloors(store.get(), serial, mac, std::cout, &error)) {
        Log(error);
        return kExitUnavailable;
    }
    return 0;
}

// The stations file, with the service's word on where a copy of it came from.
bool LoadStations(const std::string& path, testserver::Stations* stations) {
    std::string error;
    if (!testserver::Stations::Load(path, stations, &error)) {
        // systemd sets this variable for a service with credentials and puts copies of the named
        // files in that directory. The path in the error would then be one the operator never
        // wrote, so the message says where it comes from.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        // rfind with position 0 can match only at the start, which makes it a prefix test. An
        // empty variable is ruled out first, since an empty prefix would match every path.
        std::string copy = credentials && *credentials && path.rfind(credentials, 0) == 0
                               ? "; this is the service's copy of the file its unit's LoadCredential= names"
                               : "";
        Log(error + " (the stations file holds one station a line: NAME PASSWORD [LABEL])" + copy);
        return false;
    }
    // Loose permissions only bring a warning; the stations are loaded by now and serving goes on.
    if (platform::SecretFileModeOf(path) == platform::SecretFileMode::OpenToOthers)
        Log(path + " holds passwords and can be read by others; chmod 600 it");
    return true;
}

// The line protocol's store, with the pools it agrees on; 0 or the exit code.
int OpenLineStore(const ServeSettings& s, testserver::Pools* pools, std::unique_ptr<testserver::Store>* store) {
    std::string error;
    *store = testserver::OpenStore(s.db, s.passwordFile, &error);
    if (!*store) {
        Log(error);
        return kExitUnavailable;
    }
    // One bound is enough to count a pool as given, even though ParsePool took the other from the
    // defaults.
    testserver::PoolsGiven given{!s.serialFirst.empty() || !s.serialLast.empty(),
                                 !s.macFirst.empty() || !s.macLast.empty()};
    bool differs = false;
    if (!testserver::AgreePools(store->get(), given, pools, &error, &differs)) {
        Log(error);
        // differs separates a disagreement over the pools, which a restart won't mend, from a
        // failure of the database, which may pass.
        return differs ? kExitConfiguration : kExitUnavailable;
    }
    // Logged after AgreePools, which gets pools through a pointer, so the line shows the pools as
    // it left them.
    Log("database " + testserver::LocationForLog(s.db) + "; serial pool " + testserver::PoolText(pools->serial) +
        ", MAC pool " + testserver::PoolText(pools->mac));
    return 0;
}

// The dashboard, and beside it the stations' uploads with their writable store.
std::unique_ptr<dashboard::Dashboard> StartDashboard(const web::AccessSettings& access, const ServeSettings& s,
                                                     const testserver::Stations& stations) {
    std::string error;
    // The dashboard gets the database's location and password file, not the line protocol's store.
    // It also gets the address of stations, so the caller must keep that object alive as long as
    // the dashboard; Serve declares it earlier for this.
    auto board = dashboard::Dashboard::Start({access, s.db, s.passwordFile, &stations, Log}, &error);
    if (!board) Log("dashboard: " + error);
    return board;
}

// Serves the line protocol (and the dashboard) until a signal stops it.
int Serve(ServeSettings& s) {
    // The configuration is checked as far as possible before the database is opened, so a bad
    // option ends with exit code 2 and no database file created.
    if (s.db.empty() || s.stationsPath.empty()) {
        Log("--db and --stations are required");
        return kExitConfiguration;
    }
    s.options.identifyLimit = std::chrono::seconds(s.identifySeconds);
    s.options.idleLimit = std::chrono::seconds(s.idleSeconds);
    testserver::Pools pools;
    if (!ParseListen(s.listen, &s.options)) {
        Log("--listen takes HOST:PORT: " + s.listen);
        return kExitConfiguration;
    }
    if (!ParsePool(s.serialFirst, s.serialLast, testserver::kSerialFloor, testserver::kSerialCeiling, &pools.serial,
                   "serial") ||
        !ParsePool(s.macFirst, s.macLast, testserver::kMacFloor, testserver::kMacCeiling, &pools.mac, "MAC"))
        return kExitConfiguration;
    testserver::Stations stations;
    if (!LoadStations(s.stationsPath, &stations)) return kExitConfiguration;
    std::unique_ptr<testserver::Store> store;
    if (int rc = OpenLineStore(s, &pools, &store)) return rc;
    web::AccessSettings access;
    if (!s.http.empty() && !DashboardAccess(s.http, s.httpTokenFile, s.httpCertificate, s.httpKey, &access))
        return kExitConfiguration;
    // Set apart from the rest because DashboardAccess fills in only the address, the TLS files and
    // the token.
    access.sessionHours = s.httpSessionHours;
    std::string error;
    // Built after OpenLineStore so that it carries the agreed pools. It points at store and
    // stations, which are declared before the server and so are destroyed after it.
    testserver::ProtocolContext context{store.get(), &stations, pools, Log, [] { return platform::WallSeconds(); }};
    auto server = testserver::Server::Open(s.options, context, &error);
    if (!server) {
        Log(error);
        return 1;
    }
    std::unique_ptr<dashboard::Dashboard> board;
    if (!s.http.empty() && !(board = StartDashboard(access, s, stations))) return 1;
    // Set before the handlers are installed, so the first signal caught already finds the server.
    running = server.get();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A station or browser may close its connection while an answer is being written. Ignored,
    // SIGPIPE turns that into a failed write on one connection instead of the end of the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("listening on %s:%u\n", server->Address().c_str(), static_cast<unsigned>(server->Port()));
    if (board) std::printf("dashboard %s\n", board->Url().c_str());
    // stdout is fully buffered when it is a pipe or a file, and Run doesn't return until the
    // server stops. Without the flush, a program waiting for these lines would not see them.
    std::fflush(stdout);
    int rc = server->Run();
    if (board) board->Stop();
    running = nullptr;
    Log("stopped");
    return rc;
}

}  // namespace

// The settings objects are declared before the parsing because the options write straight into
// them. Only one command runs: the first one parsed in the order report, migrate, raise, and
// serving if none was.
int main(int argc, char** argv) {
    CLI::App app{"testserver: serial numbers, MAC addresses and reports for the test stations"};
    // The two literals are joined at compile time, so STATION_VERSION must be defined as a quoted
    // string.
    app.set_version_flag("--version", "testserver " STATION_VERSION);
    ServeSettings serve;
    AddServeOptions(app, &serve);
    ReportSettings report;
    MigrateSettings migrate;
    RaiseSettings raise;
    CLI::App* reportCommand = AddReport(app, &report, &serve.passwordFile);
    CLI::App* migrateCommand = AddMigrate(app, &migrate, &serve.passwordFile);
    CLI::App* raiseCommand = AddRaise(app, &raise, &serve.passwordFile);
    // A value here means that the run ends with that exit code, before any settings are used.
    if (auto exitCode = platform::ParseCommandLine(app, argc, argv)) return *exitCode;
    if (reportCommand->parsed()) return Report(report, serve.passwordFile);
    if (migrateCommand->parsed()) return Migrate(migrate.from, migrate.to, serve.passwordFile);
    if (raiseCommand->parsed()) return Raise(raise, serve.passwordFile);
    return Serve(serve);
}
