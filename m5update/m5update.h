// The update tool's one job: update the M5 on USB from the image file found below the working
// folder, with the progress on the console, then wait for the operator.
#pragma once

#include <cstdint>

// Runs the whole console dialogue. placeWindow: the console can be moved and sized (a terminal
// that takes window requests); otherwise nothing is placed. The tool always exits with 0.
int32_t RunM5Update(bool placeWindow);
