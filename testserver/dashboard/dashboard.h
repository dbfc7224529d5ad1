// The test server's read-only dashboard: yield and failures of the runs the server heard
// about, a unit's history, and control charts of the calibration constants, as pages and as
// JSON and CSV. It reads the database through a connection of its own and offers nothing that
// changes it; beside it, the stations' uploads of their runs (records_route.h) write through
// another. Served by the station's web layer with its access rules (loopback by default; a
// token and TLS for any other address).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "testserver/dashboard/records_route.h"
#include "testserver/store.h"
#include "web/server.h"

namespace dashboard {

struct DashboardOptions {
    web::AccessSettings access;
    std::string database;      // as the server's --db
    std::string passwordFile;  // as the server's --db-password-file
    // The stations whose runs POST /api/records takes; null: the route is not served.
    const testserver::Stations* stations = nullptr;
    std::function<void(const std::string&)> log{};
    platform::Clock* clock = nullptr;  // nullptr: real time
};

class Dashboard {
public:
    // Opens the database and starts serving; nullptr with a message when either fails.
    static std::unique_ptr<Dashboard> Start(const DashboardOptions& options, std::string* error);
    ~Dashboard();
    std::string Url() const { return server_->Url(); }
    void Stop();

private:
    Dashboard() = default;
    void Routes();
    void YieldRoutes();        // the yield by day and station and the failures' Pareto
    void FleetRoutes();        // yield, Pareto and lost units of the uploaded runs, in SQL
    void ConstantRoutes();     // the calibration constants' control charts
    void MeasurementRoutes();  // any measurement's chart and capability, and the overview by Cpk
    void UnitRoutes();         // one unit's history
    // The calibration reports, read under the store's lock; false with a 500 answered.
    bool CalibrationReports(std::vector<testserver::Report>* out, web::Response& r);

    std::unique_ptr<testserver::Store> store_;
    std::mutex storeMutex_;                  // one connection, many request threads
    std::unique_ptr<RecordsRoute> records_;  // with its writable store
    std::unique_ptr<web::WebServer> server_;
};

}  // namespace dashboard
