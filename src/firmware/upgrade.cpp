#include "src/firmware/upgrade.h"

#include <charconv>
#include <cstring>
#include <string>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/settings/settings.h"

namespace {

// Above this packet size a page goes out in 16 requests of 256 bytes instead of 128 of 32.
constexpr int32_t kSmallPacketLimit = 268;
constexpr uint32_t kLargeChunk = 256;

// Where an image type goes, and which settings hold the keys of its two areas.
struct ImageLayout {
    uint32_t types[3];
    uint32_t imageAddress;
    int32_t pagesToErase;
    uint32_t infoAddress;
    const char* imageKey;
    const char* infoKey;
    bool restart;
};

constexpr ImageLayout kLayouts[] = {
    {{100004001, 100007001, 100007002}, 0x200000, 120, 0x380000, "flash_keys.image_a", "flash_keys.info_a", true},
    {{100004021, 100007021, 0}, 0x3E0000, 32, 0x382000, "flash_keys.image_b", "flash_keys.info_b", false},
    {{100007011, 100007012, 0}, 0x386000, 2, 0x385000, "flash_keys.image_c", "flash_keys.info_c", false},
    {{100008001, 0, 0}, 0x400000, 512, 0x680000, "flash_keys.image_a", "flash_keys.info_a", true},
    {{100008021, 0, 0}, 0x600000, 256, 0x682000, "flash_keys.image_b", "flash_keys.info_b", true},
};

// M4: the calibration area, its serial and MAC records, manufacturing record and calibration
// log; M5: the calibration block; both: the info pages of the rows above.
constexpr uint32_t kKeptPages[] = {
    0x3C3000, 0x3C4000, 0x3C6000, 0x3C7000, 0x627000, 0x380000, 0x382000, 0x385000, 0x680000, 0x682000,
};

uint32_t PageAddress(const ImageLayout& layout, int32_t page) {
    return layout.imageAddress + kFlashPageSize * static_cast<uint32_t>(page);
}

// True when some page of the first `pages` of the area is kept.
bool ReachesKeptPage(const ImageLayout& layout, int32_t pages) {
    for (int32_t page = 0; page < pages; ++page) {
        if (UpgradeKeepsPage(PageAddress(layout, page))) return true;
    }
    return false;
}

const ImageLayout* FindLayout(uint32_t imageType) {
    if (imageType == 0) return nullptr;
    for (const ImageLayout& layout : kLayouts) {
        for (uint32_t type : layout.types) {
            if (type == imageType) return &layout;
        }
    }
    return nullptr;
}

const char* const kStateTexts[] = {
    "Checking Corvane Device\r\n",
    "Checking Upgrade File\r\n",
    "Erasing: ",
    "Erasing Info Page\r\n",
    "Writing: ",
    "Writing Info Page\r\n",
    "Restarting\r\n",
    "Waiting: ",
    "Final Check\r\n",
};

// The one update of the process.
struct Upgrade {
    int32_t state = CheckDevice;
    int32_t pagesErased = 0;
    int32_t pagesWritten = 0;
    int32_t packetSize = 64;
    float bootloaderVersion = 0.0f;
    int32_t restartWait = 0;
    ImageHeader header;
    const uint8_t* imageData = nullptr;
    const uint8_t* infoData = nullptr;
    int32_t pagesToWrite = 0;
    const ImageLayout* layout = nullptr;
    uint32_t imageKey = 0;
    uint32_t infoKey = 0;
    uint32_t restartCommand = 0;
    int64_t restartStart = 0;
};

Upgrade upgrade;

// Reads the two versions (and the packet size when asked) in one batch.
int32_t ReadVersions(int32_t handle, float* firmware, float* bootloader, uint16_t* packetSize) {
    RegisterOp ops[3];
    SetReadOp(&ops[0], kRegFirmwareVersion, 2, Float32);
    SetReadOp(&ops[1], kRegBootloaderVersion, 2, Float32);
    SetReadOp(&ops[2], kRegUsbPacketSize, 2, UInt16);
    int32_t code = RunRegisterBatch(handle, packetSize ? 3 : 2, ops);
    if (code != 0) return code;
    *firmware = ops[0].asFloat[0];
    *bootloader = ops[1].asFloat[0];
    if (packetSize) *packetSize = ops[2].asU16[0];
    return 0;
}

int32_t SettingOrSay(const char* key, uint32_t* value, int32_t verbose) {
    std::string error;
    int32_t code = station::SettingU32(key, value, &error);
    if (code != 0 && verbose) Print("    %s\r\n", error.c_str());
    return code;
}

int32_t CheckDeviceStep(int32_t handle, int32_t verbose) {
    float firmware = 0.0f;
    float bootloader = 0.0f;
    uint16_t packetSize = 0;
    int32_t code = ReadVersions(handle, &firmware, &bootloader, &packetSize);
    if (code != 0) return code;
    upgrade.packetSize = packetSize == 512 ? 512 : 64;
    if (verbose) {
        Print("    Current FW: %04.4f, BL: %04.4f\r\n", firmware, bootloader);
        Print("    USB Packet size: %i\r\n", upgrade.packetSize);
    }
    upgrade.bootloaderVersion = bootloader;
    // Older bootloaders take longer to bring the unit back.
    upgrade.restartWait = static_cast<double>(bootloader) >= 0.89 ? 14 : 40;
    upgrade.state = CheckFile;
    return 0;
}

// Refused before anything is erased: the unit keeps what it runs.
int32_t PageFault(const ImageFile& file, const ImageHeader& header, const ImageLayout& layout) {
    const uint64_t pages = header.imageBytes / kFlashPageSize;
    if (pages == 0) return kUpgradeNoWholePage;
    if (pages > static_cast<uint64_t>(layout.pagesToErase)) return kUpgradeImageTooLarge;
    if (ReachesKeptPage(layout, static_cast<int32_t>(pages))) return kUpgradeOverKeptPage;
    uint64_t needed = kImageHeaderSize + uint64_t{kFlashPageSize} * pages;
    if (static_cast<uint64_t>(file.size) < needed) return kUpgradeFileTruncated;
    return 0;
}

int32_t CheckFileStep(const ImageFile& file, int32_t verbose) {
    int32_t code = ReadImageHeader(file, &upgrade.header);
    if (code != 0) return code;
    const ImageHeader& header = upgrade.header;
    upgrade.pagesToWrite = static_cast<int32_t>(header.imageBytes / kFlashPageSize);
    upgrade.imageData = file.data.get() + kImageHeaderSize;
    upgrade.infoData = file.data.get();
    if (verbose) {
        Print("    Intended Device:    %i\r\n", static_cast<int32_t>(header.intendedDevice));
        Print("    Bytes in Image:     %i\r\n", static_cast<int32_t>(header.imageBytes));
        Print("    FW Version in file: %04.4f\r\n", header.imageVersion);
    }
    const ImageLayout* layout = FindLayout(header.intendedDevice);
    if (layout == nullptr) return kUpgradeUnknownImageType;
    upgrade.layout = layout;
    if (!layout->restart) upgrade.restartWait = 0;
    if (verbose) {
        Print("    Image Address: 0x%08X\r\n", layout->imageAddress);
        Print("    Image Info:    0x%08X\r\n", layout->infoAddress);
    }
    if ((code = PageFault(file, header, *layout)) != 0) return code;
    if ((code = SettingOrSay(layout->imageKey, &upgrade.imageKey, verbose)) != 0) return code;
    if ((code = SettingOrSay(layout->infoKey, &upgrade.infoKey, verbose)) != 0) return code;
    if (layout->restart && (code = SettingOrSay(kRestartCommandSetting, &upgrade.restartCommand, verbose)) != 0) {
        return code;
    }
    upgrade.state = EraseImage;
    return 0;
}

// One page in 16 requests of 256 bytes, each behind its key.
int32_t WritePageLarge(int32_t handle, uint32_t address, const uint8_t* source) {
    RegisterOp ops[2];
    for (uint32_t offset = 0; offset < kFlashPageSize; offset += kLargeChunk) {
        SetWriteOp(&ops[0], kRegFlashKey, 2, UInt32, upgrade.imageKey);
        SetFlashWriteOp(&ops[1], address + offset, source + offset, kLargeChunk);
        int32_t code = RunRegisterBatch(handle, 2, ops);
        if (code != 0) return code;
    }
    return 0;
}

int32_t WriteImageStep(int32_t handle, int32_t* progress, int32_t* total) {
    const int32_t page = upgrade.pagesWritten;
    const uint32_t address = PageAddress(*upgrade.layout, page);
    const uint8_t* source = upgrade.imageData + size_t{kFlashPageSize} * static_cast<size_t>(page);
    int32_t code = upgrade.packetSize <= kSmallPacketLimit
                       ? FlashWrite(handle, upgrade.imageKey, address, kFlashPageSize, source)
                       : WritePageLarge(handle, address, source);
    if (++upgrade.pagesWritten >= upgrade.pagesToWrite) upgrade.state = WriteInfo;
    *progress = upgrade.pagesWritten;
    *total = upgrade.pagesToWrite;
    return code;
}

int32_t WaitStep(int32_t* progress, int32_t* total) {
    int64_t elapsed = platform::WallSeconds() - upgrade.restartStart;
    if (elapsed < upgrade.restartWait) {
        platform::SleepMs(100);
    } else {
        upgrade.state = FinalCheck;
        // A stalled process may pass the wait by more than a second: the counter still ends.
        elapsed = upgrade.restartWait;
    }
    *progress = static_cast<int32_t>(elapsed);
    *total = upgrade.restartWait;
    return 0;
}

int32_t FinalCheckStep(int32_t handle, int32_t verbose, bool* done) {
    if (!verbose) {
        *done = true;
        return 0;
    }
    int32_t checkHandle = handle;
    bool reopened = false;
    if (upgrade.layout->restart) {
        // The restart dropped the old connection; the unit is back as a new device on the bus.
        CVM_Close(handle);
        checkHandle = 0;
        reopened = CVM_OpenS("CVM_dtANY", "CVM_ctUSB", "CVM_idANY", &checkHandle) == 0;
    }
    float firmware = 0.0f;
    float bootloader = 0.0f;
    int32_t code = ReadVersions(checkHandle, &firmware, &bootloader, nullptr);
    // Nobody else holds the handle opened for the check.
    if (reopened) CVM_Close(checkHandle);
    if (code != 0) return code;
    Print("    Current FW: %04.4f, BL: %04.4f\r\n", firmware, bootloader);
    *done = true;
    return 0;
}

// A counter state's line in one piece, as "\r" (when it rewrites the line), the state's text,
// "%i / %i" and, once the count is complete, "\r\n" would print it.
void PrintCounter(bool rewrite, const char* text, int32_t progress, int32_t total) {
    char line[64];
    size_t n = 0;
    if (rewrite) line[n++] = '\r';
    // The states' texts are a word and a colon.
    for (const char* c = text; *c != '\0' && n < 24; ++c) line[n++] = *c;
    n = static_cast<size_t>(std::to_chars(line + n, line + 36, progress).ptr - line);
    line[n++] = ' ';
    line[n++] = '/';
    line[n++] = ' ';
    n = static_cast<size_t>(std::to_chars(line + n, line + 60, total).ptr - line);
    if (progress == total) {
        line[n++] = '\r';
        line[n++] = '\n';
    }
    platform::CurrentConsole().Write(std::string_view(line, n));
}

}  // namespace

int32_t CurrentUpgradeState() { return upgrade.state; }

bool UpgradeKeepsPage(uint32_t pageAddress) {
    for (uint32_t kept : kKeptPages) {
        if (kept == pageAddress) return true;
    }
    return false;
}

int32_t UpgradeStep(int32_t handle, const ImageFile& file, uint32_t imageType, int32_t verbose, bool* done,
                    int32_t* progress, int32_t* progressTotal) {
    (void)imageType;  // the file check takes the type from the header it reads
    *done = false;
    switch (upgrade.state) {
        case CheckDevice: return CheckDeviceStep(handle, verbose);
        case CheckFile: return CheckFileStep(file, verbose);
        case EraseImage: {
            const uint32_t address = PageAddress(*upgrade.layout, upgrade.pagesErased);
            // A kept page is passed over but counted: the progress stays that of the whole area.
            // The row's own info page is among them; the next state erases it with its own key.
            int32_t code = UpgradeKeepsPage(address) ? 0 : FlashErasePage(handle, upgrade.imageKey, address);
            if (++upgrade.pagesErased >= upgrade.layout->pagesToErase) upgrade.state = EraseInfo;
            *progress = upgrade.pagesErased;
            *progressTotal = upgrade.layout->pagesToErase;
            return code;
        }
        case EraseInfo:
            upgrade.state = WriteImage;
            return FlashErasePage(handle, upgrade.infoKey, upgrade.layout->infoAddress);
        case WriteImage: return WriteImageStep(handle, progress, progressTotal);
        case WriteInfo:
            upgrade.state = upgrade.layout->restart ? Restart : FinalCheck;
            return FlashWrite(handle, upgrade.infoKey, upgrade.layout->infoAddress, kImageHeaderSize, upgrade.infoData);
        case Restart: {
            int32_t code = WriteU32(handle, kRegRestart, upgrade.restartCommand);
            upgrade.restartStart = platform::WallSeconds();
            upgrade.state = WaitForDevice;
            return code;
        }
        case WaitForDevice: return WaitStep(progress, progressTotal);
        case FinalCheck: return FinalCheckStep(handle, verbose, done);
    }
    return 0;
}

int32_t CheckImageForUpdate(const ImageFile& file, ImageHeader* header, const char* keys[3]) {
    keys[0] = keys[1] = keys[2] = nullptr;
    int32_t code = ReadImageHeader(file, header);
    if (code != 0) return code;
    const ImageLayout* layout = FindLayout(header->intendedDevice);
    if (layout == nullptr) return kUpgradeUnknownImageType;
    keys[0] = layout->imageKey;
    keys[1] = layout->infoKey;
    keys[2] = layout->restart ? kRestartCommandSetting : nullptr;
    return PageFault(file, *header, *layout);
}

int32_t UpgradeFromFile(int32_t handle, const char* path, int32_t verbose) {
    // A page takes a fraction of a millisecond: its progress goes to the console in pieces of
    // at most 50 ms, and all of it (an error too) before the update returns.
    platform::CoalescedConsole coalesced(platform::CurrentConsole());
    platform::ScopedConsole scoped(&coalesced);
    upgrade = Upgrade{};
    ImageFile file;
    LoadImageFile(path, &file);
    ImageHeader header;
    ReadImageHeader(file, &header);
    const uint32_t imageType = header.intendedDevice;
    if (verbose) {
        Print("Beginning upgrade process\r\n");
        Print("Image type: %i\r\n", static_cast<int32_t>(imageType));
    }
    int32_t previousState = -1;
    int32_t shownWait = -1;
    bool holding = false;
    for (;;) {
        const int32_t state = upgrade.state;
        // The restart wait redraws its counter every 100 ms, and the count moves once a
        // second: what it writes in between puts the same text on the screen again, so it goes
        // out with the next count.
        if (holding != (state == WaitForDevice)) coalesced.Hold(holding = !holding);
        const bool rewrite = state == previousState || previousState < 0;
        // A counter's steps print nothing of their own: its line goes out after the step.
        const bool counter = std::strchr(kStateTexts[state], ':') != nullptr;
        if (verbose && !counter) {
            if (rewrite) Print("\r");
            Print("%s", kStateTexts[state]);
        }
        bool done = false;
        int32_t progress = 0;
        int32_t total = 0;
        int32_t code = UpgradeStep(handle, file, imageType, verbose, &done, &progress, &total);
        if (verbose && counter) PrintCounter(rewrite, kStateTexts[state], progress, total);
        if (state == WaitForDevice && progress != shownWait) {
            coalesced.Flush();
            shownWait = progress;
        }
        previousState = state;
        if (code != 0) Print("\r\nError: %i\r\n", code);
        if (code != 0 || done) {
            upgrade.imageData = nullptr;
            upgrade.infoData = nullptr;
            ReleaseImageFile(&file);
            return code;
        }
    }
}
