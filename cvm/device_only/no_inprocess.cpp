// The device library as a station installs it: units are reached over TCP and the USB bus
// only. Devices in the calling process belong to the test build.
#include "cvm/transport.h"

namespace cvmlib {

std::unique_ptr<Transport> MakeInProcessTransport(int32_t, const std::string&) { return nullptr; }

std::vector<std::string> InProcessNames(int32_t) { return {}; }

}  // namespace cvmlib
