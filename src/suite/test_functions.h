// Every test of the module's tables, gathered for the tables file.
#pragma once

#include "src/calibration/calibration_tests.h"
#include "src/m4tests/digital_dac.h"
#include "src/m4tests/ethernet.h"
#include "src/m4tests/jig_diagnostic.h"
#include "src/m4tests/no_jig.h"
#include "src/m4tests/noise.h"
#include "src/m4tests/supply_checks.h"
