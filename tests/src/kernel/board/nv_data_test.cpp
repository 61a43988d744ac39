// The usage and temperature history on a controller without media: a fresh history, recording and its
// spacing, thinning of both tables (also a table whose times run backwards), validity, the queries and
// their windows, the governor bits and the target date's bounds.
#include "board/nv_data.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/nand_dev.h"
#include "nv_dev_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrvplat/kernel.h"
#include "nrvplat/services.h"

namespace {

// The clock advances in these units while history times are whole seconds, so a step of 26 *
// kSecond moves a recorded time by 26.
constexpr uint64_t kSecond = 10000000ull;  // 100 ns units

// The device has nothing stored, so each load starts a fresh history. The cases change that
// history in place through the pointer from loaded(), call the recording, thinning, query or
// governor function under test, and read the same tables and fields back.
class NvDataTest : public NvDevTest {
protected:
    // The result points into dev->nv and is no copy: changes through it are what the functions
    // under test see, and it goes stale once nv_data_free runs. EXPECT_EQ is used because the
    // ASSERT macros need a function returning void.
    nv_history* loaded() {
        EXPECT_EQ(load_nv_data(dev), 0);
        return &dev->nv->history;
    }
    // A full usage table, entry k at k x spacing (or as times gives it).
    static void fill_usage(nv_history* h, uint32_t spacing) {
        h->usage_count = NV_USAGE_CAPACITY;
        for (uint32_t k = 0; k < NV_USAGE_CAPACITY; ++k) {
            h->usage[k] = {};
            h->usage[k].time = k * spacing;
            h->usage[k].media_bytes_written = k;
        }
    }
    // A start or end of 0 leaves that side of the window open. The result code goes into last_rc,
    // overwritten by each call, so that the filled query itself can be returned.
    ctl_history_query query(int32_t type, int64_t start = 0, int64_t end = 0) {
        ctl_history_query q{};
        q.type = type;
        q.start = start;
        q.end = end;
        last_rc = query_history(dev, &q);
        return q;
    }

    int last_rc = 0;
};

TEST_F(NvDataTest, AControllerWithoutHistoryStartsAFreshOne) {
    // Both values are set before the load because the fresh history takes them in while it is
    // made: the 5000 bytes become its written total, and 10 days put the target date 10 x 86400 =
    // 864000 s after now.
    dev->channel.bytes_written = 5000;
    dev->channel.board.mid.rated_lifespan_days = 10;
    nv_history* h = loaded();
    EXPECT_EQ(logged("vrc0: No NV data available\n"), 1u);
    EXPECT_EQ(logged("vrc0: Init NV data\n"), 1u);
    EXPECT_EQ(h->magic, NV_HISTORY_MAGIC);
    EXPECT_EQ(h->end_magic, NV_HISTORY_MAGIC);
    EXPECT_EQ(uint64_t{h->save_count}, 1u);
    EXPECT_EQ(h->marker, NV_HISTORY_MARKER);
    // The capacities and entry sizes are written as plain numbers, so a change to the table
    // layout, which is also the stored layout, fails here even if the constants move with it.
    EXPECT_EQ(h->usage_capacity, 490u);
    EXPECT_EQ(h->usage_entry_size, 28u);
    EXPECT_EQ(h->temperature_capacity, 180u);
    EXPECT_EQ(h->temperature_entry_size, 12u);
    EXPECT_EQ(uint64_t{h->media_bytes_written}, 5000u);
    const uint64_t now = nv_now();
    EXPECT_EQ(uint64_t{h->start_time}, now);
    EXPECT_EQ(uint64_t{h->first_use_date}, now);
    EXPECT_EQ(uint64_t{h->target_date}, now + 10 * 86400u);
    EXPECT_EQ(dev->channel.board.nv_ready, 1u);
    EXPECT_TRUE(history_valid(h));
}

TEST_F(NvDataTest, RecordingSpacesUsageAndTemperatureEntries) {
    nv_history* h = loaded();
    // advance_s counts from the step before, and each table is timed from its own newest entry. At
    // 56 s the usage table is 56 s past its entry at 0 and gains one, while the temperature table
    // is 1 s past its entry at 55 and does not.
    struct Step {
        uint64_t advance_s;
        uint32_t usage, temperature;
    } steps[] = {
        {0, 1, 1},    // the first recording always adds both
        {20, 1, 1},   // 20 s
        {6, 1, 2},    // 26 s: a temperature entry only
        {29, 1, 3},   // 55 s: not more than 55 after the usage entry, 29 after the temperature one
        {1, 2, 3},    // 56 s
    };
    for (const Step& s : steps) {
        nrvplat::clock_advance(s.advance_s * kSecond);
        record_history(dev, false);
        EXPECT_EQ(h->usage_count, s.usage) << "after " << s.advance_s;
        EXPECT_EQ(h->temperature_count, s.temperature) << "after " << s.advance_s;
    }
    EXPECT_EQ(h->usage[1].time, 56u);
    EXPECT_EQ(h->temperature[0].duration, 0u) << "the first entry's duration is its time";
    // A later entry's duration is the time since the one before it: entry 2 was added at 55 s, so
    // it gets 55 - 26 = 29.
    EXPECT_EQ(h->temperature[1].time, 26u);
    EXPECT_EQ(h->temperature[2].duration, 29u);
}

// A copy from the media may claim tables larger than the record holds: recording stays inside them.
TEST_F(NvDataTest, RecordingKeepsInsideTheTablesWhateverCapacityTheMediaClaims) {
    nv_history* h = loaded();
    fill_usage(h, 1);
    // The claims of 1000 exceed the real 490 and 180 slots, yet the history passes history_valid
    // because its counts lie below the claimed capacities. Recording therefore has to limit itself
    // by the real table sizes.
    h->usage_capacity = 1000;
    h->temperature_capacity = 1000;
    h->temperature_count = NV_TEMPERATURE_CAPACITY;
    for (uint32_t k = 0; k < NV_TEMPERATURE_CAPACITY; ++k) h->temperature[k] = {k, 1, 0, 0, 0, 0};
    ASSERT_TRUE(history_valid(h));
    // The last usage time is 489 and the last temperature time 179, so at 1000 s both full tables
    // are due for a new entry and must make room first.
    nrvplat::clock_advance(1000 * kSecond);
    record_history(dev, false);
    EXPECT_LE(h->usage_count, NV_USAGE_CAPACITY);
    EXPECT_LE(h->temperature_count, NV_TEMPERATURE_CAPACITY);
    EXPECT_EQ(h->temperature_capacity, 1000u) << "the usage table ran into the temperature table";
    EXPECT_EQ(h->end_magic, NV_HISTORY_MAGIC) << "the temperature table ran into the end magic";
    EXPECT_EQ(h->usage[h->usage_count - 1].time, 1000u) << "the new entry is appended after thinning";
}

TEST_F(NvDataTest, TemperatureEntriesTakeTheHigherAndTheMeanOfTwoSamples) {
    nv_history* h = loaded();
    dev->channel.board.thermal.core_sample_c = -5;
    record_history(dev, false);
    dev->channel.board.thermal.core_sample_c = 10;
    nrvplat::clock_advance(30 * kSecond);
    record_history(dev, false);
    ASSERT_EQ(h->temperature_count, 2u);
    EXPECT_EQ(h->temperature[0].core_max, 0) << "the last sample starts at 0";
    // The shift rounds down, so -5 >> 1 is -3, where -5 / 2 would give -2.
    EXPECT_EQ(h->temperature[0].core_mean, -3) << "(-5 + 0) >> 1";
    EXPECT_EQ(h->temperature[1].core_max, 10);
    // The mean uses the previous raw sample, (10 + -5) >> 1 = 2. Using the stored mean of -3
    // instead would give (10 + -3) >> 1 = 3.
    EXPECT_EQ(h->temperature[1].core_mean, 2);
    EXPECT_EQ(h->last_core, 10);
    dev->channel.board.thermal.core_sample_c = 300;  // a reading outside a byte is held at its end
    nrvplat::clock_advance(30 * kSecond);
    record_history(dev, false);
    EXPECT_EQ(h->last_core, 127);
}

TEST_F(NvDataTest, TheLowestSensorIsStoredInSignedDegrees) {
    nv_history* h = loaded();
    // The lowest reading, -55 tenths, sits between two higher ones, so taking the first or the
    // last would give 25 or 30 degrees.
    sensor_reading readings[3] = {{128, 250}, {137, -55}, {138, 300}};  // tenths of a degree
    board_sensors* s = &dev->channel.board.sensors;
    s->rows[SENSOR_KIND_TEMPERATURE][0].readings = readings;
    s->rows[SENSOR_KIND_TEMPERATURE][0].count = 3;
    record_history(dev, false);
    // The readings are a local array, so the device's pointer to them is cleared as soon as the
    // recording is done, before the array goes out of scope.
    s->rows[SENSOR_KIND_TEMPERATURE][0].readings = nullptr;
    EXPECT_EQ(h->last_lowest, -5) << "-5.5 degrees, not a wrapped unsigned quotient";
    // The previous lowest value starts at 0, as the core's does: the higher of -5 and 0 is 0, and
    // (-5 + 0) >> 1 is -3.
    EXPECT_EQ(h->temperature[0].lowest_max, 0);
    EXPECT_EQ(h->temperature[0].lowest_mean, -3);
}

TEST_F(NvDataTest, ThinningAFullUsageTableDropsAQuarterFromTheOldest) {
    nv_history* h = loaded();
    // At 60 s spacing, entries 1 to 9 lie less than 600 s after entry 0 and are dropped, and entry
    // 10, at exactly 600 s, is the next one kept. Dropping begins at the old end and stops once a
    // quarter is gone, which leaves the newest entries as they were.
    fill_usage(h, 60);
    nv_usage_thin(h);
    // A quarter is rounded down: 490 / 4 = 122, leaving 368 entries.
    ASSERT_EQ(h->usage_count, 490u - 122u);
    EXPECT_EQ(h->usage[0].time, 0u) << "entry 0 stays";
    // The newest quarter and everything after the thinned part are there, in order.
    for (uint32_t k = 1; k < h->usage_count; ++k) ASSERT_GT(h->usage[k].time, h->usage[k - 1].time) << k;
    EXPECT_EQ(h->usage[h->usage_count - 1].time, 489u * 60u);
    for (uint32_t k = h->usage_count; k < NV_USAGE_CAPACITY; ++k) ASSERT_EQ(h->usage[k].time, 0u) << "zeroed " << k;
    // Thinned entries lie at least 600 s apart; the untouched tail keeps its 60 s.
    EXPECT_EQ(h->usage[1].time, 600u);
    EXPECT_EQ(h->usage[h->usage_count - 1].time - h->usage[h->usage_count - 2].time, 60u);
}

TEST_F(NvDataTest, ThinningEndsWhenTimesRunBackwards) {
    // Unsigned differences of a table set out of order are all huge: the span must grow past 2^32 to
    // thin it, which a 32-bit span never does (600 x 5^n wraps after ten passes).
    nv_history* h = loaded();
    fill_usage(h, 0);
    // The unsigned difference between the first two times is 2^32 - 1000 = 4294966296. 600 x 5^9 =
    // 1171875000 is still below that and 600 x 5^10 = 5859375000 is above it, so the span must be
    // wider than 32 bits to get there.
    for (uint32_t k = 0; k < NV_USAGE_CAPACITY; ++k) h->usage[k].time = 4000000000u - k * 1000u;
    // The call is wrapped because the failure looked for here is a loop that does not end, which a
    // plain call would not report.
    must_return([&] { nv_usage_thin(h); }, "usage thinning");
    EXPECT_EQ(h->usage_count, 490u - 122u);
    for (uint32_t k = 0; k < NV_TEMPERATURE_CAPACITY; ++k) {
        h->temperature[k] = {};
        h->temperature[k].time = 4000000000u - k * 1000u;
        // Two such durations make 6000000000. Held in 32 bits the sum would wrap to 1705032704 and
        // look shorter than it is.
        h->temperature[k].duration = 3000000000u;
    }
    h->temperature_count = NV_TEMPERATURE_CAPACITY;
    must_return([&] { nv_temperature_thin(h); }, "temperature thinning");
    EXPECT_EQ(h->temperature_count, 180u - 45u);
}

TEST_F(NvDataTest, ThinningTemperaturesMergesShortEntries) {
    nv_history* h = loaded();
    h->temperature_count = NV_TEMPERATURE_CAPACITY;
    for (uint32_t k = 0; k < NV_TEMPERATURE_CAPACITY; ++k) {
        h->temperature[k] = {};
        // A temperature entry's time is the end of its interval. Entry k covers 30k to 30(k + 1)
        // seconds, so the series has no gaps and spans 180 x 30 = 5400 s.
        h->temperature[k].time = 30 * (k + 1);
        h->temperature[k].duration = 30;
        h->temperature[k].core_max = (int8_t)(k % 50);
        h->temperature[k].core_mean = (int8_t)(k % 7 - 3);
        // Past k = 128 the cast wraps, for example -179 to 77. The check on lowest_max below
        // concerns entries 0 to 18, which stay in range.
        h->temperature[k].lowest_max = (int8_t)-k;
    }
    nv_temperature_thin(h);
    ASSERT_EQ(h->temperature_count, 180u - 45u);
    // Entry 0 took entries 1..18 (durations up to 570 s): 19 x 30 s ending at 570 s.
    const nv_temperature_entry& first = h->temperature[0];
    // A twentieth entry would make 600 s, so merging stops at nineteen. The merged entry takes the
    // end time of its last part, so time minus duration still gives the start, 0.
    EXPECT_EQ(first.time, 570u);
    EXPECT_EQ(first.duration, 570u);
    // The merged maximum is the highest of its parts: k % 50 peaks at 18 over entries 0 to 18,
    // while -k peaks at entry 0.
    EXPECT_EQ(first.core_max, 18);
    EXPECT_EQ(first.lowest_max, 0);
    // Nineteen more entries of 30 s follow, ending at 570 + 570 = 1140 s.
    EXPECT_EQ(h->temperature[1].time, 1140u) << "entry 19 kept, then took entries 20..37";
    // An entry dropped without being merged would leave this sum short of 5400.
    uint64_t covered = 0;
    for (uint32_t k = 0; k < h->temperature_count; ++k) covered += h->temperature[k].duration;
    EXPECT_EQ(covered, 180u * 30u) << "merging keeps every second of the series";
}

TEST_F(NvDataTest, ValidityOfStoredHistories) {
    nv_history* h = loaded();
    // Each change is made to a new copy of the same valid history, so no case carries into the
    // next. A save count of all ones has to be refused because a load adds one to it, which would
    // wrap to 0 and make the newest copy look like the oldest.
    struct Case {
        const char* what;
        void (*change)(nv_history*);
        bool valid;
    } cases[] = {
        {"as made", [](nv_history*) {}, true},
        {"media bytes written at the bound", [](nv_history* x) { x->media_bytes_written = NV_COUNTER_LIMIT; }, true},
        {"media bytes written one above", [](nv_history* x) { x->media_bytes_written = NV_COUNTER_LIMIT + 1; }, false},
        {"host bytes read above in version 6", [](nv_history* x) { x->host_bytes_read = NV_COUNTER_LIMIT + 1; }, false},
        {"host bytes read above in version 2",
         [](nv_history* x) {
             // Just the leading magic changes. The end magic keeps the current version's value,
             // and the copy still counts as valid.
             x->magic = NV_HISTORY_MAGIC_V2;
             x->host_bytes_read = ~0ull;
         },
         true},
        {"governor flags 16", [](nv_history* x) { x->governor = 16; }, false},
        {"save count all ones", [](nv_history* x) { x->save_count = ~0ull; }, false},
        {"another magic", [](nv_history* x) { x->magic = 0xC0FFEF06u; }, false},
        {"usage count above capacity", [](nv_history* x) { x->usage_count = 491; }, false},
        {"a count above capacity in version 2", [](nv_history* x) {
             x->magic = NV_HISTORY_MAGIC_V2;
             x->temperature_count = 181;
         }, true},
    };
    for (const Case& c : cases) {
        nv_history copy;
        memcpy(&copy, h, sizeof(copy));
        c.change(&copy);
        EXPECT_EQ(history_valid(&copy), c.valid) << c.what;
    }
}

TEST_F(NvDataTest, QueryWindowsOfTheSeries) {
    nv_history* h = loaded();
    const uint64_t base = h->start_time;
    // Usage entries at 100, 200 .. 500 s; temperature entries ending at 100..500 s, 100 s long.
    for (uint32_t k = 0; k < 5; ++k) {
        h->usage[k] = {};
        h->usage[k].time = 100 * (k + 1);
        h->temperature[k] = {};
        h->temperature[k].time = 100 * (k + 1);
        h->temperature[k].duration = 100;
    }
    h->usage_count = 5;
    h->temperature_count = 5;
    // Types 1 to 3 read the usage table, 4 and 5 the temperature table. A usage entry counts when
    // its time lies in the window. A temperature entry counts when its whole interval does: from
    // 100 s on, the entry covering 0 to 100 falls out, and with an end at 350 s those ending at
    // 400 and 500 do, leaving three.
    struct Case {
        const char* what;
        int32_t type;
        int64_t start, end;
        uint32_t count;
        uint64_t first, last;  // seconds after the history's start
    } cases[] = {
        {"all usage", 1, 0, 0, 5, 100, 500},
        {"usage from 150 s", 2, 150, 0, 4, 200, 500},
        {"usage 150..450 s", 3, 150, 450, 3, 200, 400},
        {"usage window between entries", 1, 110, 190, 0, 0, 0},
        {"usage window after the last", 1, 600, 700, 0, 0, 0},
        {"window that ends before it starts", 1, 400, 300, 0, 0, 0},
        {"all temperatures: the first starts at 0", 4, 0, 0, 5, 0, 500},
        {"temperatures starting from 100 s", 5, 100, 0, 4, 100, 500},
        {"temperatures to 350 s", 4, 0, 350, 3, 0, 300},
    };
    for (const Case& c : cases) {
        // The offsets become absolute times, but 0 is passed on unchanged because it means no
        // bound; base + 0 would be a real one.
        const int64_t s = c.start ? (int64_t)base + c.start : 0;
        const int64_t e = c.end ? (int64_t)base + c.end : 0;
        ctl_history_query q = query(c.type, s, e);
        EXPECT_EQ(last_rc, 0) << c.what;
        EXPECT_EQ(q.count, c.count) << c.what;
        EXPECT_EQ(q.left, c.count) << c.what;
        // An empty window has no first or last point to compare.
        if (!c.count) continue;
        EXPECT_EQ(q.points, 5) << c.what << ": the table's count";
        EXPECT_EQ(q.first, base + c.first) << c.what;
        EXPECT_EQ(q.last, base + c.last) << c.what;
    }
    // A caller's times far from the history's start take in everything or nothing, whichever side they lie.
    const struct {
        // Taking the history's start time away from INT64_MIN does not fit a signed 64-bit value,
        // so the bounds must be limited before or while they are made relative. A wrapped result
        // would turn a start long before the history into one long after it.
        int32_t type;
        int64_t start, end;
        uint32_t count;
    } far[] = {
        {1, INT64_MIN, 0, 5}, {4, INT64_MIN, 0, 5}, {2, 1, INT64_MAX, 5}, {5, INT64_MIN, INT64_MAX, 5},
        {1, INT64_MIN, INT64_MIN + 1, 0}, {4, INT64_MIN, INT64_MIN + 1, 0},
    };
    for (const auto& c : far) {
        EXPECT_EQ(query(c.type, c.start, c.end).count, c.count) << c.type << ": " << c.start << ".." << c.end;
        EXPECT_EQ(last_rc, 0);
    }
    ctl_history_query unknown = query(6);
    EXPECT_EQ(last_rc, -KNRV_EINVAL);
    EXPECT_EQ(unknown.count, 0u);
    EXPECT_EQ(logged("vrc0: Unknown history type 6\n"), 1u);
    // The old entries are still in their slots, so the query has to go by the count and not by
    // what the slots hold.
    h->usage_count = 0;
    EXPECT_EQ(query(1).count, 0u) << "an empty table";
}

TEST_F(NvDataTest, UsagePointsStopAtTheCallersCapacity) {
    nv_history* h = loaded();
    const uint64_t base = h->start_time;
    for (uint32_t k = 0; k < 5; ++k) {
        h->usage[k] = {};
        h->usage[k].time = 60 * (k + 1);
        h->usage[k].media_bytes_read = 1000 + k;
        h->usage[k].media_bytes_written = 2000 + k;
        h->usage[k].host_bytes_written = 3000 + k;
    }
    h->usage_count = 5;
    ctl_history_point points[3];
    // Both are read and written: 0 asks for the whole table, and the call puts back the range
    // still to be fetched, here base + 240 to base + 300.
    int64_t start = 0, end = 0;
    // The odd starting value shows whether the call really writes left.
    uint32_t left = 99;
    ASSERT_EQ(query_usage_history(h, &start, &end, base, &left, points, 3, NV_SERIES_MEDIA_WRITTEN), 3);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(start, (int64_t)(base + 240)) << "the next call starts at the first point not returned";
    EXPECT_EQ(end, (int64_t)(base + 300));
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(points[k].time, base + 60 * (k + 1));
        EXPECT_EQ(points[k].value, 2000u + k);
        EXPECT_EQ(points[k].zero, 0u);
    }
    // start and end still hold what the call before put there, so this one goes on at entry 3 and
    // returns the last two points, 3003 and 3004, now from another series.
    ASSERT_EQ(query_usage_history(h, &start, &end, base, &left, points, 3, NV_SERIES_HOST_WRITTEN), 2);
    EXPECT_EQ(points[0].value, 3003u);
    EXPECT_EQ(left, 0u);
    // 1000 s lies past the last entry at 300 s. Where query_history answers such a window with a
    // count of 0 and no error, this function returns an error code.
    start = (int64_t)base + 1000;
    end = 0;
    EXPECT_EQ(query_usage_history(h, &start, &end, base, &left, points, 3, 0), -KNRV_ERANGE);
    EXPECT_EQ(query_usage_history(h, nullptr, &end, base, &left, points, 3, 0), -KNRV_ERANGE);
}

TEST_F(NvDataTest, GovernorBits) {
    nv_history* h = loaded();
    EXPECT_FALSE(governor_bypassed(dev));
    EXPECT_TRUE(governor_disable(dev));
    EXPECT_TRUE(governor_bypassed(dev));
    EXPECT_TRUE(governor_enable(dev));
    EXPECT_FALSE(governor_bypassed(dev));
    // Bit 2 only from a format's header write while bit 1 is set.
    record_history(dev, true);
    EXPECT_EQ(h->governor & NV_GOVERNOR_FORMATTED, 0u);
    h->governor |= NV_GOVERNOR_LOADED;
    record_history(dev, false);
    EXPECT_EQ(h->governor & NV_GOVERNOR_FORMATTED, 0u);
    record_history(dev, true);
    EXPECT_EQ(h->governor & NV_GOVERNOR_FORMATTED, NV_GOVERNOR_FORMATTED);
    // The history stays where it is and only its magic changes, so the refusals below come from
    // the version and not from missing data.
    h->magic = NV_HISTORY_MAGIC_V3;  // not the active version
    EXPECT_FALSE(governor_disable(dev));
    EXPECT_FALSE(governor_bypassed(dev));
    nv_usage_stats stats;
    EXPECT_EQ(get_usage_statistics(dev, &stats), -1);
}

TEST_F(NvDataTest, TargetDateBounds) {
    nv_history* h = loaded();
    // This puts now 100 s after the first use date, so a date counted from one cannot pass for a
    // date counted from the other.
    nrvplat::clock_advance(100 * kSecond);
    const uint64_t now = nv_now();
    // Both ends are exclusive: now itself and now plus the full span are refused, and one second
    // less than the span is accepted.
    EXPECT_FALSE(set_target_date(dev, now + NV_TARGET_SPAN_S)) << "six years ahead is refused";
    EXPECT_TRUE(set_target_date(dev, now + NV_TARGET_SPAN_S - 1));
    EXPECT_EQ(uint64_t{h->target_date}, now + NV_TARGET_SPAN_S - 1);
    EXPECT_FALSE(set_target_date(dev, now)) << "not after now";
    // Zero is no date here but a request for the default, which is counted from the first use and
    // not from now.
    EXPECT_TRUE(set_target_date(dev, 0));
    EXPECT_EQ(uint64_t{h->target_date}, uint64_t{h->first_use_date} + NV_DEFAULT_LIFESPAN_S);
    h->first_use_date = 0;
    EXPECT_FALSE(set_target_date(dev, 0)) << "no first use to count from";
}

TEST_F(NvDataTest, SetAndGetTheActiveHistory) {
    nv_history* h = loaded();
    nv_history image;
    memcpy(&image, h, sizeof(image));
    image.media_bytes_written = 777;
    image.media_bytes_read = 888;
    EXPECT_EQ(set_active_history(dev, &image), 0);
    // Setting a history also moves the channel's counters to its totals. Without that, the next
    // refresh, which copies the counters into the history, would overwrite the totals just set.
    EXPECT_EQ(dev->channel.bytes_written, 777u);
    EXPECT_EQ(dev->channel.bytes_read, 888u);
    dev->channel.bytes_written = 1777;
    nv_history out;
    ASSERT_EQ(get_active_history(dev, &out), 0);
    EXPECT_EQ(uint64_t{out.media_bytes_written}, 1777u) << "refreshed before it is copied";
    image.governor = 99;
    EXPECT_EQ(set_active_history(dev, &image), -KNRV_EINVAL);
    // From here on the pointer h is stale, so the remaining checks use the local image and out.
    nv_data_free(dev);
    EXPECT_EQ(get_active_history(dev, &out), -2);
    // The flags are made valid again so that the missing buffer is what refuses the call, with its
    // own code, and not the validity check.
    image.governor = 0;
    EXPECT_EQ(set_active_history(dev, &image), -KNRV_EFAULT);
    EXPECT_EQ(logged("vrc0: active history buffer null, skipped setting the new data.\n"), 1u);
}

}  // namespace
