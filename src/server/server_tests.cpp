/*
 * Connects the run to the test server and reports its calibration and test results there. The
 * connect test reads the settings, opens the link and stores a borrowed pointer to it in the
 * context, so it has to run before the two report tests, which send over that link. Outcomes are
 * written into the context as status and result text.
 */
#include "src/server/server_tests.h"

#include <cmath>
#include <memory>
#include <string>

#include "cvm/cvm.h"
#include "src/calibration/cal_table.h"
#include "src/module/result_text.h"
#include "src/server/server_link.h"
#include "src/server/server_reports.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

// Host and password are required; a missing port or timeout keeps the value already in settings.
// Such a missing key can still leave a message in error, so error counts only when the result is
// false.
bool ReadServerSettings(ServerSettings* settings, std::string* error) {
    if (station::SettingString(kServerHostSetting, &settings->host, error) != 0) return false;
    int64_t port = 0;
    int32_t code = station::SettingInteger(kServerPortSetting, &port, error);
    if (code == 0) {
        // Checked before the cast, which would otherwise turn 65537 into port 1.
        if (port < 1 || port > 65535) {
            *error = std::string(kServerPortSetting) + " must lie in 1..65535";
            return false;
        }
        settings->port = static_cast<uint16_t>(port);
    } else if (code != station::kSettingsMissingKey) {
        return false;
    }
    if (station::SettingU32(kServerPasswordSetting, &settings->password, error) != 0) return false;
    double seconds = 0.0;
    code = station::SettingChecked(kServerTimeoutSetting, &seconds, error);
    if (code == 0) {
        // Rounding up keeps a tiny limit above zero: 0.0004 s becomes 1 ms, while 0 would make
        // OpenServerLink use its default. The setting's upper bound keeps the product within
        // int32_t.
        settings->timeoutMs = static_cast<int32_t>(std::ceil(seconds * 1000.0));
    } else if (code != station::kSettingsMissingKey) {
        return false;
    }
    return true;
}

namespace {

TestServerLink* LinkOf(TestContext* context) { return context->serverLink; }

// The link of the run, made by its connect test and kept for its later tests. The next connect
// (the next run's) closes and frees it, so a process holds at most one link and one socket.
std::unique_ptr<TestServerLink>& RunLink() {
    static std::unique_ptr<TestServerLink> link;
    return link;
}

}  // namespace

int32_t ConnectToDuzeduServer(TestContext* context) {
    std::unique_ptr<TestServerLink>& owned = RunLink();
    // The link has no destructor that closes its socket, so this must come before the old object
    // is replaced. On the first connect the pointer is null and nothing happens.
    CloseServerLink(owned.get());
    owned = std::make_unique<TestServerLink>();
    TestServerLink* link = owned.get();
    // Set before the settings are read, so refused settings still leave the context a valid link
    // with socket -1.
    context->serverLink = link;

    ServerSettings settings;
    std::string error;
    if (!ReadServerSettings(&settings, &error)) {
        Fail(context, error.c_str());
        return 1;
    }
    int32_t result = OpenServerLink(link, ServerAddress{settings.host.c_str(), settings.port, settings.timeoutMs},
                                    kStationName, kStationVersion, kClientIdentifier, settings.password);
    settings.password = 0;
    if (result == kLinkDnsFailed) {
        Fail(context, "Could not find IP for ");
        AppendResultText(context, settings.host.c_str());
        AppendResultText(context, " ");
    } else if (result != 0) {
        // The number may be a link code such as kLinkNoStatus (10), a socket error number or the
        // server's own status.
        FailFormat(context, "Connection Error ", "(%i)", result);
    } else {
        context->status = Passed;
        SetResultText(context, "Connected to Server");
    }
    return 0;
}

int32_t ReportCalibration(TestContext* context) {
    context->status = Passed;
    const char* names[kCalConstantCount];
    // Names and measured values are paired by index, so CalTable and results.measured must keep
    // the same order.
    for (int32_t i = 0; i < kCalConstantCount; ++i) names[i] = CalTable[i].name;
    CalibrationItem items[kCalibrationItemCount];
    const CalibrationResults& results = Calibration();
    BuildCalibrationItems(names, results.measured, results.meterName, results.meterSerial, items);
    int32_t result = SendCalibration(LinkOf(context), items, context->serialNumber);
    if (result != 0) return CommFailure(context, result);
    SetResultText(context, "Sent ");
    AppendResultFormat(context, "%i cal points. ", kCalibrationItemCount);
    return 0;
}

int32_t ReportTestResults(TestContext* context) {
    context->status = Passed;
    // The report leaves out itself and, in a calibration run, the calibration log before it.
    int32_t count = context->testCount - ((context->runFlags & CalibrationRun) ? 2 : 1);
    constexpr int32_t kMaxLines = static_cast<int32_t>(sizeof context->resultLines / sizeof context->resultLines[0]);
    if (count > kMaxLines) count = kMaxLines;
    int32_t n = 0;
    while (n < count && context->resultLines[n] != nullptr) ++n;

    // With a jig the report goes out as "test" from the 16000-byte buffer, otherwise as "qtest"
    // from the 4096-byte one, where a long run loses its tail sooner.
    int32_t result = (context->runFlags & JigAttached)
                         ? SendTestReport(LinkOf(context), context->resultLines, n, context->serialNumber)
                         : SendShortTestReport(LinkOf(context), context->resultLines, n, context->serialNumber);
    if (result != 0) return CommFailure(context, result);
    SetResultText(context, "Sent ");
    AppendResultFormat(context, "%i results. ", n);
    for (int32_t handle : context->devices) CVM_Close(handle);
    return 0;
}
