// The history and lifetime controls through the dispatcher on a controller with a history: the window
// query without points, usage and temperature points with a caller stopped by its area, the refusals,
// the whole image read and replaced, the NV data flags, the dates and the governor's rules.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/lifetime.h"
#include "board/nv_data.h"
#include "common/nand_dev.h"
#include "nv_dev_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/history.h"
#include "nrv/hw.h"
#include "nrv/ioctl.h"
#include "nrvplat/services.h"

namespace {

// A buffer address every user copy refuses.
void* const kBadBuffer = reinterpret_cast<void*>(0x7FFFFFFFFFF0ull);

// Fixture whose controller holds a small history with known entries, so the window and point
// answers can be worked out by hand. Entry times are stored relative to the history's start time,
// while the query's bounds and answers are absolute; the tests therefore add base to every
// expected time.
class CtlHistoryTest : public NvDevTest {
protected:
    void SetUp() override {
        NvDevTest::SetUp();
        ASSERT_EQ(load_nv_data(dev), 0);
        // Points into the loaded NV data, so a test that frees that data must not use it
        // afterwards.
        h = &dev->nv->history;
        base = h->start_time;
        // Usage at 60..300 s, temperatures ending at 30..150 s, 30 s each.
        for (uint32_t k = 0; k < 5; ++k) {
            h->usage[k] = {};
            h->usage[k].time = 60 * (k + 1);
            // Each column has its own hundred and each row its own last digit, so a value taken
            // from the wrong field or entry shows: media written in the third entry is 202, host
            // written 302.
            h->usage[k].media_bytes_read = 100 + k;
            h->usage[k].media_bytes_written = 200 + k;
            h->usage[k].host_bytes_written = 300 + k;
            h->temperature[k] = {};
            // A temperature entry is stamped with its end. With k = 2 it ends at 90 s and, lasting
            // 30 s, starts at 60 s.
            h->temperature[k].time = 30 * (k + 1);
            h->temperature[k].duration = 30;
            h->temperature[k].core_max = (int8_t)(40 + k);
            h->temperature[k].core_mean = (int8_t)(30 + k);
            // Negative on purpose, so the packing of a signed reading into a point is exercised as
            // well.
            h->temperature[k].lowest_max = (int8_t)(-10 - (int)k);
            h->temperature[k].lowest_mean = (int8_t)(20 + k);
        }
        h->usage_count = 5;
        h->temperature_count = 5;
    }
    // The record and room for points after it.
    struct Query {
        ctl_history_query q;
        ctl_history_point p[8];
    };
    // Builds a request and runs it. The same record carries the question in and the answer out, so
    // r.q.points, first and last may differ afterwards from what was asked.
    int query(Query& r, int32_t type, uint32_t points, int64_t start = 0, int64_t end = 0) {
        // The fill marks the point slots, which lets a test tell a slot the control wrote from one
        // it left alone. The header is then zeroed, since it is input.
        memset(&r, 0xEE, sizeof(r));
        memset(&r.q, 0, sizeof(r.q));
        r.q.type = type;
        r.q.points = (int32_t)points;
        r.q.start = start;
        r.q.end = end;
        return control_ioctl(dev, NRV_IOCTL_QUERY_HISTORY, &r);
    }

    nv_history* h = nullptr;
    uint64_t base = 0;
};

// With zero points requested the control describes the window and returns no entries. A start of
// base + 100 skips the entry at 60 s, leaving those at 120, 180, 240 and 300 s, hence a count and
// a remainder of 4.
TEST_F(CtlHistoryTest, WindowWithoutPoints) {
    Query r;
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_MEDIA_WRITTEN, 0, (int64_t)base + 100), 0);
    EXPECT_EQ(r.q.points, 5) << "the table's count";
    EXPECT_EQ(r.q.history_start, base);
    EXPECT_EQ(r.q.first, base + 120);
    EXPECT_EQ(r.q.last, base + 300);
    EXPECT_EQ(r.q.count, 4u);
    EXPECT_EQ(r.q.left, 4u);
    EXPECT_EQ(r.p[0].time, 0xEEEEEEEEEEEEEEEEull) << "no points written";
}

// Two of the five entries fit, so left is 3 and first moves on to the third entry at base + 180.
// Passing that value back as the next start resumes without a gap or a repeat.
TEST_F(CtlHistoryTest, UsagePointsContinueWhereTheAreaStopped) {
    Query r;
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_HOST_WRITTEN, 2), 0);
    EXPECT_EQ(r.q.count, 2u);
    EXPECT_EQ(r.q.left, 3u);
    EXPECT_EQ(r.q.history_start, base);
    EXPECT_EQ(r.q.first, base + 180) << "the next query starts here";
    EXPECT_EQ(r.q.last, base + 300);
    EXPECT_EQ(r.p[0].time, base + 60);
    EXPECT_EQ(r.p[0].value, 300u);
    EXPECT_EQ(r.p[1].value, 301u);
    EXPECT_EQ(r.p[1].zero, 0u);
    EXPECT_EQ(r.p[2].time, 0xEEEEEEEEEEEEEEEEull) << "nothing past the points returned";
    const int64_t next = (int64_t)r.q.first;
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_MEDIA_READ, 8, next), 0);
    EXPECT_EQ(r.q.count, 3u);
    EXPECT_EQ(r.q.left, 0u);
    // The second query starts at the third entry, k = 2, whose media read figure is 100 + 2.
    EXPECT_EQ(r.p[0].value, 102u);
    EXPECT_EQ(r.p[2].value, 104u);
    // The last entry is at base + 300, so this window holds nothing, which is answered as a range
    // error and not as an empty success.
    EXPECT_EQ(query(r, CTL_HISTORY_TYPE_MEDIA_READ, 8, (int64_t)base + 1000), -KNRV_ERANGE);
}

// For temperatures a point's time is the entry's end, its value the entry's start, and its zero
// field holds the highest reading in the low byte and the mean in the next.
TEST_F(CtlHistoryTest, TemperaturePointsCarryEndStartAndTheirPair) {
    Query r;
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_CORE, 3, 0, (int64_t)base + 200), 0);
    EXPECT_EQ(r.q.count, 3u);
    EXPECT_EQ(r.q.left, 2u);
    EXPECT_EQ(r.q.first, base);
    // The fourth entry ends at 120 s and lasts 30 s, so it starts at base + 90.
    EXPECT_EQ(r.q.last, base + 90) << "stopped early: the next entry's start";
    EXPECT_EQ(r.p[0].time, base + 30);
    EXPECT_EQ(r.p[0].value, base);
    EXPECT_EQ(r.p[2].time, base + 90);
    EXPECT_EQ(r.p[2].value, base + 60);
    EXPECT_EQ(r.p[2].zero, 42u | 32u << 8) << "core highest and mean";
    // The entry that ends exactly at base + 60 is left out; the three returned end at 90, 120 and
    // 150 s.
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_LOWEST, 8, (int64_t)base + 60), 0);
    EXPECT_EQ(r.q.count, 3u);
    EXPECT_EQ(r.q.last, base + 150);
    // The cast keeps -12 to one byte, 0xF4; without it the sign bits would run over the mean of 22
    // in the next byte.
    EXPECT_EQ(r.p[0].zero, (uint8_t)-12 | 22u << 8) << "the lowest sensor's pair";
    // An end before the start is a range error too.
    EXPECT_EQ(query(r, CTL_HISTORY_TYPE_CORE, 8, (int64_t)base + 100, (int64_t)base + 50), -KNRV_ERANGE);
}

TEST_F(CtlHistoryTest, UnknownTypesAndOversizedAreas) {
    Query r;
    EXPECT_EQ(query(r, 6, 0), -KNRV_EINVAL);
    EXPECT_EQ(query(r, 6, 4), -KNRV_EINVAL);
    EXPECT_EQ(query(r, 0, 4), -KNRV_EINVAL);
    // Both queries for type 6 log, with and without room for points. The refusal of type 0 does
    // not add to this count, as the text names the type.
    EXPECT_EQ(logged("vrc0: Unknown history type 6\n"), 2u);
    // A caller may claim any number of points; no window holds more than the table, so no more is
    // allocated (the five points fit the area).
    ASSERT_EQ(query(r, CTL_HISTORY_TYPE_MEDIA_READ, 0x7FFFFFFF), 0);
    EXPECT_EQ(r.q.count, 5u);
}

TEST_F(CtlHistoryTest, RefusedInMinimalMode) {
    // The history from SetUp is still loaded, so the refusals below come from the mode and not
    // from absent data.
    dev->minimal_mode_reason = NRV_MMR_ACTIVE | NRV_MMR_CHANNEL_INIT;
    Query r;
    EXPECT_EQ(query(r, CTL_HISTORY_TYPE_MEDIA_READ, 0), -KNRV_EINVAL);
    ctl_nv_data_dates dates;
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_DATES, &dates), -KNRV_EINVAL);
}

TEST_F(CtlHistoryTest, HistoryImageAndDates) {
    std::vector<uint8_t> image(NV_HISTORY_BYTES, 0xAA);
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_HISTORY, image.data()), 0);
    EXPECT_EQ(memcmp(image.data(), h, NV_HISTORY_BYTES), 0);
    ctl_nv_data_dates dates;
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_DATES, &dates), 0);
    EXPECT_EQ(uint64_t{dates.start_time}, base);
    EXPECT_EQ(dates.first_use, uint64_t{h->first_use_date});
    h->end_magic = 0;  // not the active version
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_HISTORY, image.data()), -2);
    EXPECT_EQ(logged("vrc0 failed to read active history data\n"), 1u);
    // Refilled so that the zero start time checked below must have been written by the failing
    // call, which clears the record even when it refuses.
    memset(&dates, 0xAA, sizeof(dates));
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_DATES, &dates), -KNRV_EPERM);
    EXPECT_EQ(uint64_t{dates.start_time}, 0u);
}

TEST_F(CtlHistoryTest, NvDataFlagsFromTheHistoryAndTheFormat) {
    ctl_nv_data_flags flags;
    memset(&flags, 0xAA, sizeof(flags));
    h->governor = NV_GOVERNOR_FORMATTED;
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_FLAGS, &flags), 0);
    EXPECT_EQ(flags.meter_reset, 1u);
    EXPECT_EQ(flags.scan_skipped, 0u);
    EXPECT_EQ(std::vector<uint8_t>(flags.reserved, flags.reserved + 6), std::vector<uint8_t>(6, 0));
    h->governor = NV_GOVERNOR_LOADED | NV_GOVERNOR_BYPASS;
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_FLAGS, &flags), 0);
    EXPECT_EQ(flags.meter_reset, 0u);
    EXPECT_EQ(flags.scan_skipped, 1u);
    // An opener image that carries no format still reports its flags, with the refusal.
    dev->nv->header[NV_OPENER_VERSION_AT] = dev->nv->header[NV_OPENER_VERSION_AT + 1] = 0xFF;
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_FLAGS, &flags), -KNRV_EPERM);
    EXPECT_EQ(flags.scan_skipped, 1u);
    nv_data_free(dev);
    memset(&flags, 0xAA, sizeof(flags));
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_FLAGS, &flags), -KNRV_EPERM);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t*)&flags, (uint8_t*)&flags + sizeof(flags)), std::vector<uint8_t>(8, 0))
        << "zeros copied out without NV data";
    // The failed copy out decides the answer here: the same call with a good buffer gave
    // -KNRV_EPERM just above.
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_GET_NV_DATA_FLAGS, kBadBuffer), -KNRV_EFAULT);
}

// Only blank media takes a history; what it takes is what GET_HISTORY then reads.
TEST_F(CtlHistoryTest, SetHistoryOnlyOnBlankMedia) {
    std::vector<uint8_t> valid(NV_HISTORY_BYTES);
    // Starting from the live history gives the image the markers it needs to be accepted; the two
    // fields changed next identify it once it is in place.
    memcpy(valid.data(), h, NV_HISTORY_BYTES);
    nv_history* image = reinterpret_cast<nv_history*>(valid.data());
    image->host_bytes_read = 4242;
    image->target_date = 99;
    // Copied after those changes, so it differs from the valid image in its magic alone and would
    // show 4242 if it were wrongly taken.
    std::vector<uint8_t> invalid = valid;
    reinterpret_cast<nv_history*>(invalid.data())->magic = 0;
    const std::string attached_message = "vrc0: device attached, history data cannot be set.\n";
    struct Case {
        const char* name;
        uint32_t blank;
        bool attached;
        void* buffer;
        int expected;
        bool message;
    };
    // The second case logs nothing although a device is attached, which shows that the blank-media
    // check comes before the attachment check. The successful case has to stay last: once it has
    // put 4242 in the history, a refusal after it would fail the check at the end of the loop.
    const Case cases[] = {
        {"a map on the media", 0, false, valid.data(), -KNRV_EINVAL, false},
        {"a map and a device", 0, true, valid.data(), -KNRV_EINVAL, false},
        {"blank with a device", 1, true, valid.data(), -KNRV_EINVAL, true},
        {"blank, unreadable buffer", 1, false, kBadBuffer, -KNRV_EFAULT, false},
        {"blank, not a history", 1, false, invalid.data(), -KNRV_EINVAL, false},
        {"blank", 1, false, valid.data(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the message count belongs to that case alone.
        nrvplat::clear_debug_capture();
        dev->channel.blank_media = c.blank;
        dev->channel.attach_state.value = c.attached ? LIFETIME_ATTACHED : 0;
        EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_HISTORY, c.buffer), c.expected);
        EXPECT_EQ(logged(attached_message), c.message ? 1u : 0u);
        EXPECT_EQ(uint64_t{h->host_bytes_read} == 4242, c.expected == 0) << "the history is replaced only when set";
    }
    std::vector<uint8_t> read(NV_HISTORY_BYTES, 0xAA);
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_HISTORY, read.data()), 0);
    const nv_history* got = reinterpret_cast<const nv_history*>(read.data());
    EXPECT_EQ(uint64_t{got->host_bytes_read}, 4242u);
    EXPECT_EQ(uint64_t{got->target_date}, 99u);
}

// Media totals come from the channel, while host totals and power-on time come from the history.
// The values all differ, so a swapped source would be noticed.
TEST_F(CtlHistoryTest, UsageStatisticsFromTheChannelAndTheHistory) {
    dev->channel.bytes_written = 1000;
    dev->channel.bytes_read = 2000;
    dev->channel.board.mid.rated_lifespan_days = 1825;
    h->host_bytes_written = 300;
    h->host_bytes_read = 400;
    h->power_on_seconds = 77;
    ctl_usage_stats r;
    memset(&r, 0xAA, sizeof(r));
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_USAGE_STATS, &r), 0);
    EXPECT_EQ(uint64_t{r.media_bytes_written}, 1000u);
    EXPECT_EQ(uint64_t{r.media_bytes_read}, 2000u);
    EXPECT_EQ(uint64_t{r.host_bytes_written}, 300u);
    EXPECT_EQ(uint64_t{r.host_bytes_read}, 400u);
    EXPECT_EQ(r.power_on_seconds, 77u);
    EXPECT_EQ(r.lifespan_days, 1825u);
    EXPECT_EQ(r.writes_submitted, 0u) << "cleared: no data log is attached";
    // Invalidates the history while leaving its figures in place. The host total must drop from
    // 300 to 0 even though the field still holds 300.
    h->magic = 0;
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_USAGE_STATS, &r), 0);
    EXPECT_EQ(uint64_t{r.host_bytes_written}, 0u) << "without a history only the channel's totals";
    EXPECT_EQ(uint64_t{r.media_bytes_written}, 1000u);
}

// Disabling, enabling and setting the date each need their own permission in the manufacturing
// data. The test grants them in steps to reach each refusal in turn.
TEST_F(CtlHistoryTest, LifetimeGovernorFollowsTheManufacturingData) {
    mid_settings* mid = &dev->channel.board.mid;
    ctl_set_lifetime r{};
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_LIFETIME, &r), -KNRV_EINVAL);
    EXPECT_EQ(logged("vrc0: Governor disable not allowed with this product.\n"), 1u);
    r.enable = 1;
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_LIFETIME, &r), -KNRV_EINVAL);
    EXPECT_EQ(logged("vrc0: Governor enable not allowed with this product.\n"), 1u);
    mid->lifetime_allow_disable = 1;
    mid->lifetime_allow_enable = 1;
    // The request is carried out in order and not undone on failure: the disable takes effect,
    // then the date is refused, so an error does not mean that nothing changed.
    r.enable = 0;
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_LIFETIME, &r), -KNRV_EINVAL) << "the date cannot be configured";
    EXPECT_EQ(logged("vrc0: Target date can not be configured.\n"), 1u);
    EXPECT_TRUE(governor_bypassed(dev)) << "the governor was disabled before the date was refused";
    mid->lifetime_allow_config = 1;
    r.enable = 1;
    r.target_date = nv_now() + 86400;
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_LIFETIME, &r), 0);
    EXPECT_FALSE(governor_bypassed(dev));
    ctl_lifetime_info info;
    ASSERT_EQ(control_ioctl(dev, NRV_IOCTL_GET_LIFETIME_INFO, &info), 0);
    EXPECT_EQ(uint64_t{info.target_date}, static_cast<uint64_t>(r.target_date));
    EXPECT_EQ(info.scanned, 1u);
    EXPECT_EQ(info.allow_config, 1u);
    EXPECT_EQ(info.governor, 0u);
    // The target must lie strictly in the future. This time is read before the call, so it is
    // equal to or behind the clock when the control compares it, and the answer is -KNRV_EFAULT,
    // unlike the -KNRV_EINVAL of the permission refusals.
    r.target_date = nv_now();  // not after now
    EXPECT_EQ(control_ioctl(dev, NRV_IOCTL_SET_LIFETIME, &r), -KNRV_EFAULT);
}

}  // namespace
