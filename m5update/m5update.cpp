/*
 * Runs the update as a console dialogue: it shows the library version, looks for an image, opens
 * the unit and flashes it, then waits for the operator. Errors are printed and not returned.
 */
#include "m5update/m5update.h"

#include "cvm/cvm.h"
#include "src/console/text_output.h"
#include "src/firmware/image_files.h"
#include "src/firmware/upgrade.h"

namespace {

// Top-left corner, 840 × 680 pixels: the terminal's window requests (move, then size in pixels).
void PlaceWindow() { Print("\x1b[3;0;0t\x1b[4;680;840t"); }

}  // namespace

int32_t RunM5Update(bool placeWindow) {
    if (placeWindow) PlaceWindow();
    // Stays 0 and is printed as such if the call below stores nothing.
    double libraryVersion = 0.0;
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &libraryVersion);
    Print("CVM Version = %f\r\n\r\n", libraryVersion);

    char imageName[256] = {};
    FindImageFile("M5firmware_", imageName);

    int32_t handle = 0;
    int32_t code = CVM_Open(CVM_dtM5, CVM_ctUSB, CVM_idANY, &handle);
    if (code != 0) {
        Print("Error: %i\r\n", code);
    } else {
        Print("Upgrading from file: %s \r\n", imageName);
        code = UpgradeFromFile(handle, imageName, 1);
        if (code != 0) {
            Print("Error: %i\r\n", code);
        } else {
            char firstKey = 0;
            // Asked only after a successful update, so success waits for two keys and a failure
            // for one.
            Print("Press any key");
            ReadKey(&firstKey);
        }
    }
    char secondKey = 0;
    Print("Press Enter key to continue");
    ReadKey(&secondKey);
    return 0;
}
