// Every test of the module's tables, gathered for the tables file.
#pragma once

#include "src/server/server_tests.h"
