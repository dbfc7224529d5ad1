// The dashboard's questions on a database of a factory's runs, against the same questions on a
// database of 1,000 runs, on the store given (SQLite file or PostgreSQL). Run by hand:
//
//   bench_dashboard_queries generate LOCATION N     fills an empty database with N runs
//   DASHBOARD_BENCH_SMALL=LOC1 DASHBOARD_BENCH_LARGE=LOC2 bench_dashboard_queries
//
// Each benchmark asks its question alternately of the small database (1,000 runs) and of the
// large one, DASHBOARD_BENCH_ROUNDS times (default 40), and reports the large one's p50 and
// p95 in milliseconds and each over the small one's (`p50_ratio`, `p95_ratio`).
//
// How the generator draws a line's runs (seeded, the same every time): 8 stations line-1..8,
// each of 4 fixtures bench-1..4, 3,000 runs a day (so 1,000,000 runs span 333 days and 1,000
// runs 8 hours), the last of them on 2027-01-01. A unit is handed its serial when its first run
// starts, then is calibrated and has its production run; a run passes 90%, fails 6%, is a
// station fault 2%, interrupted 1%, incomplete 1%; a unit retries a step it did not pass up to
// 3 times, then is scrapped. Every run has 30-40 tests (uniform) of a list of 40 names; a
// failing run fails one test drawn with weights 1/k (the Pareto has a head and a tail), the ones
// after it not run; a station fault runs none, an interrupted run stops in one. 2% of a passed
// run's tests are warnings. 1% of the runs are of no known unit (the factory default serial),
// 0.5% of the serials are handed out and never seen again, and so are 0.3% of the MACs (a
// production run that wrote none). Stations of a unit's steps are drawn at random. Each run's
// measurements are drawn as bench/dashboard/measurement_queries.h says.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/dashboard/measurement_queries.h"
#include "testserver/dashboard/fleet.h"
#include "testserver/open_store.h"
#include "testserver/raise.h"
#include "testserver/run_record.h"

namespace {

using testserver::AllocationKind;
using testserver::Store;

constexpr int64_t kEnd = 1798761600;  // 2027-01-01 00:00 UTC: the day after the last run
constexpr int64_t kRunsPerDay = 3000;
constexpr int kStations = 8, kFixtures = 4, kTestNames = 40, kMaxTries = 3;
constexpr uint64_t kFirstSerial = 470100000, kFirstMac = 0x902E87000000;

std::string IsoTime(int64_t at) {
    char text[32];
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(at);
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

class Generator {
public:
    Generator(Store& store, int64_t runs) : store_(store), total_(runs), at_(kEnd - runs * 86400 / kRunsPerDay) {
        for (int k = 1; k <= kTestNames; ++k) weights_.push_back(1.0 / k);
    }

    bool Run() {
        if (!store_.BeginBatch()) return false;
        while (made_ < total_) {
            if (Draw(1000) < 5) Give(AllocationKind::Serial, nextSerial_++);  // lost
            if (!Unit()) return false;
            if (pending_ >= 20) {  // inside the 2 s a PostgreSQL transaction has, on a busy machine too
                if (!store_.CommitBatch() || !store_.BeginBatch()) return false;
                pending_ = 0;
            }
        }
        return store_.CommitBatch();
    }

private:
    int Draw(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    bool Give(AllocationKind kind, uint64_t value) {
        return store_.Import({kind, value, "line-" + std::to_string(1 + Draw(kStations)), "10.0.0.9:40000", at_}) ==
               testserver::StoreResult::Ok;
    }

    std::string Status() {
        int d = Draw(100);
        return d < 90 ? "passed" : d < 96 ? "failed" : d < 98 ? "station-fault" : d < 99 ? "interrupted" : "incomplete";
    }

    bool Unit() {
        const bool known = Draw(100) != 0;
        const uint64_t serial = known ? nextSerial_++ : 0;
        if (known && !Give(AllocationKind::Serial, serial)) return false;
        for (const char* step : {"calibration", "production"}) {
            bool passed = false;
            for (int tries = 0; tries < kMaxTries && !passed && made_ < total_; ++tries) {
                std::string status = Status();
                if (!Save(serial, step, status)) return false;
                passed = status == "passed";
            }
            if (!passed || made_ >= total_) break;
        }
        return true;
    }

    bool Save(uint64_t serial, const std::string& step, const std::string& status) {
        testserver::UploadedRun run;
        char runId[40];
        std::snprintf(runId, sizeof runId, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(made_ >> 20),
                      static_cast<unsigned long long>(made_));
        run.runId = runId;
        run.station = "line-" + std::to_string(1 + Draw(kStations));
        run.fixture = "bench-" + std::to_string(1 + Draw(kFixtures));
        run.operatorName = "op-" + std::to_string(1 + Draw(20));
        if (serial) run.unit = run.serial = serial;
        run.step = step;
        run.suite = 2;
        run.status = status;
        at_ += 86400 / kRunsPerDay;
        run.startedAt = at_ + Draw(20);
        run.endedAt = *run.startedAt + 200 + Draw(200);
        run.receivedAt = *run.endedAt + 1;
        run.peer = "10.0.0." + std::to_string(10 + Draw(kStations)) + ":40000";
        if (step == "production" && status == "passed") {
            const uint64_t mac = nextMac_++;
            if (!Give(AllocationKind::Mac, mac)) return false;
            if (Draw(1000) >= 3) run.mac = testserver::MacText(mac);
        }
        const int count = 30 + Draw(11);
        const int failing = status == "failed" ? std::min(count - 1, Pick()) : -1;
        const int stop = status == "interrupted" ? Draw(count) : -1;
        nlohmann::json tests = nlohmann::json::array();
        for (int k = 0; k < count; ++k) {
            std::string s = "Passed";
            if (status == "station-fault" || status == "incomplete" || (failing >= 0 && k > failing) ||
                (stop >= 0 && k > stop))
                s = "not-run";
            else if (k == failing) s = "Failed";
            else if (k == stop) s = "interrupted";
            else if (Draw(50) == 0) s = "Warning";
            const std::string name = "Test " + std::to_string(k + 1);
            const double seconds = 1.0 + Draw(900) / 100.0;
            run.tests.push_back({name, s, s == "Failed" ? "out of tolerance" : "", seconds});
            tests.push_back({{"index", k}, {"name", name}, {"status", s}, {"durationSeconds", seconds}});
        }
        bench_measurements::Measure(made_, &tests, &run);
        nlohmann::json record = {{"schema", 1},
                                 {"runId", run.runId},
                                 {"status", status},
                                 {"step", step},
                                 {"suite", 2},
                                 {"fixture", *run.fixture},
                                 {"serialNumber", serial ? serial : 470010000},
                                 {"mac", run.mac ? nlohmann::json(*run.mac) : nlohmann::json(nullptr)},
                                 {"startTime", IsoTime(*run.startedAt)},
                                 {"endTime", IsoTime(*run.endedAt)},
                                 {"tests", tests}};
        run.record = record.dump();
        run.sha256 = testserver::Sha256Hex(run.record);
        testserver::RunSaved saved;
        if (store_.SaveRun(run, &saved) != testserver::StoreResult::Ok) return false;
        ++made_;
        ++pending_;
        return true;
    }

    // A test's position drawn with weights 1/k.
    int Pick() { return std::discrete_distribution<int>(weights_.begin(), weights_.end())(random_); }

    Store& store_;
    int64_t total_, made_ = 0, pending_ = 0, at_;
    uint64_t nextSerial_ = kFirstSerial, nextMac_ = kFirstMac;
    std::mt19937_64 random_{40};
    std::vector<double> weights_;
};

std::unique_ptr<Store> Open(const char* variable) {
    const char* location = std::getenv(variable);
    if (!location) return nullptr;
    std::string error;
    auto store = testserver::OpenStore(location, "", &error, testserver::StoreAccess::ReadOnly);
    if (!store) std::fprintf(stderr, "%s: %s\n", variable, error.c_str());
    return store;
}

struct Stores {
    std::unique_ptr<Store> small = Open("DASHBOARD_BENCH_SMALL");
    std::unique_ptr<Store> large = Open("DASHBOARD_BENCH_LARGE");
};

Stores& Both() {
    static Stores stores;
    return stores;
}

// The serial of a unit with runs, near the middle of the database's serials.
uint64_t SomeUnit(Store& store) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string error;
    store.Query("SELECT unit FROM runs WHERE unit IS NOT NULL AND id = (SELECT MAX(id) / 2 + 1 FROM runs)", {}, &rows,
                &error);
    if (rows.empty() || !rows[0][0]) store.Query("SELECT MIN(unit) FROM runs", {}, &rows, &error);
    return rows.empty() || !rows[0][0] ? kFirstSerial : std::strtoull(rows[0][0]->c_str(), nullptr, 10);
}

using Question = bool (*)(Store&, nlohmann::json*, std::string*);

double Percentile(std::vector<double> times, double p) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))];
}

void Ask(benchmark::State& state, Question question) {
    Stores& s = Both();
    if (!s.small || !s.large) {
        state.SkipWithError("set DASHBOARD_BENCH_SMALL and DASHBOARD_BENCH_LARGE to the two databases");
        return;
    }
    const char* roundsText = std::getenv("DASHBOARD_BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(2, std::atoi(roundsText)) : 40;
    std::vector<double> small, large;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            for (auto [store, times] : {std::pair{s.small.get(), &small}, std::pair{s.large.get(), &large}}) {
                nlohmann::json out;
                std::string error;
                auto start = std::chrono::steady_clock::now();
                if (!question(*store, &out, &error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                times->push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                benchmark::DoNotOptimize(out);
            }
        }
    }
    state.counters["p50_ms"] = Percentile(large, 0.5);
    state.counters["p95_ms"] = Percentile(large, 0.95);
    state.counters["small_p50_ms"] = Percentile(small, 0.5);
    state.counters["p50_ratio"] = Percentile(large, 0.5) / Percentile(small, 0.5);
    state.counters["p95_ratio"] = Percentile(large, 0.95) / Percentile(small, 0.95);
}

constexpr dashboard::Span kLast30Days{kEnd - 30 * 86400, kEnd};
constexpr dashboard::Span kLastDay{kEnd - 86400, kEnd};

void Overview(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetYield(s, kLast30Days, o, e); });
}
void YieldOfADay(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetYield(s, kLastDay, o, e); });
}
void Pareto(benchmark::State& state) {
    Ask(state,
        [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetPareto(s, kLast30Days, o, e); });
}
void LostUnits(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::LostUnits(s, kLast30Days, o, e); });
}
void UnitPage(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::UnitRuns(s, SomeUnit(s), o, e); });
}

void MeasurementChart(benchmark::State& state) {
    Ask(state,
        [](Store& s, nlohmann::json* o, std::string* e) { return bench_measurements::ChartOfOne(s, kEnd, o, e); });
}
void MeasurementOverview(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return bench_measurements::Overview(s, kEnd, o, e); });
}

BENCHMARK(Overview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(YieldOfADay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Pareto)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LostUnits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(UnitPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MeasurementChart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MeasurementOverview)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "generate") {
        std::string error;
        auto store = testserver::OpenStore(argv[2], "", &error);
        if (!store) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        Generator generator(*store, std::atoll(argv[3]));
        if (!generator.Run()) {
            std::fprintf(stderr, "generating: %s\n", store->LastError().c_str());
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
