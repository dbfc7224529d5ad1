/*
 * Runs a suite of the module test by test on one shared TestContext and gathers the results in a
 * RunOutcome. StartSession has the module fill the context and the slots; ListSuite ends there,
 * while RunSuite goes on to call each slot's function, copy what it left in the context into a
 * record, and send events. The context carries unit facts, device handles and earlier result lines
 * from one test to the next, so the tests depend on their order. However the loop ends, the same
 * closing steps follow it.
 */
#include "host/run/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/run/console_capture.h"
#include "host/run/run_flags.h"
#include "platform/clock.h"
#include "src/module/run_status.h"

namespace host {

// True also for an empty list of records, and it does not look at interrupted; Status covers both.
bool RunOutcome::AllPassed() const {
    if (stopped || stationFault) return false;
    for (const TestRecord& t : tests) {
        if (t.status != Passed) return false;
    }
    return true;
}

std::string_view RunOutcome::Status() const {
    // The order ranks the causes: a station fault hides an interruption, and either hides the test
    // results.
    if (stationFault) return run_status::kStationFault;
    if (interrupted) return run_status::kInterrupted;
    // The count guards against a run that is short of records: 3 passed records of 5 listed tests
    // give failed.
    return AllPassed() && static_cast<int32_t>(tests.size()) == testCount ? run_status::kPassed : run_status::kFailed;
}

namespace {
// The context points into lines, so all three live together and must outlast the last test call.
struct Session {
    TestContext context{};
    TestSlot slots[MaxTestSlots]{};
    std::vector<std::string> lines;
};

bool StartSession(const Module& module, int32_t suite, uint32_t runFlags, Session* session, RunOutcome* outcome,
                  std::string* error) {
    GetTestListFunction getTestList = module.Find(suite);
    if (!getTestList) {
        *error = "the test module has no suite " + std::to_string(suite);
        return false;
    }
    std::memset(&session->context, 0, sizeof session->context);
    session->context.runFlags = runFlags;
    // Set before the module's function is called, so a suite that leaves it alone keeps
    // NoReportIndex, which ListJson writes as null.
    session->context.reportIndex = NoReportIndex;
    const char* version = nullptr;
    getTestList(&session->context, session->slots, &version);
    outcome->suite = suite;
    outcome->startTime = platform::NowSeconds();
    outcome->runFlags = runFlags;
    outcome->versionText = version ? version : "";
    outcome->testCount = session->context.testCount;
    outcome->reportIndex = session->context.reportIndex;
    outcome->names.clear();
    int32_t count = session->context.testCount;
    // Checked before any slot is read, as a count outside 0..MaxTestSlots would take the loop past
    // the array. On this failure the outcome holds the bad count and no names.
    if (count < 0 || count > MaxTestSlots) {
        *error = "the suite listed " + std::to_string(count) + " tests";
        return false;
    }
    for (int32_t k = 0; k < count; ++k) {
        outcome->names.emplace_back(session->slots[k].name ? session->slots[k].name : "");
    }
    return true;
}
}  // namespace

bool ListSuite(const Module& module, int32_t suite, uint32_t runFlags, RunOutcome* outcome, std::string* error) {
    auto session = std::make_unique<Session>();
    return StartSession(module, suite, runFlags, session.get(), outcome, error);
}

nlohmann::ordered_json ListJson(const RunOutcome& listed) {
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    // The index is the position in names, which is also the slot number RunSuite uses for the
    // test.
    for (size_t k = 0; k < listed.names.size(); ++k) tests.push_back({{"index", k}, {"name", listed.names[k]}});
    return {{"module", listed.versionText},
            {"suite", listed.suite},
            {"runFlags", RunFlagsHex(listed.runFlags)},
            {"runFlagNames", RunFlagsText(listed.runFlags)},
            {"testCount", listed.testCount},
            {"reportIndex", listed.reportIndex == NoReportIndex ? nlohmann::ordered_json(nullptr)
                                                                : nlohmann::ordered_json(listed.reportIndex)},
            {"tests", std::move(tests)}};
}

std::string ResultLine(const TestRecord& record) {
    std::string line = record.name + " " + run_status::TestStatusName(record.status);
    if (!record.resultText.empty()) line += " " + record.resultText;
    // Runs over the name as well as the text, and swaps one character for one blank, so the length
    // stays: "4.9{V}" becomes "4.9 V ".
    for (char& c : line) {
        if (c == ';' || c == '{' || c == '}' || c == '\r' || c == '\n') c = ' ';
    }
    return line;
}

namespace {
void CopyUnitFacts(const TestContext& context, RunOutcome* outcome) {
    outcome->serialNumber = context.serialNumber;
    outcome->firmwareVersion = context.firmwareVersion;
    outcome->bootloaderVersion = context.bootloaderVersion;
}

// Whether the run must end as a station fault (its records cannot be kept); notes why.
bool Faulted(const RunControl& control, RunOutcome* outcome) {
    CheckLine check;
    // Without a callback there is no fault.
    if (!control.fault || !control.fault(&check)) return false;
    outcome->stationFault = true;
    outcome->failedChecks = {check};
    return true;
}

// The module's measurement sink for one run: each measurement goes into the running test's
// record and out as an event.
struct MeasurementCollector {
    RunEvents* events = nullptr;
    // Null except while a test function runs; it points at the record that is being filled.
    TestRecord* test = nullptr;
    // Static, because the module takes a plain function pointer; the object comes back through
    // user.
    static void Take(void* user, const char* name, double value, double low, double high, const char* unit,
                     int32_t outcome) {
        auto* self = static_cast<MeasurementCollector*>(user);
        if (self->test == nullptr) return;
        // The name and unit are copied into strings here, so the record does not depend on the
        // module's pointers after the call.
        Measurement m{name ? name : "", value, low, high, unit ? unit : "", outcome};
        self->test->measurements.push_back(m);
        // Passes the stored element by reference. The next push_back may move it, so a consumer
        // that wants to keep it has to copy it.
        self->events->Measured(self->test->index, self->test->measurements.back());
    }
};

// Handles the run leaves open (the reporting test did not run, or the run was stopped) are
// closed, each once; closing one the reporting test already closed only returns a code.
void CloseDevices(const Module& module, const TestContext& context) {
    // A handle of 0 means none. With handles 5, 5, 0, 7 the second 5 is found among the earlier
    // entries, so 5 and 7 are closed once each.
    for (int k = 0; k < 4; ++k) {
        int32_t handle = context.devices[k];
        if (handle == 0) continue;
        bool seen = false;
        for (int j = 0; j < k; ++j) seen = seen || context.devices[j] == handle;
        if (!seen) module.CloseDevice(handle);
    }
}
}  // namespace

// Returns false only when the suite cannot be listed. Failed tests, stops and faults return true
// and are told through the outcome.
bool RunSuite(const Module& module, int32_t suite, uint32_t runFlags, const RunControl& control, RunOutcome* outcome,
              std::string* error) {
    auto session = std::make_unique<Session>();
    if (!StartSession(module, suite, runFlags, session.get(), outcome, error)) return false;
    // The base class ignores each event, so the loop can send them without testing for null.
    RunEvents none;
    RunEvents& events = control.events ? *control.events : none;
    TestContext& context = session->context;
    int32_t count = context.testCount;
    // A short string may keep its characters inside the object, so a growing vector would move
    // them and leave the context's resultLines pointing at freed memory.
    session->lines.reserve(count);
    outcome->tests.clear();
    outcome->stopped = false;
    outcome->stopReason.clear();
    outcome->interrupted = false;
    MeasurementCollector collector{&events, nullptr};
    SetMeasurementSinkFunction setSink = module.FindMeasurementSink();
    // The module now holds the address of a local object, so the sink has to be taken out again
    // before this function returns.
    if (setSink) setSink(&MeasurementCollector::Take, &collector);
    events.RunStarted(*outcome);
    for (int32_t k = 0; k < count; ++k) {
        // Asked before the stop request: when both hold, the run ends as a station fault and
        // interrupted stays false.
        if (Faulted(control, outcome)) break;
        if (control.stop && control.stop->load()) {
            outcome->interrupted = true;
            break;
        }
        TestSlot& slot = session->slots[k];
        TestRecord record;
        record.index = k;
        record.name = outcome->names[k];
        events.TestStarted(*outcome, k);
        // Some tests leave status and text untouched when they pass.
        context.status = Passed;
        context.resultText[0] = '\0';
        record.startTime = platform::NowSeconds();
        ConsoleCapture capture;
        // If capture is not wanted or cannot begin, the test still runs and its record has an
        // empty console text.
        bool capturing = control.captureConsole &&
                         capture.Begin([&events, k](std::string_view text) { events.TestOutput(k, text); });
        // The duration comes from the steady clock, which does not jump when the system time is
        // set; startTime comes from the station clock.
        auto begin = std::chrono::steady_clock::now();
        collector.test = &record;
        // A slot without a function counts as a return of 1. The run then ends as stopped, so
        // AllPassed is false even though the status still reads Passed.
        record.returned = slot.function ? slot.function(&context) : 1;
        collector.test = nullptr;
        record.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (capturing) record.console = capture.End();
        // A test may have filled the buffer to its last byte; without this terminator the copy
        // into resultText below would read past the end.
        context.resultText[sizeof context.resultText - 1] = '\0';
        record.status = context.status;
        record.resultText = context.resultText;
        slot.status = context.status;
        // Leaves one byte for the terminator, so a text longer than the slot's buffer is cut there
        // while the record keeps it whole.
        size_t keep = std::min(record.resultText.size(), sizeof slot.resultText - 1);
        std::memcpy(slot.resultText, record.resultText.data(), keep);
        slot.resultText[keep] = '\0';
        session->lines.push_back(ResultLine(record));
        // resultLines point into lines, which never reallocates (reserved above).
        context.resultLines[k] = session->lines.back().c_str();
        // The null marks the end of the lines so far; the next test's line takes its place and
        // moves the mark on by one.
        context.resultLines[k + 1] = nullptr;
        // Done before TestEnded, so consumers see the unit's facts including what this test
        // changed.
        CopyUnitFacts(context, outcome);
        outcome->tests.push_back(record);
        events.TestEnded(*outcome, outcome->tests.back());
        // Only the return value stops the run here; a failed status with another return value lets
        // the next test go on. As this comes before the serial check, stopReason stays empty when
        // both apply.
        if (record.returned == 1) {
            outcome->stopped = true;
            break;
        }
        // Nothing more is done to, or reported of, a unit that is not the one scanned.
        if (!(runFlags & AssignSerial) && run_status::IsWrongUnit(control.scannedSerial, outcome->serialNumber)) {
            outcome->stopped = true;
            outcome->stopReason = run_status::WrongUnitReason(control.scannedSerial, outcome->serialNumber);
            break;
        }
    }
    // Catches a fault that arose during the last test, or in one that stopped the run. A fault
    // already noted is not asked about again, so its check is kept.
    if (!outcome->stationFault) Faulted(control, outcome);
    if (setSink) setSink(nullptr, nullptr);
    // If no test ran, this is the only copy, with whatever the listing left in the context.
    CopyUnitFacts(context, outcome);
    CloseDevices(module, context);
    outcome->endTime = platform::NowSeconds();
    events.RunEnded(*outcome);
    return true;
}

}  // namespace host
