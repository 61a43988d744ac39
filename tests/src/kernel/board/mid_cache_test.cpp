// The MID cache on the simulated card: one bus read per address, failed reads not kept, lock mode, entries
// that outlive the cache while held (also with readers and a freer on other threads), the protected
// EEPROM write, the capacity conversion and the virtual-controller rewrite.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "board/mid_cache.h"
#include "board/mid_convert.h"
#include "board/smp.h"
#include "board_rig.h"
#include "nrv-port/knrv_errno.h"

namespace {

// Drives the MID code from the cache down to the EEPROM and up to the management controller. The
// cache tests take entries with mid_get, give each one back with mid_put and count bus register
// writes to tell a cached answer from a real read. The write tests compare the card's EEPROM
// contents and the sequence of protection writes. The conversion tests set the pipeline count and
// pad geometry by hand, since the capacity arithmetic depends on them, and then follow the
// converted numbers through an image rewrite and into the stored image.
mid_address eeprom(uint32_t address) { return boardrig::eeprom_address(address); }

// Gives each test a two-wire mutex and empties the caches of its devices afterwards.
class MidCacheTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
    }
    void TearDown() override {
        // The caches are emptied while the devices still exist, so this comes before the base
        // class's teardown.
        for (auto& d : devs_) mid_cache_free(&d->channel);
        BoardRigTest::TearDown();
    }
    // Even a read of an EEPROM has to write this register, so a count of 0 means that the bus was
    // left alone.
    size_t bus_writes() { return written(0x1010).size(); }
};

TEST_F(MidCacheTest, AnAddressIsReadFromTheBusOnceAndAFailedReadIsNotKept) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    make_card(config);
    nand_dev* d = wired();
    const mid_address a0 = eeprom(0xA0), a8 = eeprom(0xA8);
    mid_cache_entry* first = nullptr;
    mid_cache_entry* second = nullptr;
    ASSERT_EQ(mid_get(&d->channel, &a0, &first), 0);
    EXPECT_EQ(std::vector<uint8_t>(first->image.bytes, first->image.bytes + 1024), nrvcard::default_mid_image());
    EXPECT_EQ(first->converted, 0);
    // Forgets the writes of the first read, so that the count below belongs to the second get
    // alone.
    clear_writes();
    ASSERT_EQ(mid_get(&d->channel, &a0, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(bus_writes(), 0u) << "served from the cache";
    // Both gets returned the same entry and each took its own hold, so it is given back twice. The
    // entry stays in the cache without holders, as the virtual controller's get below shows.
    mid_put(first);
    mid_put(second);

    // No EEPROM at 0xA8: nothing is kept, so the next get asks the bus again.
    EXPECT_EQ(mid_get(&d->channel, &a8, &first), 1);
    clear_writes();
    // A failed get leaves the caller's pointer as it was: first still names the 0xA0 entry and is
    // compared again below.
    EXPECT_EQ(mid_get(&d->channel, &a8, &first), 1);
    EXPECT_GT(bus_writes(), 0u);

    // A virtual controller's get is served from its master's cache.
    nand_dev* second_pipeline = wired(1, d, 1);
    clear_writes();
    ASSERT_EQ(mid_get(&second_pipeline->channel, &a0, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(bus_writes(), 0u);
    mid_put(second);
    mid_cache_free(&second_pipeline->channel);  // not the master: nothing
    // Would return 1 if the call above had emptied the master's list.
    ASSERT_EQ(mid_cache_lookup(&d->channel, &a0, &second), 0);
}

TEST_F(MidCacheTest, LookupMatchesTwoWireByAddressAndSmpByPathAndSlot) {
    make_card({});
    nand_dev* d = wired();
    // Entries put on the list by hand: no management controller answers here to fill it.
    mid_cache_entry smp_entry{}, twowire_entry{};
    smp_entry.address.source = MID_SOURCE_SMP;
    smp_entry.address.length = 2;
    smp_entry.address.path[0] = 5;
    smp_entry.address.path[1] = 2;
    smp_entry.address.slot = 1;
    twowire_entry.address = eeprom(0xB0);
    LIST_ENTRY* head = &d->channel.board.mid_cache;
    // Appends at the tail. The old tail is reached through head->Blink, so that pointer is changed
    // last; changed earlier, the old tail would never be linked to the new entry.
    for (mid_cache_entry* e : {&smp_entry, &twowire_entry}) {
        e->link.Flink = head;
        e->link.Blink = head->Blink;
        head->Blink->Flink = &e->link;
        head->Blink = &e->link;
    }
    struct Case {
        const char* what;
        mid_address address;
        mid_cache_entry* found;
    };
    mid_address same = smp_entry.address, other_slot = same, beyond = same, shorter = same, as_twowire = same;
    other_slot.slot = 2;
    // The path is two bytes long, so byte 5 is leftover content that must not take part in the
    // comparison.
    beyond.path[5] = 0x77;
    // Its one byte equals the start of the stored path, but a matching prefix is not a match.
    shorter.length = 1;
    as_twowire.source = MID_SOURCE_TWOWIRE;
    const Case cases[] = {
        {"same path and slot", same, &smp_entry},
        {"another slot", other_slot, nullptr},
        {"bytes past the path's length", beyond, &smp_entry},
        {"a shorter path", shorter, nullptr},
        {"another source", as_twowire, nullptr},
        {"the EEPROM's address", eeprom(0xB0), &twowire_entry},
        {"another EEPROM", eeprom(0xA8), nullptr},
    };
    for (const Case& c : cases) {
        mid_cache_entry* found = nullptr;
        // The lookup returns 0 for a hit and 1 for a miss, and a miss leaves found null.
        EXPECT_EQ(mid_cache_lookup(&d->channel, &c.address, &found), c.found ? 0 : 1) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
    }
    // The two entries live on this function's stack. The list is emptied by hand so that the
    // mid_cache_free of the teardown does not find them.
    head->Flink = head->Blink = head;
}

TEST_F(MidCacheTest, AddressesWithoutAnImage) {
    make_card({});
    nand_dev* d = wired();
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(mid_read_eeprom(&d->channel, 0, buffer.data()), -KNRV_EFAULT);
    mid_address smp;
    // Leaves the length at 0, which is the empty path of the first check.
    memset(&smp, 0, sizeof(smp));
    smp.source = MID_SOURCE_SMP;
    EXPECT_EQ(mid_read_smp(&d->channel, &smp, buffer.data()), -KNRV_EFAULT) << "empty path";
    // One more than the path array holds; accepting it would mean reading past the array.
    smp.length = MID_ADDRESS_PATH_MAX + 1;
    EXPECT_EQ(mid_read_smp(&d->channel, &smp, buffer.data()), -KNRV_EFAULT) << "a path longer than an address";
    smp.length = 1;
    smp.path[0] = 5;
    EXPECT_EQ(mid_read_smp(&d->channel, &smp, buffer.data()), -KNRV_EIO) << "no management controller answers";
    mid_cache_entry* entry = nullptr;
    const mid_address zero = eeprom(0);
    // mid_get folds the different read errors, -KNRV_EFAULT here and -KNRV_EIO below, into a plain
    // 1.
    EXPECT_EQ(mid_get(&d->channel, &zero, &entry), 1);
    EXPECT_EQ(mid_get(&d->channel, &smp, &entry), 1);
    // A list head that points to itself is an empty list, so neither failure left an entry behind.
    EXPECT_EQ(d->channel.board.mid_cache.Flink, &d->channel.board.mid_cache);
}

TEST_F(MidCacheTest, LockModeServesOnlyCachedImages) {
    make_card({});
    nand_dev* d = wired();
    const mid_address a0 = eeprom(0xA0), a8 = eeprom(0xA8);
    mid_cache_entry* entry = nullptr;
    // Fills the cache before the lock; this image is the one that stays available.
    ASSERT_EQ(mid_get(&d->channel, &a0, &entry), 0);
    mid_put(entry);
    d->channel.board.lock_mode_count = 1;
    nrvplat::clear_debug_capture();
    clear_writes();
    EXPECT_EQ(mid_get(&d->channel, &a0, &entry), 0);
    mid_put(entry);
    // Lock mode has its own error, unlike the 1 of a failed read, and it is returned before the
    // bus is touched.
    EXPECT_EQ(mid_get(&d->channel, &a8, &entry), -KNRV_EINVAL);
    EXPECT_EQ(logged("Cannot read non-cached MID in lock mode.\n"), 1u);
    EXPECT_EQ(bus_writes(), 0u);
    d->channel.board.lock_mode_count = 0;
}

TEST_F(MidCacheTest, AHeldEntryOutlivesTheCacheOnAnotherThread) {
    make_card({});
    nand_dev* d = wired();
    const mid_address a0 = eeprom(0xA0);
    const std::vector<uint8_t> image = nrvcard::default_mid_image();
    mid_cache_entry* held = nullptr;
    ASSERT_EQ(mid_get(&d->channel, &a0, &held), 0);
    // Frees the cache while the entry is still held. The join makes the free complete before the
    // checks below.
    std::thread freer = kernel_thread([&] { mid_cache_free(&d->channel); });
    freer.join();
    // The entry has left the list although it is held: freeing the cache unlinks it, and its
    // memory has to last until the holder's put.
    EXPECT_EQ(d->channel.board.mid_cache.Flink, &d->channel.board.mid_cache);
    // Still the holder's: the sanitizer build reports a read of freed memory here if it was freed.
    EXPECT_EQ(std::vector<uint8_t>(held->image.bytes, held->image.bytes + 1024), image);
    mid_put(held);

    // Readers on two threads while a third empties the cache: every entry a reader holds stays whole.
    std::atomic<int> mismatches{0};
    // Holds the freer back until a reader has got an entry, so that the free does not run on a
    // cache that was never filled.
    std::atomic<bool> started{false};
    auto reader = [&] {
        for (int i = 0; i < 300; ++i) {
            mid_cache_entry* e = nullptr;
            // A get that fails hands out no entry, so there is nothing to compare or to put.
            if (mid_get(&d->channel, &a0, &e) != 0) continue;
            started = true;
            // Compared between get and put, while the hold must keep the memory alive whatever the
            // freer does. A get after the free has to read the EEPROM again.
            if (memcmp(e->image.bytes, image.data(), 1024) != 0) ++mismatches;
            mid_put(e);
        }
    };
    std::thread r1 = kernel_thread(reader);
    std::thread r2 = kernel_thread(reader);
    std::thread f = kernel_thread([&] {
        while (!started) std::this_thread::yield();
        mid_cache_free(&d->channel);
    });
    r1.join();
    r2.join();
    f.join();
    EXPECT_EQ(mismatches, 0);
}

TEST_F(MidCacheTest, EepromWriteLiftsTheProtectionOnlyForItsOwnWrite) {
    nrvcard::CardConfig config;
    // A second EEPROM right behind the one at 0xA0, so that a write running over the end would
    // show up in its bytes.
    config.board.eeproms.push_back({0xA8, std::vector<uint8_t>(1024, 0x11)});
    make_card(config);
    nand_dev* d = wired();
    const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
    // Starts at a value that none of the calls is expected to leave, so a call that did not run
    // cannot pass as a success.
    int rc = 1;
    clear_writes();
    with_clock_running([&] { rc = mid_write_eeprom(&d->channel, 0xA0, bytes, 4); });
    EXPECT_EQ(rc, 0);
    // Exactly one pair in this order: protection lifted, then set again.
    EXPECT_EQ(written(MID_REG_WRITE_PROTECT), (std::vector<uint32_t>{MID_WRITE_ALLOW, MID_WRITE_FORBID}));
    std::vector<uint8_t> expected = nrvcard::default_mid_image();
    memcpy(expected.data(), bytes, 4);
    EXPECT_EQ(card().eeprom_image(0xA0), expected);

    // Longer than the EEPROM: byte 1,024 would land in the EEPROM at 0xA8, so nothing is written.
    const std::vector<uint8_t> adapter = card().eeprom_image(0xA8);
    const std::vector<uint8_t> over(1025, 0x5C);
    with_clock_running([&] { rc = mid_write_eeprom(&d->channel, 0xA0, over.data(), (uint32_t)over.size()); });
    EXPECT_EQ(rc, -KNRV_EPERM);
    EXPECT_EQ(card().eeprom_image(0xA0), expected);
    EXPECT_EQ(card().eeprom_image(0xA8), adapter);

    // Not one of the board's MID EEPROMs: nothing is touched.
    clear_writes();
    // Needs no running clock, because the address is refused before any bus work.
    EXPECT_EQ(mid_write_eeprom(&d->channel, 0xC4, bytes, 4), -KNRV_EFAULT);
    EXPECT_TRUE(written(MID_REG_WRITE_PROTECT).empty());
    EXPECT_TRUE(written(0x1010).empty());
}

TEST_F(MidCacheTest, AProtectionThatWillNotMoveIsReported) {
    struct Case {
        const char* what;
        uint8_t stuck_status;   // 1 stays forbidden, 0 stays allowed
        int result;
        bool written;
    } cases[] = {{"stays forbidden", 1, -KNRV_EPERM, false}, {"does not come back", 0, -KNRV_ENOENT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_card({});
        nand_dev* d = wired();
        nrvcard::Fault fault;
        fault.kind = nrvcard::FaultKind::eeprom_protect_stuck;
        // Keeps the fault in place for later protection changes too. The second case needs that,
        // as its failure comes only when the protection is set again after the write.
        fault.sticky = true;
        fault.status = c.stuck_status;
        card().inject(fault);
        const uint8_t bytes[2] = {0xAB, 0xCD};
        int rc = 1;
        with_clock_running([&] { rc = mid_write_eeprom(&d->channel, 0xA0, bytes, 2); });
        EXPECT_EQ(rc, c.result);
        // In the second case the bytes are in the EEPROM although the call reports an error, so an
        // error does not mean that the contents are unchanged.
        EXPECT_EQ(card().eeprom_image(0xA0)[0] == 0xAB, c.written);
    }
}

TEST_F(MidCacheTest, CapacityConversionForVirtualControllers) {
    make_card({});
    nand_dev* d = wired();
    tessela_channel* ch = &d->channel;
    // With two pipelines the single capacity is value x (count x total - parity) / data: 1000 x 18
    // / 8 = 2250, expected as 2300, so it is rounded to hundreds. The way back is 2300 x 8 / 18 =
    // 1022, cut and not rounded. With one pipeline the split is value x (total / count - parity) /
    // data: 1000 x 3 / 8 = 375, and 375 x 8 / 3 = 1000 back.
    struct Case {
        const char* what;
        uint32_t pipelines, data, total, parity;
        uint32_t capacity;
        bool multiple;
        uint32_t count;
        int result;
        uint32_t value;
    } cases[] = {
        {"two pipelines, to single", 2, 8, 10, 2, 1000, false, 2, 0, 2300},
        {"two pipelines, back to multiple", 2, 8, 10, 2, 2300, true, 2, 0, 1022},
        {"one pipeline, to multiple", 1, 8, 10, 2, 1000, true, 2, 0, 375},
        {"one pipeline, back to single", 1, 8, 10, 2, 375, false, 2, 0, 1000},
        {"count 0", 1, 8, 10, 2, 1000, true, 0, -KNRV_EINVAL, 0},
        {"c x T below R", 2, 8, 1, 2, 1000, true, 1, -KNRV_EINVAL, 0},
        {"c x T equal to R", 2, 8, 1, 2, 1000, false, 2, -KNRV_EINVAL, 0},
        {"T / c below R", 1, 8, 10, 2, 1000, true, 8, -KNRV_EINVAL, 0},
        {"no data pads", 1, 0, 10, 2, 1000, true, 2, -KNRV_EINVAL, 0},
        {"past 32 bits", 2, 8, 10, 2, 0xFFFFFFFFu, false, 2, -KNRV_ERANGE, 0},
        {"products past 32 bits that fit", 1, 8, 10, 2, 0xFFFFFFFFu, true, 2, 0, 1610612735},
    };
    for (const Case& c : cases) {
        ch->board.pipeline_count = c.pipelines;
        ch->geometry.data_pads = c.data;
        ch->geometry.total_pads = c.total;
        ch->geometry.parity_pads = c.parity;
        // The error rows expect 0, so a refused conversion must not leave a partial result here.
        uint32_t value = 0;
        // The last two rows use the largest 32-bit capacity. Times 18 / 8 the result no longer
        // fits and is refused; times 3 / 8 it fits, although the product before the division needs
        // more than 32 bits.
        EXPECT_EQ(mid_capacity_convert(ch, c.capacity, c.multiple, c.count, &value), c.result) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
}

using boardrig::mid_number;

// The controller group's fields {id -> number} of an image.
std::vector<std::pair<uint8_t, uint32_t>> controller_fields(const uint8_t* image) {
    // Pairs in a vector and not a map, so that the order of the fields and repeated ids stay
    // visible to the comparisons.
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (uint32_t o = 0; mid_group_valid(image, o); o = mid_group_next(image, o)) {
        // Field ids repeat between groups: the product group in these images has a field 1 of its
        // own, which is no capacity.
        if (mid_group_id(image, o) != MID_GROUP_CONTROLLER) continue;
        mid_walk walk = {image, o, 0};
        for (bool more = mid_field_first(&walk); more; more = mid_field_next(&walk)) {
            uint32_t v = 0;
            mid_field_number(&walk, &v);
            out.emplace_back(mid_field_id(&walk), v);
        }
    }
    return out;
}

TEST_F(MidCacheTest, RewriteConvertsTheCapacitiesAndSetsTheControllerCount) {
    make_card({});
    nand_dev* d = wired();
    tessela_channel* ch = &d->channel;
    ch->board.pipeline_count = 1;
    ch->geometry.data_pads = 8;
    ch->geometry.total_pads = 10;
    ch->geometry.parity_pads = 2;
    // Fields 1, 3 and 23 are capacities, field 24 is the controller count, and field 13 has to be
    // copied unchanged.
    const std::vector<uint8_t> old = nrvcard::build_mid_image(
        {{MID_GROUP_PRODUCT, {{1, {'P'}}}},
         {MID_GROUP_CONTROLLER, {mid_number(1, 1000, 4), mid_number(3, 500, 2), mid_number(24, 1, 1),
                                 mid_number(23, 2000, 4), mid_number(13, 85, 2)}},
         {MID_GROUP_NAND, {mid_number(10, 20, 2)}}});
    mid_image_buffer several;
    ASSERT_TRUE(mid_rewrite_image(ch, old.data(), &several, true, 2));
    // 500 x 3 / 8 = 187.5 is cut to 187. The old field 24 is dropped from its place and the new
    // count is added at the end.
    EXPECT_EQ(controller_fields(several.bytes),
              (std::vector<std::pair<uint8_t, uint32_t>>{{1, 375}, {3, 187}, {23, 750}, {13, 85}, {24, 2}}));
    bool found = false, is_several = false;
    mid_controller_groups(several.bytes, &found, &is_several);
    EXPECT_TRUE(found);
    EXPECT_TRUE(is_several);
    uint32_t groups = 0;
    for (uint32_t o = 0; mid_group_valid(several.bytes, o); o = mid_group_next(several.bytes, o)) ++groups;
    EXPECT_EQ(groups, 3u) << "every group copied with a new CRC";

    mid_image_buffer single;
    // Starts from the rewritten image with the same count. 187 x 8 / 3 = 498 comes back as 500
    // thanks to the rounding to hundreds, and field 24 disappears.
    ASSERT_TRUE(mid_rewrite_image(ch, several.bytes, &single, false, 2));
    EXPECT_EQ(controller_fields(single.bytes),
              (std::vector<std::pair<uint8_t, uint32_t>>{{1, 1000}, {3, 500}, {23, 2000}, {13, 85}}));
    mid_controller_groups(single.bytes, &found, &is_several);
    EXPECT_FALSE(is_several);

    const std::vector<uint8_t> without = nrvcard::build_mid_image({{MID_GROUP_PRODUCT, {{1, {'P'}}}}});
    mid_controller_groups(without.data(), &found, &is_several);
    EXPECT_FALSE(found);

    // A count past the byte of field 24, on a board whose geometry could convert it.
    ch->board.pipeline_count = 2;
    // With one pipeline 10 / 256 is 0, below the parity, and the conversion would already fail.
    // With two pipelines 256 x 10 - 2 is a valid factor, so the refusal has to come from the count
    // itself.
    EXPECT_FALSE(mid_rewrite_image(ch, old.data(), &several, true, 256));
    ch->board.pipeline_count = 1;

    // A nearly full image: the 4-byte capacity and the count leave no room for the NAND group's field,
    // so the copy would lose the board's NAND section.
    const std::string filler(250, 'f');
    const std::vector<uint8_t> full = nrvcard::build_mid_image(
        {{MID_GROUP_PRODUCT,
          {{1, {filler.begin(), filler.end()}}, {2, {filler.begin(), filler.end()}}, {3, {filler.begin(), filler.end()}},
           {4, std::vector<uint8_t>(236, 'g')}}},
         {MID_GROUP_CONTROLLER, {mid_number(1, 1000, 2)}},
         {MID_GROUP_NAND, {mid_number(10, 20, 2)}}});
    uint32_t old_groups = 0;
    for (uint32_t o = 0; mid_group_valid(full.data(), o); o = mid_group_next(full.data(), o)) ++old_groups;
    // Proves that the source image holds all three groups, so the failure below comes from the
    // growth during the rewrite.
    ASSERT_EQ(old_groups, 3u);
    nrvplat::clear_debug_capture();
    EXPECT_FALSE(mid_rewrite_image(ch, full.data(), &several, true, 2));
    EXPECT_EQ(logged("vrc0: Virtual controller MID rewrite failed.\n"), 1u);

    // Without data pads no capacity can be converted, and the rewrite stops at the first one,
    // field 1.
    ch->geometry.data_pads = 0;
    nrvplat::clear_debug_capture();
    EXPECT_FALSE(mid_rewrite_image(ch, old.data(), &several, true, 2));
    EXPECT_EQ(logged("vrc0: MID field 1 value 1000 cannot be converted for 2 virtual controllers.\n"), 1u);
}

TEST_F(MidCacheTest, TheRewriteReachesTheControllersImageThroughTheManagementController) {
    nrvcard::CardConfig config;
    config.smp_present = true;
    config.board.smp_nodes[0].mids = {nrvcard::build_mid_image(
        {{MID_GROUP_PRODUCT, {{1, {'P'}}}}, {MID_GROUP_CONTROLLER, {mid_number(1, 1000, 4), mid_number(13, 85, 2)}}})};
    make_card(config);
    nand_dev* d = wired();
    tessela_channel* ch = &d->channel;
    int rc = -1;
    // Has to succeed before the configuration, which needs the management controller's address.
    with_clock_running([&] { rc = smp_init(ch); });
    ASSERT_EQ(rc, 0);
    ch->board.pipeline_count = 1;
    ch->geometry.data_pads = 8;
    ch->geometry.total_pads = 10;
    ch->geometry.parity_pads = 2;
    with_clock_running([&] { rc = mid_configure_virtual_controllers(ch, true, 2); });
    EXPECT_EQ(rc, 0);
    const std::vector<uint8_t> stored = card().smp_object({5}, SMP_CMD_MID, 0);
    // The field walk takes a bare pointer without a size, so a short object must end the test
    // here.
    ASSERT_GE(stored.size(), MID_IMAGE_BYTES);
    EXPECT_EQ(controller_fields(stored.data()),
              (std::vector<std::pair<uint8_t, uint32_t>>{{1, 375}, {13, 85}, {24, 2}}));
    nrvplat::clear_debug_capture();
    // The second call has to stop at the finished image: converting again would turn 375 into 140.
    with_clock_running([&] { rc = mid_configure_virtual_controllers(ch, true, 2); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(logged("vrc0: Already configured for multiple virtual controllers.\n"), 1u);
}

TEST_F(MidCacheTest, ConfiguringNeedsTheManagementControllerAndACount) {
    make_card({});
    nand_dev* d = wired();
    nrvplat::clear_debug_capture();
    // Also the result for a bad count and for a node that does not answer; the log lines tell the
    // cases apart.
    EXPECT_EQ(mid_configure_virtual_controllers(&d->channel, true, 2), 1);
    EXPECT_EQ(logged("vrc0: Configuring for multiple virtual controllers.\n"), 1u);
    EXPECT_EQ(logged("vrc0: Unable to find address for virtual controller mid rewrite.\n"), 1u);
    // There is still no address at this point, yet the count is what gets reported, so the count
    // is checked first.
    EXPECT_EQ(mid_configure_virtual_controllers(&d->channel, false, 0), 1);
    EXPECT_EQ(logged("vrc0: Configuring for single virtual controller.\n"), 1u);
    EXPECT_EQ(logged("vrc0: A virtual controller count of 0 cannot be configured.\n"), 1u);
    // The MID keeps the count in one byte: 256 would be written as 0.
    EXPECT_EQ(mid_configure_virtual_controllers(&d->channel, true, 256), 1);
    EXPECT_EQ(logged("vrc0: A virtual controller count of 256 cannot be configured.\n"), 1u);
    // An address, but no node answers its MID: nothing rewritten.
    d->channel.board.smp_address.length = 2;
    d->channel.board.smp_address.path[0] = 5;
    d->channel.board.smp_address.path[1] = 2;
    EXPECT_EQ(mid_configure_virtual_controllers(&d->channel, true, 2), 1);
}

}  // namespace
