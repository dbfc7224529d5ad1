// Writing an image file into a unit's flash: check the unit and the file, erase, write the
// image page by page and then its header as the info page, restart the unit and wait for it.
// One update at a time per process: the procedure's state is shared by every call.
#pragma once

#include <cstdint>

#include "src/firmware/image_file.h"

// An image type that no layout knows; nothing has been erased.
constexpr int32_t kUpgradeUnknownImageType = 12345;
// The refusals below also come from the file check, before anything is erased:
// the image holds fewer than 4096 bytes, so there is no whole page to write;
constexpr int32_t kUpgradeNoWholePage = 12346;
// the image claims more pages than its layout erases, so it would be written past the area;
constexpr int32_t kUpgradeImageTooLarge = 12347;
// the file holds fewer than 128 + 4096 × pages bytes, so the writes would run past its end;
constexpr int32_t kUpgradeFileTruncated = 12348;
// the image's pages would be written onto a page the update keeps (a calibration record or
// another image's info page, see UpgradeKeepsPage);
constexpr int32_t kUpgradeOverKeptPage = 12349;
// (a missing flash key or restart command setting returns the settings code, also before
// any erase).

constexpr const char* kRestartCommandSetting = "device.restart_command";

// The update's checks of a loaded file, made before anything is erased: 0, the load code, or
// one of the refusals above. *header is filled once read; keys receives the settings the
// image's areas need: its image key, its info key, and the restart command (null when the
// image type restarts nothing, all null when the type is unknown).
int32_t CheckImageForUpdate(const ImageFile& file, ImageHeader* header, const char* keys[3]);

enum UpgradeState : int32_t {
    CheckDevice = 0,
    CheckFile = 1,
    EraseImage = 2,
    EraseInfo = 3,
    WriteImage = 4,
    WriteInfo = 5,
    Restart = 6,
    WaitForDevice = 7,
    FinalCheck = 8,
};

// Loads the file, runs UpgradeStep until done and returns 0 or the first step's code, which
// is also printed as "\r\nError: %i\r\n". Verbose (non-zero) prints the progress.
int32_t UpgradeFromFile(int32_t handle, const char* path, int32_t verbose);

// One short piece of the update in the current state. Sets *done when the update is
// complete; in the erase, write and wait states sets the progress pair (so far, total).
int32_t UpgradeStep(int32_t handle, const ImageFile& file, uint32_t imageType, int32_t verbose, bool* done,
                    int32_t* progress, int32_t* progressTotal);

// The state the next UpgradeStep runs (after a failure: where it happened).
int32_t CurrentUpgradeState();

// Pages inside an image area that hold what the unit keeps for life: the calibration records
// and the info pages of the images. The erase of an area passes over them (the info page of
// the image being written is erased and rewritten in its own states, behind its own key); an
// image whose pages reach any of them is refused with kUpgradeOverKeptPage before any erase.
bool UpgradeKeepsPage(uint32_t pageAddress);
