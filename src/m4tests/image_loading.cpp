/*
 * Loads two kinds of file into the unit: a recovery image, passed by name to the upgrade routine,
 * and packed web pages, which are erased and written here. LoadWebPages reads the whole file into
 * memory and fetches the station's key before the first erase, so an unusable file or a missing
 * key leaves the flash as it was.
 */
#include "src/m4tests/image_loading.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/regular_file.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/firmware/image_files.h"
#include "src/firmware/upgrade.h"
#include "src/m4tests/station_setting.h"
#include "src/module/result_text.h"

// A length of 10 gives 10 - 2 + 4 = 12, and 12 gives 16. The result is at most 4 above the input,
// which the 16 spare zero bytes in LoadWebPages cover.
uint32_t WebPagesWriteLength(uint32_t fileSize) { return fileSize - (fileSize % 4) + 4; }

int32_t LoadRecoveryImage(TestContext* context) {
    char name[kImageNameSize] = "";
    FindImageFile(kRecoveryImagePrefix, name);
    int32_t code = UpgradeFromFile(context->devices[0], name, 0);
    if (code != 0) return CommFailure(context, code);
    // The version is in the name, in units of 0.0001: M4recovery_006606.bin is 0.6606.
    size_t prefixLength = std::strlen(kRecoveryImagePrefix);
    // For that name atof stops at the b of .bin, so 6606 / 10000 gives 0.6606. The length test
    // keeps the offset inside the string when the name is empty.
    double version = std::strlen(name) >= prefixLength ? std::atof(name + prefixLength) / 10000.0 : 0.0;
    Format500(context->resultText, "Recovery Image %0.04f Loaded", version);
    context->status = Passed;
    return 0;
}

int32_t LoadWebPages(TestContext* context) {
    context->status = Passed;
    char name[kImageNameSize] = "";
    FindImageFile(kWebPagesPrefix, name);
    std::FILE* file = nullptr;
    int64_t end = 0;
    // An empty name skips the open and counts as a file that cannot be opened.
    platform::FileOpen opened = name[0] ? platform::OpenRegularFile(name, &file, &end) : platform::FileOpen::CannotOpen;
    if (opened == platform::FileOpen::NotRegular) {
        Fail(context, "Webpage file is not a regular file: ");
        AppendResultText(context, name);
        return 1;
    }
    if (opened != platform::FileOpen::Opened) {
        Fail(context, "No webpage file found.");
        return 1;
    }
    // The region ends where the flash's other contents begin: a longer file is refused before
    // anything is erased.
    if (static_cast<uint64_t>(end) >= kWebPagesRegionSize) {
        // A file of exactly the region's size is refused too, since its written length would be 4
        // more. One byte less, 0x1FFFFF, is written as 0x200000 and just fits.
        std::fclose(file);
        FailFormat(context, "Webpage file too large: ", "%lli bytes", static_cast<long long>(end));
        return 1;
    }
    uint32_t size = static_cast<uint32_t>(end);
    std::vector<uint8_t> buffer(size + 16, 0);
    size_t got = std::fread(buffer.data(), 1, size, file);
    std::fclose(file);
    if (got != size) {
        Fail(context, "No webpage file found.");
        return 1;
    }

    uint32_t key = 0;
    if (!StationU32(context, kWebPagesKeySetting, &key)) return 1;
    int32_t handle = context->devices[0];
    // The whole region is erased whatever the file's size, so nothing of a longer earlier set
    // remains past the new end.
    for (uint32_t page = 0; page < kWebPagesRegionSize; page += kFlashPageSize) {
        int32_t code = FlashErasePage(handle, key, page);
        if (code != 0) return CommFailure(context, code);
    }
    int32_t code = FlashWrite(handle, key, 0, WebPagesWriteLength(size), buffer.data());
    if (code != 0) return CommFailure(context, code);
    SetResultText(context, "Loaded");
    AppendResultFormat(context, " %i bytes", static_cast<int>(size));
    return 0;
}
