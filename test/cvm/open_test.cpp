/*
 * Opens devices through the C interface and checks which one is chosen, what code comes back and
 * what becomes of the handle. The fixture points the library at a fresh bus folder through
 * environment variables, and the cases then put scripted devices on that folder, on loopback TCP
 * or in-process before they open. Since a scripted device records the requests it gets, its
 * request count shows whether the library asked it, skipped it or never reached it. Devices have
 * to be in place, and the TCP port set, before the open that should find them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "cvm/cvm.h"
#include "test/cvm/script_device.h"
#include "test/support/temp_folder.h"

using namespace testing_cvm;

namespace {

// Every case gets its own bus folder, so parallel runs never see each other's devices.
class OpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment belongs to the process and outlives a case, so it is set anew here. A
        // port left behind by an earlier TCP case would otherwise carry over, hence the unsetenv.
        setenv("CVM_USB_BUS", bus.Path().c_str(), 1);
        setenv("CVM_TIMEOUT_MS", "2000", 1);
        unsetenv("CVM_TCP_PORT");
    }
    // Puts a device with the given product number on the bus as a socket file called name. With a
    // null rest it answers the identification read and stays silent on other requests. The
    // reference stays valid as more devices are added, because the vector moves the pointers and
    // not the devices.
    ScriptDevice& OnBus(const std::string& name, uint32_t product) {
        devices.push_back(std::make_unique<ScriptDevice>(WithProduct(product, nullptr)));
        devices.back()->ServeUnix(bus.Path() + "/" + name);
        return *devices.back();
    }
    // Declared before devices, so it is destroyed after them: the devices still unlink their
    // socket files in this folder when they go.
    support::TempFolder bus{"cvmtest"};
    std::vector<std::unique_ptr<ScriptDevice>> devices;
};

TEST_F(OpenTest, EmptyBusFindsNoDevice) {
    // Starts at 99 so that the check for 0 proves a failed open writes the handle.
    int32_t handle = 99;
    EXPECT_EQ(CVM_Open(CVM_dtM5, CVM_ctUSB, nullptr, &handle), CVM_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(CVM_OpenS("CVM_dtANY", "CVM_ctUSB", "CVM_idANY", &handle), CVM_ERR_DEVICE_NOT_FOUND);
}

TEST_F(OpenTest, AnyTakesTheFirstMatchingDeviceInNameOrder) {
    ScriptDevice& m5 = OnBus("a-unit", 8);
    ScriptDevice& m4 = OnBus("b-unit", 7);
    // Sorts before both units, so the search meets a plain file first and has to pass over it.
    std::ofstream(bus.Path() + "/0-not-a-socket") << "x";

    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "CVM_idANY", &handle), 0);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(m4.Requests().size(), 1u);
    EXPECT_EQ(m5.Requests().size(), 1u);  // asked, and passed over for its type

    // With b-unit still open, a search for any type stops at a-unit: its count goes from 1 to 2
    // and the new handle differs from the one already held.
    int32_t first = 0;
    ASSERT_EQ(CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &first), 0);
    EXPECT_NE(first, handle);
    EXPECT_EQ(m5.Requests().size(), 2u);
    EXPECT_EQ(CVM_Close(first), 0);
    EXPECT_EQ(CVM_Close(handle), 0);
}

TEST_F(OpenTest, NamedDeviceMustHaveTheWantedType) {
    // Product 7 is an M4, so naming the unit does not excuse a wrong type: the open as M5 fails
    // and the open as M4 works.
    OnBus("bench-m4", 7);
    int32_t handle = 0;
    EXPECT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctUSB", "bench-m4", &handle), CVM_ERR_DEVICE_NOT_FOUND);
    ASSERT_EQ(CVM_OpenS("7", "1", "bench-m4", &handle), 0);  // the numbers as text
    EXPECT_EQ(CVM_Close(handle), 0);
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "no-such-unit", &handle), CVM_ERR_DEVICE_NOT_FOUND);
}

// The identifier is a float32; the integer 7 in the same registers is no M4.
TEST_F(OpenTest, ProductIdentifierIsReadAsAFloat) {
    // Data is a byte count of 4 and then the value, high byte first. 00 00 00 07 read as a float32
    // is a tiny fraction close to zero, not 7.
    ScriptDevice integer([](const Bytes& r) { return Action{Action::Reply, ReplyTo(r, 3, {4, 0, 0, 0, 7})}; });
    integer.Plug(CVM_ctUSB, "integer-seven");
    int32_t handle = 0;
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "integer-seven", &handle), CVM_ERR_DEVICE_NOT_FOUND);
    // 41 00 00 00 is the float 8.0: the exponent field is 130, and 2 to the power 130 - 127 is 8.
    ScriptDevice m5([](const Bytes& r) { return Action{Action::Reply, ReplyTo(r, 3, {4, 0x41, 0, 0, 0})}; });
    m5.Plug(CVM_ctUSB, "float-eight");
    ASSERT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctUSB", "float-eight", &handle), 0);
    EXPECT_EQ(CVM_Close(handle), 0);
}

TEST_F(OpenTest, BusNamesCannotLeaveTheBusFolder) {
    support::TempFolder other{"cvmtest"};
    ScriptDevice outside(WithProduct(7, nullptr));
    outside.ServeUnix(other.Path() + "/unit");
    // Climbs out of the bus folder and into its neighbour, which leads to a live M4 socket if both
    // folders have the same parent. The empty request list then tells a refused name from a device
    // that was asked and rejected.
    std::string escape = "../" + std::filesystem::path(other.Path()).filename().string() + "/unit";
    int32_t handle = 0;
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", escape.c_str(), &handle), CVM_ERR_DEVICE_NOT_FOUND);
    EXPECT_TRUE(outside.Requests().empty());
}

TEST_F(OpenTest, OpensOverTcpAtTheConfiguredPort) {
    ScriptDevice unit(WithProduct(7, nullptr));
    uint16_t port = unit.ServeTcp();
    setenv("CVM_TCP_PORT", std::to_string(port).c_str(), 1);
    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "127.0.0.1", &handle), 0);
    double product = 0;
    EXPECT_EQ(CVM_eReadName(handle, "PRODUCT_ID", &product), 0);
    EXPECT_EQ(product, 7.0);
    EXPECT_EQ(CVM_Close(handle), 0);
    // The unit listens and answers, but with product 7, so a wrong type over TCP gives the same
    // code as an absent device. So does text that is no address.
    EXPECT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctTCP", "127.0.0.1", &handle), CVM_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "not-an-address", &handle), CVM_ERR_DEVICE_NOT_FOUND);
}

TEST_F(OpenTest, NothingListeningIsNotFound) {
    uint16_t port = 0;
    {
        // The inner scope ends the device, which closes its listener. The port number was in use a
        // moment ago and now has nobody behind it.
        ScriptDevice gone(WithProduct(7, nullptr));
        port = gone.ServeTcp();
    }
    setenv("CVM_TCP_PORT", std::to_string(port).c_str(), 1);
    int32_t handle = 0;
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "127.0.0.1", &handle), CVM_ERR_DEVICE_NOT_FOUND);
}

TEST_F(OpenTest, InProcessDevicesComeFirstForAny) {
    ScriptDevice& onBus = OnBus("a-unit", 7);
    ScriptDevice plugged(WithProduct(7, nullptr));
    // The name sorts after a-unit and both units are M4s, so name order alone would choose the bus
    // device. The empty request list shows that the bus unit was not even asked.
    plugged.Plug(CVM_ctUSB, "zz-inprocess");
    int32_t handle = 0;
    ASSERT_EQ(CVM_Open(CVM_dtM4, CVM_ctUSB, CVM_idANY, &handle), 0);
    EXPECT_EQ(plugged.Requests().size(), 1u);
    EXPECT_TRUE(onBus.Requests().empty());
    EXPECT_EQ(CVM_Close(handle), 0);
}

TEST_F(OpenTest, HandlesAreCheckedAndClosedOnce) {
    ScriptDevice unit(WithProduct(8, nullptr));
    unit.Plug(CVM_ctUSB, "unit");
    int32_t handle = 0;
    ASSERT_EQ(CVM_Open(CVM_dtM5, CVM_ctUSB, "unit", &handle), 0);
    EXPECT_EQ(CVM_Close(handle), 0);
    EXPECT_EQ(CVM_Close(handle), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_Close(0), CVM_ERR_INVALID_HANDLE);

    double value = 0;
    int32_t errorAddress = 0;
    // A feedback frame that is all header: the length field of 2 covers the unit and the function
    // 76, and no operation follows.
    uint8_t request[CVM_FEEDBACK_BUFFER_SIZE] = {0, 0, 0, 0, 0, 2, 0, 76};
    double rate = 1000;
    int32_t addresses[1] = {0};
    int32_t backlog = 0;
    // The calls below cover a handle just closed, a negative one and a number that was not handed
    // out here.
    EXPECT_EQ(CVM_MBFBComm(handle, 0, request, &errorAddress), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eReadAddress(handle, 0, CVM_UINT16, &value), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eWriteAddress(-5, 0, CVM_UINT16, 1), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eReadName(12345, "PRODUCT_ID", &value), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eStreamStart(handle, 1, 1, addresses, &rate), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eStreamRead(handle, &value, &backlog, &backlog), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eStreamStop(handle), CVM_ERR_INVALID_HANDLE);
}

// Handles past the table's size share places with open ones: an open handle keeps its device,
// and a number whose place it holds is never given out.
TEST_F(OpenTest, AnOpenHandleKeepsItsDeviceWhileLaterHandlesComeAndGo) {
    ScriptDevice kept(WithProduct(8, nullptr));
    kept.Plug(CVM_ctUSB, "kept");
    ScriptDevice passing(WithProduct(7, nullptr));
    passing.Plug(CVM_ctUSB, "passing");
    int32_t handle = 0;
    ASSERT_EQ(CVM_Open(CVM_dtM5, CVM_ctUSB, "kept", &handle), 0);
    std::set<int32_t> seen{handle};
    // 2100 rounds go past 2 * 1024, so the numbers have to come round to the kept handle's place
    // more than once.
    for (int i = 0; i < 2100; ++i) {
        int32_t other = 0;
        ASSERT_EQ(CVM_Open(CVM_dtM4, CVM_ctUSB, "passing", &other), 0);
        // The set starts with the kept handle, so this fails on a repeated number as well as on
        // the kept one being given out again.
        ASSERT_TRUE(seen.insert(other).second) << other;
        ASSERT_EQ(CVM_Close(other), 0);
        ASSERT_EQ(CVM_Close(other), CVM_ERR_INVALID_HANDLE);
    }
    // The kept handle still reaches its own unit, and a number 1024 apart from it none.
    size_t before = kept.Requests().size();
    double product = 0;
    ASSERT_EQ(CVM_eReadName(handle, "PRODUCT_ID", &product), 0);
    EXPECT_EQ(product, 8.0);
    EXPECT_EQ(kept.Requests().size(), before + 1);
    // Both numbers fall on the kept handle's place. A lookup that went by place alone would reach
    // the kept unit, so the whole number has to match.
    EXPECT_EQ(CVM_eReadName(handle + 1024, "PRODUCT_ID", &product), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_eReadName(handle + 2048, "PRODUCT_ID", &product), CVM_ERR_INVALID_HANDLE);
    EXPECT_EQ(CVM_Close(handle), 0);
}

TEST_F(OpenTest, RefusesBadArguments) {
    int32_t handle = 0;
    EXPECT_EQ(CVM_Open(CVM_dtM4, CVM_ctUSB, nullptr, nullptr), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_Open(CVM_dtM4, 9, nullptr, &handle), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_OpenS("CVM_dtM6", "CVM_ctUSB", "CVM_idANY", &handle), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", nullptr, "CVM_idANY", &handle), CVM_ERR_INVALID_ARGUMENT);
    // "7" is taken as a type number, but text after the digits spoils it.
    EXPECT_EQ(CVM_OpenS("7x", "CVM_ctUSB", "CVM_idANY", &handle), CVM_ERR_INVALID_ARGUMENT);
    // Above 65535, the highest port. Cut to 16 bits it would become 4464, so the value has to be
    // refused before any narrowing.
    setenv("CVM_TCP_PORT", "70000", 1);
    EXPECT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "127.0.0.1", &handle), CVM_ERR_INVALID_ARGUMENT);
}

// Needs no fixture, as reading the library's configuration involves no device.
TEST(LibraryConfig, GivesTheVersionAndRefusesOtherParameters) {
    double version = 0;
    ASSERT_EQ(CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &version), 0);
    EXPECT_GT(version, 1.0);
    EXPECT_EQ(CVM_ReadLibraryConfigS("CVM_SOMETHING_ELSE", &version), CVM_ERR_UNKNOWN_PARAMETER);
    EXPECT_EQ(CVM_ReadLibraryConfigS(nullptr, &version), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", nullptr), CVM_ERR_INVALID_ARGUMENT);
}

}  // namespace
