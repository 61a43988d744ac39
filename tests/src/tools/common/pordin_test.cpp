// Module descriptors over scripted cards at indexes 0 and 3: enumeration, the open and close rules of each
// descriptor type, the index of a path, the cursor walk and the unsupported test.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "nrvtools/pordin.h"
#include "scripted_device.h"

using namespace nrvtools;

namespace {

// Runs the descriptor functions against ScriptedDevice cards that log their opens, so a test can
// tell an open that reached a card from one refused earlier or merely counted. The cards the tests
// create are passed through serve_card, which makes them report one channel. A test then builds a
// closed descriptor, opens it, looks at its count, index and device fields, and closes it once per
// successful open. The default descriptor type is shared by the whole process, so the fixture
// restores it after each test. Error codes depend on the descriptor type: the same failure can be
// pordin_open_failed for type 6 and pordin_invalid for types 1 and 2.
void serve_card(ScriptedDevice& device) {
    device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request& r) {
        const uint32_t one = 1;
        // -14 is the negative of EFAULT, for a reply buffer that cannot take the record.
        return r.write_record(&one, sizeof(one)) ? 0 : -14;
    });
}

// Fields not passed in start at zero, which is the closed state: no device, no open count, no
// foreign open. The path pointer is stored as given, so the caller's buffer must outlive the
// descriptor.
pordin_handle descriptor(uint32_t type, int32_t kind, uint32_t index = 0, char* path = nullptr) {
    pordin_handle d{};
    d.type = type;
    d.kind = kind;
    d.index = index;
    d.path = path;
    return d;
}

// The gap between indexes 0 and 3 matters: a walk that stopped at the first absent card would find
// only one.
class Pordin : public ::testing::Test {
protected:
    void SetUp() override {
        vrc0 = std::make_unique<ScriptedDevice>(root.path(), "vrc0");
        vrc3 = std::make_unique<ScriptedDevice>(root.path(), "vrc3");
        serve_card(*vrc0);
        serve_card(*vrc3);
    }
    // Without this, a type set by one test would carry over to later tests in the same process.
    void TearDown() override { pordin_set_default_type(pordin_default_descriptor_type); }

    // Declared before the cards, so it is destroyed after them and its path stays valid while they
    // exist.
    ScriptedRoot root;
    std::unique_ptr<ScriptedDevice> vrc0, vrc3;
};

TEST_F(Pordin, EnumerationFillsUpToCapacityAndCountsEveryCard) {
    pordin_handle* one[1] = {};
    // The result is the number of cards found, not the number stored: here 2 with a single slot
    // filled.
    EXPECT_EQ(nrv_enumerate_pordins(one, 1), 2u);
    ASSERT_NE(one[0], nullptr);
    EXPECT_EQ(one[0]->type, 6u);
    EXPECT_EQ(one[0]->kind, pordin_kind_index);
    EXPECT_EQ(one[0]->index, 0u);
    EXPECT_EQ(one[0]->device, nullptr);
    // The count passed to the free is the number of entries stored, 1, and not the 2 returned
    // above.
    EXPECT_EQ(nrv_free_enumerated_pordins(one, 1), 0);

    // Only 16 bits of the capacity count.
    pordin_handle* all[4] = {};
    EXPECT_EQ(nrv_enumerate_pordins(all, 0x10004), 2u);
    ASSERT_NE(all[1], nullptr);
    EXPECT_EQ(all[1]->index, 3u);
    EXPECT_EQ(all[2], nullptr);
    // 0x10002 keeps its low 16 bits, 2, which matches the two entries stored.
    EXPECT_EQ(nrv_free_enumerated_pordins(all, 0x10002), 0);

    EXPECT_EQ(nrv_enumerate_pordins(nullptr, 0), 2u);
    EXPECT_EQ(nrv_enumerate_pordins(nullptr, 4), 2u);  // no array: counted, nothing stored

    // Entries take the default type; every scratch open was closed again.
    pordin_set_default_type(1);
    EXPECT_EQ(nrv_enumerate_pordins(all, 4), 2u);
    EXPECT_EQ(all[0]->type, 1u);
    nrv_free_enumerated_pordins(all, 2);
}

TEST_F(Pordin, EnumerationWithoutADriverFindsNothing) {
    vrc0.reset();
    vrc3.reset();
    pordin_handle* all[2] = {};
    EXPECT_EQ(nrv_enumerate_pordins(all, 2), 0u);
    EXPECT_EQ(all[0], nullptr);
}

TEST_F(Pordin, PathDescriptorsOpenByTheirFileName) {
    ScriptedDevice vrc2(root.path(), "vrc2");
    serve_card(vrc2);
    char path[] = "/dev/vrc2";
    pordin_handle d = descriptor(6, pordin_kind_path, 0, path);
    ASSERT_EQ(open_pordin_handle(&d), pordin_ok);
    // The descriptor was built with index 0; opening by path overwrites it with the number parsed
    // from the file name.
    EXPECT_EQ(d.index, 2u);
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.open_count, 1);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(vrc2.opens().size(), 1u);

    // In turn: wrong case, a leading dot in the file name, no number, and another device's name.
    for (const char* refused : {"/dev/VRC2", "/dev/.vrc2", "/dev/vrc", "/dev/sda"}) {
        std::string text = refused;
        // The descriptor takes a mutable char pointer, so the literal is copied into a string that
        // lives through both opens.
        pordin_handle bad = descriptor(6, pordin_kind_path, 0, text.data());
        errno = 0;
        EXPECT_EQ(open_pordin_handle(&bad), pordin_open_failed) << refused;
        EXPECT_EQ(errno, EINVAL) << refused;
        EXPECT_EQ(bad.device, nullptr);
        // Types 1 and 2 call the same refusal invalid.
        bad.type = 1;
        EXPECT_EQ(open_pordin_handle(&bad), pordin_invalid) << refused;
    }
    pordin_handle no_path = descriptor(6, pordin_kind_path);
    EXPECT_EQ(open_pordin_handle(&no_path), pordin_open_failed);
    // Still the one open from the start of the test, so none of the refused paths reached the
    // card.
    EXPECT_EQ(vrc2.opens().size(), 1u);
}

TEST_F(Pordin, IndexFromPath) {
    const struct {
        const char* path;
        int result;
        // Read only when the expected result is 0; the refused rows just fill it with 0.
        uint32_t index;
    } cases[] = {
        {"/dev/vrc2", 0, 2},         {"\\\\.\\vrc17", 0, 17},    {"C:\\devices\\vrc254", 0, 254},
        {"vrc3", 0, 3},              {"vrc", 2, 0},              {"VRC2", 2, 0},
        {"/dev/.vrc2", 2, 0},        {"/dev/zblk0", 2, 0},       {"", 2, 0},
    };
    for (const auto& c : cases) {
        // 99 is in no row of the table, so a success that forgot to store the index would show up.
        uint32_t index = 99;
        errno = 0;
        EXPECT_EQ(pordin_index_from_path(c.path, &index), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(index, c.index) << c.path;
        } else {
            EXPECT_EQ(errno, EINVAL) << c.path;
        }
    }
    EXPECT_EQ(pordin_index_from_path(nullptr, nullptr), pordin_invalid);
}

// The device is opened by the first open and released by the last close; the calls between them
// only move open_count. That is why two opens and three closes leave a single entry in the card's
// log.
TEST_F(Pordin, CountedOpensOfTypeSixAndUp) {
    pordin_handle d = descriptor(6, pordin_kind_index, 3);
    ASSERT_EQ(open_pordin_handle(&d), pordin_ok);
    ctldev_handle* device = d.device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(open_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.open_count, 2);
    EXPECT_EQ(d.device, device);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.device, device);  // still open
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.open_count, 0);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);  // closed: nothing to do
    EXPECT_EQ(vrc3->opens().size(), 1u);

    // A full count refuses a further open rather than wrap to "closed" under an open device.
    pordin_handle full = descriptor(6, pordin_kind_index, 3);
    // The count is set by hand with no device behind it, so there is nothing to close afterwards.
    full.open_count = 255;
    EXPECT_EQ(open_pordin_handle(&full), pordin_invalid);
    EXPECT_EQ(full.open_count, 255);

    // Only 16 bits of the index count.
    pordin_handle wide = descriptor(6, pordin_kind_index, 0x10003);
    ASSERT_EQ(open_pordin_handle(&wide), pordin_ok);
    EXPECT_EQ(close_pordin_handle(&wide), pordin_ok);
    // One open from the counted descriptor and one from wide, whose index 0x10003 is cut to 3. The
    // full descriptor added none.
    EXPECT_EQ(vrc3->opens().size(), 2u);
}

// For these types kind stops naming how to open once the descriptor is open and becomes the count
// plus one: 2 after the first open, 3 after the second. Code that reads kind must therefore look
// at the type first.
TEST_F(Pordin, TypesOneAndTwoCountInTheKindWord) {
    char path[] = "\\\\.\\vrc3";
    pordin_handle d = descriptor(1, pordin_kind_path, 0, path);
    ASSERT_EQ(open_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.kind, 2);
    EXPECT_EQ(d.index, 3u);
    EXPECT_EQ(open_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.kind, 3);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_NE(d.device, nullptr);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.kind, pordin_kind_index);  // reopened by its index from now on

    // With the path gone, the reopen can only succeed through index 3, which the first open
    // stored.
    d.path = nullptr;
    ASSERT_EQ(open_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(vrc3->opens().size(), 2u);

    // No card has index 5. Type 6 reports the same absence as pordin_open_failed.
    pordin_handle missing = descriptor(2, pordin_kind_index, 5);
    EXPECT_EQ(open_pordin_handle(&missing), pordin_invalid);
    EXPECT_EQ(missing.kind, pordin_kind_index);
    pordin_handle odd = descriptor(2, -1, 0);
    EXPECT_EQ(open_pordin_handle(&odd), pordin_invalid);

    // A count in the kind word that cannot go up is refused rather than wrapped.
    pordin_handle full = descriptor(1, INT32_MAX, 3);
    EXPECT_EQ(open_pordin_handle(&full), pordin_invalid);
    EXPECT_EQ(full.kind, INT32_MAX);
}

// These descriptors name card 0, which exists, so the refusals come from type and kind alone.
// Kinds 3 and 4 are recognised but unsupported, while kind 7 is a bad argument. The empty open log
// at the end shows that the checks run before the card is touched.
TEST_F(Pordin, RefusedDescriptors) {
    for (uint32_t type : {0u, 2048u, 0xFFFFFFFFu}) {
        pordin_handle d = descriptor(type, pordin_kind_index, 0);
        EXPECT_EQ(open_pordin_handle(&d), pordin_bad_argument) << type;
        EXPECT_EQ(close_pordin_handle(&d), pordin_bad_argument) << type;
    }
    EXPECT_EQ(open_pordin_handle(nullptr), pordin_bad_argument);
    EXPECT_EQ(close_pordin_handle(nullptr), pordin_bad_argument);
    pordin_handle unsupported = descriptor(6, 3, 0);
    EXPECT_EQ(open_pordin_handle(&unsupported), pordin_unsupported);
    unsupported.kind = 4;
    EXPECT_EQ(open_pordin_handle(&unsupported), pordin_unsupported);
    pordin_handle unknown = descriptor(2047, 7, 0);
    EXPECT_EQ(open_pordin_handle(&unknown), pordin_bad_argument);
    EXPECT_TRUE(vrc0->opens().empty());
}

TEST_F(Pordin, FailedOpensLeaveTheDescriptorClosed) {
    pordin_handle d = descriptor(6, pordin_kind_index, 5);
    errno = 0;
    EXPECT_EQ(open_pordin_handle(&d), pordin_open_failed);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(d.open_count, 0);
    EXPECT_EQ(d.device, nullptr);

    // The status applies to the later opens of this card, so both the index and the path
    // descriptor below meet it.
    vrc0->set_open_status(0xC0000022u);  // refused
    d = descriptor(6, pordin_kind_index, 0);
    EXPECT_EQ(open_pordin_handle(&d), pordin_access_denied);
    EXPECT_EQ(errno, EACCES);
    char path[] = "/dev/vrc0";
    d = descriptor(6, pordin_kind_path, 0, path);
    EXPECT_EQ(open_pordin_handle(&d), pordin_access_denied);
    EXPECT_EQ(d.open_count, 0);
}

// When the device object is busy, close reports pordin_invalid and the descriptor's count still
// drops to closed, but the device pointer stays. The test then has to clear busy and release the
// device itself with ctldev_close.
TEST_F(Pordin, BusyDeviceObjectOnClose) {
    pordin_handle d = descriptor(6, pordin_kind_index, 0);
    ASSERT_EQ(open_pordin_handle(&d), pordin_ok);
    ctldev_handle* device = d.device;
    device->busy = 1;
    EXPECT_EQ(close_pordin_handle(&d), pordin_invalid);
    EXPECT_EQ(d.open_count, 0);
    EXPECT_EQ(d.device, device);
    device->busy = 0;
    EXPECT_EQ(ctldev_close(device), 0);

    pordin_handle counted = descriptor(2, pordin_kind_index, 0);
    ASSERT_EQ(open_pordin_handle(&counted), pordin_ok);
    counted.device->busy = 1;
    EXPECT_EQ(close_pordin_handle(&counted), pordin_invalid);
    EXPECT_EQ(counted.kind, pordin_kind_index);
    ASSERT_NE(counted.device, nullptr);
    counted.device->busy = 0;
    EXPECT_EQ(ctldev_close(counted.device), 0);
}

TEST_F(Pordin, UnsupportedTestAndTheForeignOpenWord) {
    pordin_handle d = descriptor(6, 3);
    EXPECT_TRUE(pordin_handle_unsupported(&d));
    d.kind = 4;
    EXPECT_TRUE(pordin_handle_unsupported(&d));
    d.kind = pordin_kind_index;
    EXPECT_FALSE(pordin_handle_unsupported(&d));
    d.type = 2;
    d.kind = 3;  // an open count for types 1 and 2
    EXPECT_FALSE(pordin_handle_unsupported(&d));
    EXPECT_FALSE(pordin_handle_unsupported(nullptr));

    // Open by another mechanism: unsupported until the last close clears the word.
    d = descriptor(6, pordin_kind_index, 0);
    // The open state is made by hand and device stays null, so the close below only has to drop
    // the count and clear foreign_open.
    d.open_count = 1;
    d.foreign_open = 1;
    EXPECT_TRUE(pordin_handle_unsupported(&d));
    int compatible = -1;
    EXPECT_EQ(check_driver_compatible(&d, &compatible), pordin_unsupported);
    EXPECT_EQ(close_pordin_handle(&d), pordin_ok);
    EXPECT_EQ(d.foreign_open, 0u);
    EXPECT_FALSE(pordin_handle_unsupported(&d));
}

// The walk goes 0, 3, then end. At the end cursor.result becomes 1 and the descriptor keeps the
// last index found, so callers must check the return value and not the index.
TEST_F(Pordin, CursorWalksTheCardsInOrder) {
    pordin_iterator cursor{};
    cursor.type = 6;
    pordin_handle d = descriptor(6, pordin_kind_path);
    ASSERT_EQ(pordin_find_first(&cursor, &d), pordin_ok);
    EXPECT_EQ(d.kind, pordin_kind_index);
    EXPECT_EQ(d.index, 0u);
    ASSERT_EQ(pordin_find_next(&cursor, &d), pordin_ok);
    EXPECT_EQ(d.index, 3u);
    EXPECT_EQ(cursor.result, 0);
    EXPECT_EQ(pordin_find_next(&cursor, &d), pordin_open_failed);
    EXPECT_EQ(cursor.result, 1);
    EXPECT_EQ(d.index, 3u);
    EXPECT_EQ(d.device, nullptr);

    // A cursor with kind 0 is refused by pordin_find_next, so a zeroed cursor has to go through
    // pordin_find_first before it can advance.
    cursor.kind = 0;
    EXPECT_EQ(pordin_find_next(&cursor, &d), pordin_invalid);
    cursor.type = 0;
    EXPECT_EQ(pordin_find_first(&cursor, &d), pordin_bad_argument);
    cursor.type = 6;
    // The type is checked in the cursor and in the descriptor; either one out of range is enough
    // to refuse.
    d.type = 2048;
    EXPECT_EQ(pordin_find_first(&cursor, &d), pordin_bad_argument);
    EXPECT_EQ(pordin_find_first(nullptr, &d), pordin_bad_argument);

    vrc0.reset();
    vrc3.reset();
    d.type = 6;
    // Having no cards at all gives a different code from running past the last one, and the cursor
    // records it too.
    EXPECT_EQ(pordin_find_first(&cursor, &d), pordin_unsupported);
    EXPECT_EQ(cursor.result, pordin_unsupported);
}

TEST_F(Pordin, InitFromNamesTheSameDeviceClosed) {
    char path[] = "/dev/vrc3";
    pordin_handle open = descriptor(1, pordin_kind_path, 0, path);
    ASSERT_EQ(open_pordin_handle(&open), pordin_ok);
    pordin_handle copy;
    // The fill pattern makes a field that the init leaves unwritten visible in the checks below.
    std::memset(&copy, 0xEE, sizeof(copy));
    pordin_handle_init_from(&copy, &open);
    EXPECT_EQ(copy.type, 6u);
    // The source's kind word holds its open count by now, yet the copy has to name the path kind.
    EXPECT_EQ(copy.kind, pordin_kind_path);
    EXPECT_EQ(copy.index, 3u);
    // Pointer equality: the text is shared, so the buffer must outlive both descriptors.
    EXPECT_EQ(copy.path, path);
    EXPECT_EQ(copy.device, nullptr);
    EXPECT_EQ(copy.open_count, 0);
    EXPECT_EQ(copy.foreign_open, 0u);
    // The copy makes its own open while the source is still open, and each is closed separately.
    ASSERT_EQ(open_pordin_handle(&copy), pordin_ok);
    EXPECT_EQ(close_pordin_handle(&copy), pordin_ok);
    EXPECT_EQ(close_pordin_handle(&open), pordin_ok);
}

}  // namespace
