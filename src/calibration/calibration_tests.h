// The calibration tests of the suite tables.
#pragma once

#include "src/calibration/accuracy.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/m4_calibration.h"
#include "src/calibration/m5_suite.h"
