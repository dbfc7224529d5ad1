// The unit gone from the bus after it was opened: every identity test that reads it fails with
// the library's code, in place of whatever status the context held, and stops the run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cvm/cvm.h"
#include "src/m4tests/device_settings.h"
#include "src/m4tests/serial_mac.h"
#include "src/m4tests/versions_open.h"
#include "test/support/unit_bench.h"

namespace {

struct LostCase {
    const char* name;
    TestFunction test;
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostUnit : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostUnit, IsACommErrorWithTheLibrarysCode) {
    support::UnitBench bench;
    bench.Open();
    bench.Unplug();
    bench.context.status = 99;
    EXPECT_EQ(GetParam().test(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_EQ(bench.Text(), "Comm Error: (" + std::to_string(CVM_ERR_CONNECTION_LOST) + ")");
}

INSTANTIATE_TEST_SUITE_P(Tests, LostUnit,
                         ::testing::Values(LostCase{"FirmwareVersion", FirmwareVersion},
                                           LostCase{"HardwareVersion", HardwareVersion},
                                           LostCase{"DeviceName", DeviceName}, LostCase{"SerialNumber", SerialNumber},
                                           LostCase{"EthernetMac", EthernetMac}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
