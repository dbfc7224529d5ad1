/*
 * Checks the flash protection of the simulated device: a batch writes a key, then programs, erases
 * or reads, and the region an address lies in decides which key is accepted. Replies show what the
 * device claims, while the Flash helper looks at the memory itself to show what really changed.
 * Device tests call Make first, which gives them a fresh device and session. Programs and erases
 * need the key earlier in their own request, whereas reads continue with a key from an earlier
 * one. One test leaves the device aside and checks the conversions between registers and bytes.
 */
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

using namespace simtest;
using sim::FlashKeyName;
using sim::Model;

// One probe of the region map: an address on a model, and the one key that must open it.
struct Place {
    Model model;
    uint32_t address;
    FlashKeyName key;
};

// Where the station's records and images live, and the key each demands.
const Place kPlaces[] = {
    {Model::M4, 0x000000, FlashKeyName::WebPages},       {Model::M4, 0x1FF000, FlashKeyName::WebPages},
    {Model::M4, 0x200000, FlashKeyName::ImageA},         {Model::M4, 0x277000, FlashKeyName::ImageA},
    {Model::M4, 0x380000, FlashKeyName::InfoA},          {Model::M4, 0x382000, FlashKeyName::InfoB},
    {Model::M4, 0x385000, FlashKeyName::InfoC},          {Model::M4, 0x386000, FlashKeyName::ImageC},
    {Model::M4, 0x387000, FlashKeyName::ImageC},         {Model::M4, 0x3C3000, FlashKeyName::Identity},
    {Model::M4, 0x3C4000, FlashKeyName::Calibration},    {Model::M4, 0x3C6000, FlashKeyName::Manufacturing},
    {Model::M4, 0x3C7000, FlashKeyName::CalibrationLog}, {Model::M4, 0x3E0000, FlashKeyName::ImageB},
    {Model::M4, 0x3FF000, FlashKeyName::ImageB},         {Model::M5, 0x400000, FlashKeyName::ImageA},
    {Model::M5, 0x5FF000, FlashKeyName::ImageA},         {Model::M5, 0x600000, FlashKeyName::ImageB},
    {Model::M5, 0x627000, FlashKeyName::Calibration},    {Model::M5, 0x680000, FlashKeyName::InfoA},
    {Model::M5, 0x682000, FlashKeyName::InfoB},          {Model::M5, 0x6FF000, FlashKeyName::ImageB},
};

class FlashTest : public ::testing::Test {
protected:
    // The scenario is taken by value, so the changes made here do not reach the caller's copy. The
    // model argument overrides the one in the scenario.
    void Make(Model model, sim::Scenario scenario) {
        scenario.model = model;
        // A unit without identity records, so that every region starts blank.
        scenario.features["identity"] = {{"serial_record", nullptr}, {"mac_record", nullptr}};
        device_ = MakeDevice(scenario, &clock_);
        // A fresh session goes with the fresh device, so nothing from an earlier connection
        // reaches the next case.
        session_ = {};
    }
    void Make(Model model = Model::M4) { Make(model, sim::DefaultScenario(model, false)); }
    Reply Run(const Batch& batch) { return Serve(*device_, session_, batch.Frame()); }
    // Reads the memory without any key and returns a copy, so a result stays as it was when later
    // operations change the flash.
    Bytes Flash(uint32_t address, uint32_t length) {
        auto view = device_->Flash().View(address, length);
        return Bytes(view.begin(), view.end());
    }

    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    sim::Session session_;
};

// Relies on KeyOf giving a different key for each name; if two were equal, the loop over wrong
// keys would open the region.
TEST_F(FlashTest, EachRegionOpensToItsOwnKeyOnly) {
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(testing::Message() << sim::ModelName(p.model) << " 0x" << std::hex << p.address);
        Make(p.model);
        for (size_t k = 0; k < sim::kFlashKeyCount; ++k) {
            if (FlashKeyName(k) == p.key) continue;
            // Both operations are tried under the wrong key, but the batch stops at the program.
            // That is why the reported address is the write register and not the erase register.
            Reply wrong = Run(Batch().Key(KeyOf(FlashKeyName(k))).Program(p.address, {0x00, 0x00}).Erase(p.address));
            ASSERT_TRUE(wrong.exception());
            EXPECT_EQ(wrong.code, CVM_ERR_FLASH_KEY_REFUSED);
            EXPECT_EQ(wrong.address, sim::reg::kFlashWrite);
        }
        EXPECT_EQ(Flash(p.address, 2), (Bytes{0xFF, 0xFF})) << "a refused write changed the flash";
        // The right key is tried on the same device after the refusals, so this also shows that
        // wrong attempts do not lock the region.
        Reply right = Run(Batch().Key(KeyOf(p.key)).Program(p.address, {0x12, 0x34}));
        EXPECT_FALSE(right.exception()) << right.code;
        EXPECT_EQ(Flash(p.address, 2), (Bytes{0x12, 0x34}));
        EXPECT_FALSE(Run(Batch().Key(KeyOf(p.key)).Erase(p.address)).exception());
        EXPECT_EQ(Flash(p.address, 2), (Bytes{0xFF, 0xFF}));
    }
}

TEST_F(FlashTest, FlashOutsideEveryRegionOpensToNoKey) {
    // The M4 addresses sit in gaps or just past a region: 0x381000 lies between the pages of InfoA
    // and InfoB, 0x3C5000 between Calibration and Manufacturing. The first three M5 addresses
    // belong to regions on the M4, so they catch a map used for the wrong model.
    const std::pair<Model, uint32_t> strays[] = {
        {Model::M4, 0x388000}, {Model::M4, 0x3C5000}, {Model::M4, 0x3C8000}, {Model::M4, 0x381000},
        {Model::M5, 0x000000}, {Model::M5, 0x1FF000}, {Model::M5, 0x3C3000}, {Model::M5, 0x700000},
    };
    for (auto [model, address] : strays) {
        SCOPED_TRACE(testing::Message() << sim::ModelName(model) << " 0x" << std::hex << address);
        Make(model);
        for (size_t k = 0; k < sim::kFlashKeyCount; ++k) {
            Reply r = Run(Batch().Key(KeyOf(FlashKeyName(k))).Erase(address));
            ASSERT_TRUE(r.exception());
            EXPECT_EQ(r.code, CVM_ERR_FLASH_KEY_REFUSED);
        }
    }
}

TEST_F(FlashTest, WritesOnlyClearBitsAndEraseSetsThePage) {
    Make();
    const uint32_t page = 0x3C4000;
    const uint32_t key = KeyOf(FlashKeyName::Calibration);
    // Offset 4094 is the last byte pair of the 4096-byte page, so the program ends exactly at the
    // page end.
    ASSERT_FALSE(Run(Batch().Key(key).Program(page + 4094, {0xF0, 0x3C})).exception());
    ASSERT_FALSE(Run(Batch().Key(key).Program(page + 4094, {0x0F, 0xFF})).exception());
    // Programming ANDs into what is there: 0xF0 & 0x0F gives 0x00, and 0x3C & 0xFF leaves 0x3C.
    EXPECT_EQ(Flash(page + 4094, 2), (Bytes{0x00, 0x3C}));
    ASSERT_FALSE(Run(Batch().Key(key).Erase(page)).exception());
    EXPECT_EQ(Flash(page, 4096), Bytes(4096, 0xFF));
}

TEST_F(FlashTest, LongWritesAndPageEnds) {
    Make();
    const uint32_t key = KeyOf(FlashKeyName::WebPages);
    // 256 bytes in one operation, as the update sends them with large USB packets.
    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i);
    ASSERT_FALSE(Run(Batch().Key(key).Program(0x1000, block)).exception());
    EXPECT_EQ(Flash(0x1000, 256), block);
    // Across the last web page into the firmware: two regions, refused whole.
    Reply across = Run(Batch().Key(key).Program(0x1FFFFE, {0x00, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(across.exception());
    EXPECT_EQ(across.code, CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(Flash(0x1FFFFE, 2), (Bytes{0xFF, 0xFF}));
    // Past the end of the flash, and an erase that is not at a page start.
    Reply beyond = Run(Batch().Key(KeyOf(FlashKeyName::ImageB)).Program(0x3FFFFE, {0, 0, 0, 0}));
    EXPECT_EQ(beyond.code, CVM_ERR_ADDRESS_OUT_OF_RANGE);
    // 0x1020 is inside the page at 0x1000 but not its start. The erase is refused, not rounded
    // down, and the block written above survives.
    Reply unaligned = Run(Batch().Key(key).Erase(0x1000 + 32));
    EXPECT_EQ(unaligned.code, CVM_ERR_ADDRESS_OUT_OF_RANGE);
    EXPECT_EQ(Flash(0x1000, 2), (Bytes{0x00, 0x01}));
}

// The register conversions work eight registers at a time: every length up to two blocks and a
// tail, against the conversion one byte at a time, each register's high byte first.
TEST(RegisterWords, EveryLengthConvertsAsOneByteAtATime) {
    // Covers the empty case, tails alone (1 to 7), exact blocks (8 and 16) and two blocks with a
    // tail of one (17).
    for (size_t count = 0; count <= 17; ++count) {
        SCOPED_TRACE(count);
        Bytes wire(2 * count);
        // Varies the bytes so that swapped or shifted ones differ: the first is 0x11, the second
        // 0x22 ^ 0x20 = 0x02.
        for (size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(0x11 * (i + 1) ^ (i << 5));
        std::vector<uint16_t> words(count + 1, 0xAAAA);  // one past the end stays as it was
        sim::BytesToWords(wire.data(), {words.data(), count});
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(words[i], (wire[2 * i] << 8) | wire[2 * i + 1]) << i;
        EXPECT_EQ(words[count], 0xAAAA);

        // The extra byte is a guard: a conversion that writes whole blocks past the requested
        // length would overwrite it.
        Bytes back(2 * count + 1, 0x55);
        sim::WordsToBytes({words.data(), count}, back.data());
        EXPECT_EQ(Bytes(back.begin(), back.end() - 1), wire);
        EXPECT_EQ(back.back(), 0x55);

        // Starts from a mixed pattern, so an AND differs from a plain copy: 0x5A & 0x11 gives
        // 0x10.
        Bytes flash(2 * count + 1, 0x5A);
        sim::AndWordsInto({words.data(), count}, flash.data());
        for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(flash[i], 0x5A & wire[i]) << i;
        EXPECT_EQ(flash.back(), 0x5A);
    }
}

TEST_F(FlashTest, FramesRunInOrderAndStopAtTheFirstFailure) {
    Make();
    const uint32_t key = KeyOf(FlashKeyName::Identity);
    // The key ahead of the write unlocks it; the same key behind it does not.
    Reply late = Run(Batch().Program(0x3C3000, {0x00, 0x01}).Key(key));
    ASSERT_TRUE(late.exception());
    EXPECT_EQ(late.code, CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(late.address, sim::reg::kFlashWrite);
    EXPECT_EQ(Flash(0x3C3000, 2), (Bytes{0xFF, 0xFF}));

    // Operations before the failing one stay done, none after it runs.
    Reply partial = Run(Batch()
                            .WriteWords(20010, {7})
                            .Key(key)
                            .Program(0x3C3000, {0x7D, 0xE1})
                            .Key(0xBAD)
                            .Erase(0x3C3000)
                            .WriteWords(20011, {9}));
    ASSERT_TRUE(partial.exception());
    EXPECT_EQ(partial.code, CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(partial.address, sim::reg::kFlashErase);
    EXPECT_EQ(device_->Registers().U16(20010), 7);
    EXPECT_EQ(Flash(0x3C3000, 2), (Bytes{0x7D, 0xE1}));
    EXPECT_EQ(device_->Registers().U16(20011), 0);
}

TEST_F(FlashTest, EraseAndWriteDemandTheKeyInTheirOwnRequest) {
    Make();
    const uint32_t key = KeyOf(FlashKeyName::Manufacturing);
    // Writing a key alone succeeds, but it unlocks nothing for programs or erases in the requests
    // that follow.
    ASSERT_FALSE(Run(Batch().Key(key)).exception());
    EXPECT_EQ(Run(Batch().Program(0x3C6000, {0, 0})).code, CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(Run(Batch().Erase(0x3C6000)).code, CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(Flash(0x3C6000, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(FlashTest, ReadsGoOnWithTheKeyWrittenLast) {
    Make();
    const uint32_t key = KeyOf(FlashKeyName::InfoB);
    Bytes header(32);
    for (size_t i = 0; i < 32; ++i) header[i] = uint8_t(0xA0 + i);
    // Load places the data without a key. The same 32 bytes go into two neighbouring chunks, so
    // both chunk reads below can be compared with one buffer.
    device_->Flash().Load(0x382000, header);
    device_->Flash().Load(0x382020, header);

    EXPECT_EQ(Run(Batch().ReadFlash(0x382000)).code, CVM_ERR_FLASH_KEY_REFUSED) << "no key written yet";

    // The opening batch of a read: key, pointer, and both read back (the key as 0).
    Reply open = Run(Batch()
                         .Key(key)
                         .Write32(sim::reg::kFlashReadPointer, 0x382000)
                         .Read(sim::reg::kFlashKey, 2)
                         .Read(sim::reg::kFlashReadPointer, 2));
    ASSERT_FALSE(open.exception()) << open.code;
    ASSERT_EQ(open.data.size(), 8u);
    // The key register reads back as 0 although a key was just written, while the pointer reads
    // back as set.
    EXPECT_EQ(Be32(open.data, 0), 0u);
    EXPECT_EQ(Be32(open.data, 4), 0x382000u);

    for (uint32_t chunk = 0; chunk < 2; ++chunk) {
        // These requests carry no key; they depend on the one written in the opening batch.
        Reply r = Run(Batch().ReadFlash(0x382000 + 32 * chunk));
        ASSERT_FALSE(r.exception()) << r.code;
        EXPECT_EQ(r.data, header);
    }
    // A part of the window: registers 61816.. show bytes 8.. of the window.
    Reply part = Run(Batch().Write32(sim::reg::kFlashReadPointer, 0x382000).Read(sim::reg::kFlashWindow + 4, 2));
    // Two registers are four bytes, here 0xA8 to 0xAB of the pattern.
    EXPECT_EQ(part.data, Bytes(header.begin() + 8, header.begin() + 12));
    // Another region's read with this key is refused.
    EXPECT_EQ(Run(Batch().ReadFlash(0x380000)).code, CVM_ERR_FLASH_KEY_REFUSED);
    // The window is 16 registers long.
    EXPECT_EQ(Run(Batch().Read(sim::reg::kFlashWindow, 17)).code, CVM_ERR_ADDRESS_OUT_OF_RANGE);
}

TEST_F(FlashTest, AFlashThatDoesNotErase) {
    sim::Scenario s = sim::DefaultScenario(Model::M4, false);
    s.faults.flashDoesNotErase = true;
    Make(Model::M4, s);
    const uint32_t key = KeyOf(FlashKeyName::WebPages);
    // Zeros are programmed first because an erase that does nothing could not be told from a real
    // one on blank flash.
    ASSERT_FALSE(Run(Batch().Key(key).Program(0x1FF000, {0x00, 0x00})).exception());
    // The erase still reports success; the fault shows only in the contents.
    EXPECT_FALSE(Run(Batch().Key(key).Erase(0x1FF000)).exception());
    EXPECT_EQ(Flash(0x1FF000, 2), (Bytes{0x00, 0x00}));
}

TEST_F(FlashTest, TheChosenWindowReadsAnswerRestart) {
    sim::Scenario s = sim::DefaultScenario(Model::M4, false);
    // Positions count window reads from 1. The request that writes the key is not counted, and a
    // read answered with a restart is, so five reads give good, restart, good, restart, good.
    s.faults.flashReadRestartAt = {2, 4};
    Make(Model::M4, s);
    ASSERT_FALSE(Run(Batch().Key(KeyOf(FlashKeyName::WebPages))).exception());
    std::vector<uint16_t> codes;
    for (int i = 0; i < 5; ++i) codes.push_back(Run(Batch().ReadFlash(0x1FF000)).code);
    EXPECT_EQ(codes, (std::vector<uint16_t>{0, CVM_FLASH_READ_RESTART, 0, CVM_FLASH_READ_RESTART, 0}));
}

}  // namespace
