// The names of the device's registers, as the name calls of the library take them.
#pragma once

#include <cstdint>

namespace cvmlib {

struct RegisterName {
    int32_t address;
    int32_t type;  // CVM_UINT16 ... CVM_FLOAT32
};

// False for a name the device does not have.
bool LookUpName(const char* name, RegisterName* found);

}  // namespace cvmlib
