// Stand-in until the configuration files' header is merged.
#pragma once
#include <cstdint>
int32_t ConfigLookup(const char* key, double* value);
