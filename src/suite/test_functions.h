// Every test of the module's tables, gathered for the tables file.
#pragma once

#include "src/calibration/calibration_tests.h"
