// The module's own version numbers: printed on the console, in the version texts the host shows
// and in the records written into a unit's flash ("ZORedoD4 Version: 1.2700"). They belong to the
// module, not to the project or its packages, and change only with what the module does.
#pragma once

constexpr double kM4ModuleVersion = 1.27;  // suite 2, the M4 production and calibration suite
constexpr double kM5ModuleVersion = 0.08;  // suite 3, the M5 calibration suite
