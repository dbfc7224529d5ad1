// Every test of the module's tables, gathered for the tables file.
#pragma once

#include "src/calibration/calibration_tests.h"
#include "src/m4tests/config_files.h"
#include "src/m4tests/device_settings.h"
#include "src/m4tests/digital_dac.h"
#include "src/m4tests/ethernet.h"
#include "src/m4tests/image_loading.h"
#include "src/m4tests/jig_diagnostic.h"
#include "src/m4tests/no_jig.h"
#include "src/m4tests/noise.h"
#include "src/m4tests/records.h"
#include "src/m4tests/serial_mac.h"
#include "src/m4tests/supply_checks.h"
#include "src/m4tests/versions_open.h"
#include "src/server/server_tests.h"
