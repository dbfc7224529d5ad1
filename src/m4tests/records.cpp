#include "src/m4tests/records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/calibration/cal_table.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/m4tests/station_setting.h"
#include "src/module/module_version.h"
#include "src/module/result_text.h"

namespace {

constexpr const char* kManufacturingTitle = "M4 Manufacturing Info:\r\n";
constexpr const char* kCalibrationTitle = "M4 Calibration Info:\r\n";
constexpr size_t kTitleCompared = 14;

// Appends to a record; what does not fit is cut at the buffer's end.
void AppendRecord(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendRecord(char* buffer, size_t size, const char* format, ...) {
    size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

// A record test starts Passed and needs its area's key; false when the setting is missing
// (the test has then failed with the settings message).
bool StartRecordTest(TestContext* context, const char* keySetting, uint32_t* key) {
    context->status = Passed;
    return StationU32(context, keySetting, key);
}

// Writes a record's area and says how it went.
void WriteRecord(TestContext* context, uint32_t key, uint32_t address, uint32_t size, const char* record) {
    int32_t code = FlashUpdate(context->devices[0], key, address, size, reinterpret_cast<const uint8_t*>(record));
    if (code != 0) {
        Fail(context, "Write Failed");
    } else {
        SetResultText(context, "Data written");
    }
}

}  // namespace

void BuildRecordHead(const TestContext* context, const char* title, char* buffer, size_t size) {
    double library = 0.0;
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &library);
    std::string time = platform::AscTime(platform::UtcTime(platform::WallSeconds()));
    AppendRecord(buffer, size, "%s", title);
    AppendRecord(buffer, size, "  Time of test (UTC): %s", time.c_str());
    AppendRecord(buffer, size, "  CVM Version: %0.04f\r\n", library);
    AppendRecord(buffer, size, "  ZORedoD4 Version: %0.04f\r\n", kM4ModuleVersion);
    AppendRecord(buffer, size, "  Jig type: %i\r\n", context->jigType);
    AppendRecord(buffer, size, "  Jig code: %i\r\n", context->jigCode);
    AppendRecord(buffer, size, "  Firmware Version: %0.04f\r\n", context->firmwareVersion);
    AppendRecord(buffer, size, "  Bootstrap Version: %0.04f\r\n", context->bootloaderVersion);
}

int32_t SaveManufacturingInfo(TestContext* context) {
    uint32_t key = 0;
    if (!StartRecordTest(context, kManufacturingKeySetting, &key)) return 0;
    int32_t handle = context->devices[0];

    char record[kManufacturingSize];
    std::memset(record, 0, sizeof record);
    int32_t code =
        FlashRead(handle, key, kManufacturingAddress, kManufacturingSize, reinterpret_cast<uint8_t*>(record));
    if (code != 0) {
        // Unread, the area might hold the record: writing now could replace it.
        CommError(context, code);
        return 0;
    }
    if (std::memcmp(record, kManufacturingTitle, kTitleCompared) == 0) {
        SetResultText(context, "Already written");
        return 0;
    }

    std::memset(record, 0, sizeof record);
    BuildRecordHead(context, kManufacturingTitle, record, sizeof record);
    Print("%s", record);
    WriteRecord(context, key, kManufacturingAddress, kManufacturingSize, record);
    return 0;
}

int32_t UpdateCalibrationLog(TestContext* context) {
    uint32_t key = 0;
    if (!StartRecordTest(context, kCalibrationLogKeySetting, &key)) return 0;
    int32_t handle = context->devices[0];

    char log[kCalibrationLogSize];
    uint8_t old[kCalibrationLogSize];
    std::memset(log, 0, sizeof log);
    BuildRecordHead(context, kCalibrationTitle, log, sizeof log);
    const CalibrationResults& results = Calibration();
    AppendRecord(log, sizeof log, "  Cal Result: %s\r\n  Acc Result: %s\r\n", results.calResult, results.accResult);
    Print("%s", log);

    std::memset(old, 0, sizeof old);
    int32_t code = FlashRead(handle, key, kCalibrationLogAddress, kCalibrationLogSize, old);
    if (code != 0) {
        // Unread, the old records would be lost from the shifted log.
        CommError(context, code);
        return 0;
    }
    // The new record takes the first slot (cut at its end); the seven newest old slots follow.
    std::memcpy(log + kCalibrationLogSlot, old, kCalibrationLogSize - kCalibrationLogSlot);
    WriteRecord(context, key, kCalibrationLogAddress, kCalibrationLogSize, log);
    return 0;
}
