// The block-device and format controls over a running block device: each one's check for a device,
// its record in and out, and the store's answer passed on; the extent listing's area bounds; and one
// control through the front end on a handle of the card's device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk_rig.h"
#include "media/lebmap.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/disk/companion.h"
#include "nrv/bdev.h"
#include "store/extents.h"
#include "store/format.h"

namespace {

class CtlBdevTest : public DiskRigTest {
protected:
    nand_dev* dev() { return ch->dev; }
    int control(uint32_t portable, void* record) { return control_ioctl(dev(), portable, record); }
    bool logged(const std::string& text) {
        for (const auto& l : nrvplat::debug_capture())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
    // The device as the controls see a channel without one.
    void hide_bdev() { ch->bdev = nullptr; }
    void show_bdev() { ch->bdev = bdev; }

    struct Trim {
        uint64_t first, count, wait;
    };
};

TEST_F(CtlBdevTest, TrimNeedsAnAttachedDevice) {
    ASSERT_EQ(write(0, 6), 0);
    Trim t{1, 2, 1};
    nrv_state_assign(&ch->attach_state, NRV_ATTACH_IDLE);
    nrvplat::clear_debug_capture();
    EXPECT_EQ(control(NRV_IOCTL_TRIM, &t), -KNRV_EINVAL);
    EXPECT_TRUE(logged("vrc0: Invalid request for TRIM. Tessela is not attached.\n"));
    check_model(0, 6);

    nrv_state_assign(&ch->attach_state, NRV_ATTACH_ATTACHED);
    EXPECT_EQ(control(NRV_IOCTL_TRIM, &t), 0);
    model.erase(1);
    model.erase(2);
    check_model(0, 6);
    Trim past{kCapacity - 1, 2, 1};
    EXPECT_EQ(control(NRV_IOCTL_TRIM, &past), -KNRV_EINVAL);  // the store's own answer
}

TEST_F(CtlBdevTest, WriteModeAndItsThrottlingFigures) {
    nrv_write_mode_record mode{};
    mode.mode = 1;
    mode.reason = 4;
    ASSERT_EQ(control(NRV_IOCTL_SET_WRITE_MODE, &mode), 0);
    mode.mode = 7;
    EXPECT_EQ(control(NRV_IOCTL_SET_WRITE_MODE, &mode), -KNRV_EINVAL);

    ch->board.power.events = 3;
    ch->board.power.last_event_s = 1700000000;
    ch->board.thermal.events = 2;
    ch->board.thermal.last_event_s = 1700000100;
    nrv_write_throttling_record r;
    std::memset(&r, 0xCD, sizeof(r));
    ASSERT_EQ(control(NRV_IOCTL_GET_WRITE_THROTTLING, &r), 0);
    EXPECT_EQ(r.write_mode, 1u);
    EXPECT_EQ(r.write_reason, 4u);
    EXPECT_EQ(r.power_events, 3u);
    EXPECT_EQ(r.power_last_s, 1700000000);
    EXPECT_EQ(r.thermal_events, 2u);
    EXPECT_EQ(r.thermal_last_s, 1700000100);

    hide_bdev();
    nrvplat::clear_debug_capture();
    EXPECT_EQ(control(NRV_IOCTL_SET_WRITE_MODE, &mode), -KNRV_EINVAL);
    EXPECT_TRUE(logged("Cannot set reduced-write mode: device not attached.\n"));
    EXPECT_EQ(control(NRV_IOCTL_GET_WRITE_THROTTLING, &r), -KNRV_EINVAL);
    show_bdev();
}

TEST_F(CtlBdevTest, DetachableOnlyWhenNothingHoldsTheDevice) {
    // The answer is the figure, and the record carries it too.
    uint32_t answer = 99;
    ASSERT_EQ(control(NRV_IOCTL_QUERY_DETACHABLE, &answer), 1);
    EXPECT_EQ(answer, 1u);
    client_open_count(bdev, 1);
    ASSERT_EQ(control(NRV_IOCTL_QUERY_DETACHABLE, &answer), 0);
    EXPECT_EQ(answer, 0u);
    client_open_count(bdev, 0);
    knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_DETACHING);
    answer = 99;
    ASSERT_EQ(control(NRV_IOCTL_QUERY_DETACHABLE, &answer), 0);
    EXPECT_EQ(answer, 0u);
    // Past the point where a detach takes new holds away: still being detached, not absent.
    knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_RETIRING);
    answer = 99;
    ASSERT_EQ(control(NRV_IOCTL_QUERY_DETACHABLE, &answer), 0);
    EXPECT_EQ(answer, 0u);
    knrv_atomic_fetch_and(&bdev->flags, ~(NRV_BDEV_DETACHING | NRV_BDEV_RETIRING));

    hide_bdev();
    EXPECT_EQ(control(NRV_IOCTL_QUERY_DETACHABLE, &answer), -KNRV_EINVAL);
    uint32_t flags = 0;
    nrvplat::clear_debug_capture();
    EXPECT_EQ(control(NRV_IOCTL_DETACH, &flags), -KNRV_EINVAL);
    EXPECT_TRUE(logged("vrc0: nrv-blk not attached\n"));
    show_bdev();
    // Attach is the store's: its answer comes back unchanged.
    EXPECT_EQ(control(NRV_IOCTL_ATTACH, &flags), nrv_bdev_attach(ch, dev()->controller_number, flags));
}

TEST_F(CtlBdevTest, FormatGeometryFillsTheRecordOrLeavesIt) {
    nrv_format_geometry g{};
    g.byte_limit_flag = 1;
    g.factory_size = 77;
    ASSERT_EQ(control(NRV_IOCTL_FORMAT_GEOMETRY, &g), 0);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_EQ(g.byte_limit, NRV_FORMAT_BYTE_LIMIT_DEFAULT);
    EXPECT_EQ(g.address_limit, 512ull << 48);
    EXPECT_EQ(g.factory_size, (uint64_t)kFactoryMb * 1000000);
    EXPECT_GE(g.os_limit, g.factory_size);

    ch->capacity_override_mb = 0;  // the rig's card is far below any known capacity
    nrv_format_geometry unknown{};
    unknown.factory_size = 77;
    EXPECT_EQ(control(NRV_IOCTL_FORMAT_GEOMETRY, &unknown), -KNRV_EINVAL);
    EXPECT_EQ(unknown.factory_size, 77u);
    ch->capacity_override_mb = kFactoryMb;
}

// A refused format is answered as the job's start refused it, and the record is not written back.
TEST_F(CtlBdevTest, FormatRefusalLeavesTheRecord) {
    nrv_format_params params{};
    params.sector_size = 512;
    params.sector_count = 0;
    params.job_id = 0xABCD;
    params.unused_48[0] = 0x5A;
    const int rc = control(NRV_IOCTL_FORMAT, &params);
    EXPECT_EQ(rc, -KNRV_EINVAL);
    EXPECT_EQ(params.unused_48[0], 0x5A);
    EXPECT_EQ(params.sector_count, 0u);
}

TEST_F(CtlBdevTest, ReserveStatusByAttachState) {
    nrv_reserve_status_record r;
    std::memset(&r, 0xCD, sizeof(r));
    ASSERT_EQ(control(NRV_IOCTL_GET_RESERVE_STATUS, &r), 0);
    EXPECT_EQ(r.reserve, nrv_log_usable_packets(log));
    uint32_t percent = 0;
    const bool valid = lebmap_good_pad_pct(ch, &percent) == 0;
    EXPECT_EQ(r.good_pad_valid, valid ? 1u : 0u);
    if (valid) {
        EXPECT_EQ(r.good_pad_pct, percent);
    }

    // Attached to a format log: no figure.
    const tessela_client_ops* ops = ch->client_ops;
    const tessela_client_ops format_ops{};
    ch->client_ops = &format_ops;
    EXPECT_EQ(control(NRV_IOCTL_GET_RESERVE_STATUS, &r), -KNRV_EINVAL);
    EXPECT_EQ(r.reserve, 0u);
    ch->client_ops = ops;

    // Idle without the card's history: EPERM.
    nrv_state_assign(&ch->attach_state, NRV_ATTACH_IDLE);
    EXPECT_EQ(control(NRV_IOCTL_GET_RESERVE_STATUS, &r), -KNRV_EPERM);
    nrv_state_assign(&ch->attach_state, NRV_ATTACH_ATTACHED);
}

TEST_F(CtlBdevTest, FormatInfoWithoutHistoryIsACleanRefusal) {
    nrv_format_info_record r;
    std::memset(&r, 0xCD, sizeof(r));
    ASSERT_EQ(dev()->nv, nullptr);
    EXPECT_EQ(control(NRV_IOCTL_GET_FORMAT_INFO, &r), -KNRV_EPERM);
    const nrv_format_info_record zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
}

// The answer area is the head and capacity slots; its bound is 16,384 bytes, and a capacity of 0 still
// holds the request it is built from.
TEST_F(CtlBdevTest, ListExtentsBoundsItsArea) {
    constexpr uint32_t kAny = ~0u;
    ASSERT_EQ(write(0, 4), 0);
    ASSERT_EQ(write(10, 2), 0);
    const struct {
        uint32_t capacity;
        int rc;
        uint32_t filled;
    } cases[] = {{1023, -KNRV_EINVAL, 0}, {0xFFFFFFFFu, -KNRV_EINVAL, 0}, {1022, 0, 2}, {1, 0, 1}, {0, 0, kAny}};
    for (const auto& c : cases) {
        std::vector<uint8_t> area(sizeof(nrv_extent_list) + 1023 * sizeof(nrv_extent), 0xCD);
        nrv_extent_list head{};
        head.first = 0;
        head.count = kCapacity;
        head.capacity = c.capacity;
        head.vsu = NRV_EXTENT_LIST_DEVICE;
        std::memcpy(area.data(), &head, sizeof(head));
        EXPECT_EQ(control(NRV_IOCTL_LIST_EXTENTS, area.data()), c.rc) << c.capacity;
        if (c.rc) continue;
        nrv_extent_list out;
        std::memcpy(&out, area.data(), sizeof(out));
        if (c.filled != kAny) {
            EXPECT_EQ(out.filled, c.filled) << c.capacity;
        }
        if (c.capacity >= 2) {
            nrv_extent e[2];
            std::memcpy(e, area.data() + sizeof(out), sizeof(e));
            EXPECT_EQ(e[0].first, 0u);
            EXPECT_EQ(e[0].count, 4u);
            EXPECT_EQ(e[1].first, 10u);
            EXPECT_EQ(e[1].count, 2u);
        }
        // Nothing is written past the area the capacity names.
        const size_t end = sizeof(nrv_extent_list) + (size_t)c.capacity * sizeof(nrv_extent);
        if (end < area.size()) {
            EXPECT_EQ(area[end], 0xCD) << c.capacity;
        }
    }
    hide_bdev();
    uint8_t record[48] = {};
    EXPECT_EQ(control(NRV_IOCTL_LIST_EXTENTS, record), -KNRV_EINVAL);
    show_bdev();
}

// The Windows code of a portable number, as the programs form it.
ULONG windows_code(uint32_t portable) {
    const uint32_t direction = portable >> 30, type = (portable >> 8) & 0xFF, number = portable & 0xFF;
    return type << 16 | direction << 14 | (0x800 + number) << 2 | 3;
}

TEST_F(CtlBdevTest, ControlsReachTheirHandlersThroughTheFrontEnd) {
    ASSERT_EQ(write(0, 4), 0);
    FILE_OBJECT* card = open(WdfDeviceWdmGetDeviceObject(card_device));
    ASSERT_NE(card, nullptr);
    Trim t{0, 2, 1};
    ULONG_PTR n = 0;
    EXPECT_EQ(nrvplat::io_device_control(card, windows_code(NRV_IOCTL_TRIM), &t, sizeof(t), &t, sizeof(t), &n),
              STATUS_SUCCESS);
    model.erase(0);
    model.erase(1);
    check_model(0, 4);
    // A failure comes back as its status.
    nrv_state_assign(&ch->attach_state, NRV_ATTACH_IDLE);
    EXPECT_EQ(nrvplat::io_device_control(card, windows_code(NRV_IOCTL_TRIM), &t, sizeof(t), &t, sizeof(t), &n),
              knrv_errno_to_ntstatus(-KNRV_EINVAL, nullptr, true));
    nrv_state_assign(&ch->attach_state, NRV_ATTACH_ATTACHED);
}

}  // namespace
