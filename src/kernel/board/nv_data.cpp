// The usage and temperature history. It travels in the NV area of every EB opener the log writes; at
// start the controller takes the copy with the highest save count and the opener image of the highest
// sequence. The block device that would hand it host counters is not built: host counters and power-on
// seconds stay as the history holds them.
#include "board/nv_data.h"

#include <cstring>

#include "board/board.h"
#include "board/sensors.h"
#include "common/nand_dev.h"
#include "nand/lebmap_row.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_time.h"
#include "store/eb_opener.h"
#include "store/log.h"

// Keeps a device's usage and temperature history in one nv_data block reached through dev->nv.
// load_nv_data scans the erase block openers, takes the best saved copy or starts a fresh one, and
// publishes the pointer. From then on nv_lock guards the block: record_history and the log's
// agents add samples, thinning a full table first, and the agents copy the history into openers
// being built. The control operations read and change the same block. Sensors are read before the
// lock is taken, and nv_data_free must come after the last user.
static_assert(NV_DATA_BYTES == NRV_OPENER_BYTES);
// The record is copied whole between an opener and nv_data, so the history must sit at the same
// offset in both.
static_assert(NV_HISTORY_AT == NRV_OPENER_NV_AREA);
static_assert(NV_HISTORY_BYTES <= NRV_OPENER_NV_BYTES);

// The system clock counts 100 ns steps from 1601; the result is whole seconds since 1970, with the
// fraction dropped.
uint64_t nv_now(void) { return knrv_system_time_100ns() / KNRV_100NS_PER_SECOND - KNRV_SECONDS_1601_TO_1970; }

// The first listed channel stands for the device, or the embedded one when none is listed. Byte
// counters, geometry and MID settings are taken from it.
static tessela_channel* nv_channel(nand_dev* dev) {
    return (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
}

static const char* nv_name(nand_dev* dev) { return dev->name; }

void nv_data_lock(nand_dev* dev) { knrv_spin_lock(&dev->nv_lock); }
void nv_data_unlock(nand_dev* dev) { knrv_spin_unlock(&dev->nv_lock); }

// Stricter than history_valid, which also accepts older versions. Loading raises a history to the
// current magic, but set_active_history copies an image with the magic it came with, so the
// control operations test this.
static bool nv_current(const nv_history* h) { return h->magic == NV_HISTORY_MAGIC && h->end_magic == NV_HISTORY_MAGIC; }

bool history_valid(const nv_history* h) {
    if ((h->magic & 0xFFFFFF00u) != NV_HISTORY_MAGIC_BASE) return false;
    // The low byte of the magic is the version; the tests below look at a field just from the
    // version they name, since in an older history those bytes need not hold it.
    const uint32_t version = h->magic & 0xFFu;
    // Counting on from all ones would wrap to 0 and make the newest copy look like the oldest.
    if (h->save_count == ~0ull) return false;
    if (h->media_bytes_written > NV_COUNTER_LIMIT || h->host_bytes_written > NV_COUNTER_LIMIT ||
        h->media_bytes_read > NV_COUNTER_LIMIT)
        return false;
    if (version > 2 && h->host_bytes_read > NV_COUNTER_LIMIT) return false;
    if (version >= 4 && h->governor > NV_GOVERNOR_LIMIT) return false;
    // The table counts are tested when both magics are past version 2. Capacities are not limited
    // here, so the code that uses the tables clamps them to the array sizes itself.
    if (h->magic > NV_HISTORY_MAGIC_V2 && h->end_magic > NV_HISTORY_MAGIC_V2 &&
        (h->usage_count > h->usage_capacity || h->temperature_count > h->temperature_capacity))
        return false;
    return true;
}

// The entries themselves are not cleared; a count of 0 is what hides them.
static void nv_tables_init(nv_history* h) {
    h->usage_capacity = NV_USAGE_CAPACITY;
    h->usage_entry_size = sizeof(nv_usage_entry);
    h->usage_count = 0;
    h->temperature_capacity = NV_TEMPERATURE_CAPACITY;
    h->temperature_entry_size = sizeof(nv_temperature_entry);
    h->temperature_count = 0;
}

void init_history(tessela_channel* channel, nv_history* h, uint64_t now) {
    memset(h, 0, sizeof(*h));
    h->magic = h->end_magic = NV_HISTORY_MAGIC;
    h->save_count = 1;
    // start_time is the zero point of the tables: entries store their times as seconds after it,
    // so changing it later would shift them all.
    h->start_time = h->last_refresh = now;
    h->media_bytes_written = channel->bytes_written;
    h->media_bytes_read = channel->bytes_read;
    h->marker = NV_HISTORY_MARKER;
    nv_tables_init(h);
}

// The span grows five-fold a pass; kept in 64 bits and held below the wrap, so a table whose entries lie
// further apart than 2^32 seconds still thins (every candidate falls inside the span).
static uint64_t nv_next_span(uint64_t span) { return span > ~0ull / NV_THIN_FACTOR ? span : span * NV_THIN_FACTOR; }

// One thinning of a full table of count entries: passes over its oldest three quarters, each with a
// five-fold span, until a quarter of the capacity is gone. fold(kept, next, span) takes next into the last
// kept entry (true) or leaves it to be kept. The count left.
template <typename Entry, typename Fold>
static uint32_t nv_thin(Entry* e, uint32_t count, uint32_t capacity, Fold fold) {
    // With a capacity of 64 the goal is 16 entries. The first pass looks at entries 1 to 47, so
    // the newest 16 keep their full detail.
    const uint32_t goal = capacity / 4;
    uint32_t removed = 0;
    uint64_t span = NV_THIN_SPAN_S;
    while (removed < goal) {
        const uint32_t limit = count * 3 / 4;
        // j is the last entry kept, k the candidate and gone the number taken in this pass. Entry
        // 0 is the first one kept, so the table's oldest point is not dropped.
        uint32_t j = 0, k = 1, gone = 0;
        for (; k < limit && removed < goal; ++k) {
            if (fold(e[j], e[k], span)) {
                ++removed;
                ++gone;
            } else {
                // j stays below k, so a kept entry moves down without overwriting one still to be
                // read.
                e[++j] = e[k];
            }
        }
        // Closes the gap by moving the rest down, k on to j + 1. With 8 entries, 1 to 3 kept and 4
        // and 5 taken, j is 3 and k is 6, so entries 6 and 7 move to 4 and 5. The ranges may
        // overlap, hence memmove.
        memmove(&e[j + 1], &e[k], (count - k) * sizeof(*e));
        memset(&e[count - gone], 0, gone * sizeof(*e));
        count -= gone;
        // A pass that takes nothing is not the end while the span can still grow; the loop gives
        // up when the span has reached its ceiling as well.
        if (!gone && span == nv_next_span(span)) break;  // nothing left to take
        span = nv_next_span(span);
    }
    return count;
}

void nv_usage_thin(nv_history* h) {
    const uint32_t capacity = h->usage_capacity > NV_USAGE_CAPACITY ? NV_USAGE_CAPACITY : h->usage_capacity;
    // Below a capacity of 4 the goal would be 0 and nothing could be taken. A count above the
    // clamped capacity is cut to it, because the capacity is passed as the count.
    if (capacity <= 3 || h->usage_count < capacity) return;
    // Dropped: an entry closer to the last kept one than the span.
    h->usage_count = (uint16_t)nv_thin(h->usage, capacity, capacity, [](nv_usage_entry& kept, const nv_usage_entry& k,
                                                                          uint64_t span) {
        // Distance is measured from the last kept entry, not from the dropped neighbour. With a
        // span of 100 and times 0, 60, 120, 180, the entries 0 and 120 stay; measured between
        // neighbours, all the later ones would go.
        return (uint64_t)(uint32_t)(k.time - kept.time) < span;
    });
}

void nv_temperature_thin(nv_history* h) {
    const uint32_t capacity =
        h->temperature_capacity > NV_TEMPERATURE_CAPACITY ? NV_TEMPERATURE_CAPACITY : h->temperature_capacity;
    if (capacity <= 3 || h->temperature_count < capacity) return;
    // Merged: two entries shorter together than the span become one.
    h->temperature_count = (uint16_t)nv_thin(
        h->temperature, capacity, capacity, [](nv_temperature_entry& kept, const nv_temperature_entry& k, uint64_t span) {
            const uint64_t both = (uint64_t)k.duration + kept.duration;
            // With a span of 100, durations 30 and 40 merge into 70; a following 50 would make
            // 120, so it stays and becomes the new kept entry.
            if (both >= span) return false;
            // time marks the end of an entry's period, so the merged one takes the later end and
            // the summed duration and still covers both periods.
            kept.time = k.time;
            kept.duration = both > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)both;
            if (k.core_max > kept.core_max) kept.core_max = k.core_max;
            if (k.lowest_max > kept.lowest_max) kept.lowest_max = k.lowest_max;
            // A plain average of the two means, not weighted by duration: 40 and 50 give 45
            // however long each lasted. The maxima above lose nothing in a merge.
            kept.core_mean = (int8_t)(((int)kept.core_mean + k.core_mean) / 2);
            kept.lowest_mean = (int8_t)(((int)kept.lowest_mean + k.lowest_mean) / 2);
            return true;
        });
}

// ---- Loading ----

// The newest history of the openers into nv: 0, -2 when no opener holds one, -12.
static int nv_data_read_copy(nand_dev* dev, nv_data* nv, uint8_t* buffer, int32_t eb) {
    // A negative block number is the scan's way of saying that it found no usable history.
    if (eb < 0) return -2;
    tessela_channel* channel = nv_channel(dev);
    nrv_eb_opener r;
    if (nrv_eb_opener_read(channel, buffer, (uint16_t)eb, &r, false) < 0) {
        knrv_print(NV_MSG_READ, KNRV_LEVEL_ERROR, nv_name(dev));
        return -2;
    }
    // The opener record starts one chunk into the buffer. The conversions below change this
    // buffer, not the media.
    nv_history* h = reinterpret_cast<nv_history*>(buffer + channel->geometry.chunk_size + NV_HISTORY_AT);
    if (h->magic == NV_HISTORY_MAGIC_V1) {
        // Clears what a version 1 history does not define. This has to come before the magics,
        // marker and tables are written, or it could wipe them.
        memset(reinterpret_cast<uint8_t*>(h) + NV_HISTORY_V1_KEPT, 0, NV_HISTORY_BYTES - NV_HISTORY_V1_KEPT);
        h->magic = h->end_magic = NV_HISTORY_MAGIC;
        // Tables of capacity 0 would never take an entry again: the converted history gets empty ones.
        h->marker = NV_HISTORY_MARKER;
        nv_tables_init(h);
    } else if (h->magic < NV_HISTORY_MAGIC_V3 || h->end_magic < NV_HISTORY_MAGIC_V3) {
        knrv_print(NV_MSG_VERSION, KNRV_LEVEL_ERROR, nv_name(dev));
        return -2;
    } else {
        h->governor &= ~NV_GOVERNOR_LOADED;
        // Raising both magics makes nv_current hold for a loaded history of version 3 or later.
        h->magic = h->end_magic = NV_HISTORY_MAGIC;
    }
    // Just the history is replaced; the header that scan_nv_data took from the newest opener
    // stays.
    memcpy(&nv->history, h, sizeof(*h));
    return 0;
}

// Copied bytewise because the record gives no promise of 64-bit alignment; the value is taken in
// the host's byte order.
static uint64_t get64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

static int scan_nv_data(nand_dev* dev, nv_data* nv) {
    tessela_channel* channel = nv_channel(dev);
    memset(nv->header, 0, sizeof(nv->header));
    const uint32_t unit = channel->geometry.chunk_size;
    if (!unit) return -2;
    // One chunk for what precedes the record, plus the record rounded up to whole chunks. A record
    // of 4096 bytes with chunks of 512 would need 512 + 8 * 512 = 4608 bytes.
    uint64_t bytes = unit + (uint64_t)unit * ((unit + NV_DATA_BYTES - 1) / unit);
    const uint32_t read_bytes = nrv_eb_opener_buffer_bytes(channel);
    if (read_bytes > bytes) bytes = read_bytes;  // the opener read fills its whole header area
    uint8_t* buffer = static_cast<uint8_t*>(knrv_malloc(bytes, KNRV_TAG_LARGE));
    if (!buffer) {
        knrv_print(NV_MSG_SCAN_ALLOC, KNRV_LEVEL_ERROR, nv_name(dev));
        return -KNRV_ENOMEM;
    }
    // Finds the last block in normal state, so the scan that reads media can stop there. It stays
    // -1 when there is none, and the scan loop then does not run.
    int32_t last = -1;
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks; ++eb) {
        const lebmap_row* row = lebmap_get_row(channel, eb);
        if (row && row->status == LEBMAP_ROW_NORMAL) last = (int32_t)eb;
    }
    // Two choices run side by side: the history with the highest save count and the record with
    // the highest sequence, which may come from different blocks. For the history just the block
    // number is kept, since the buffer is reused by the next read; nv_data_read_copy reads that
    // block again.
    int32_t best = -1;
    uint64_t best_saves = 0;
    uint64_t image_sequence = 0;
    bool have_image = false;
    const uint8_t* record = buffer + unit;
    for (int32_t eb = 0; eb <= last; ++eb) {
        const lebmap_row* row = lebmap_get_row(channel, (uint32_t)eb);
        if (!row || row->status != LEBMAP_ROW_NORMAL) continue;
        nrv_eb_opener r;
        if (nrv_eb_opener_read(channel, buffer, (uint16_t)eb, &r, false) < 0) continue;
        if (record[0] != NV_OPENER_OPCODE || get16(record + NV_OPENER_VERSION_AT) < NV_OPENER_VERSION_MIN) continue;
        const nv_history* h = reinterpret_cast<const nv_history*>(record + NV_HISTORY_AT);
        // Versions that nv_data_read_copy would refuse are not candidates for best, though their
        // opener can still supply the image below.
        const bool known = h->magic == NV_HISTORY_MAGIC_V1 ||
                           (h->magic > NV_HISTORY_MAGIC_V2 && h->end_magic > NV_HISTORY_MAGIC_V2);
        if (!history_valid(h)) continue;
        // On equal save counts the lower block number stays.
        if (known && (best < 0 || h->save_count > best_saves)) {
            best = eb;
            best_saves = h->save_count;
        }
        const uint64_t sequence = get64(record + NV_OPENER_SEQUENCE_AT);
        // An all-ones sequence is not taken as a real one. have_image lets a first opener with
        // sequence 0 be accepted.
        if (sequence != ~0ull && (!have_image || sequence > image_sequence)) {
            memcpy(nv, record, NV_DATA_BYTES);
            image_sequence = sequence;
            have_image = true;
        }
    }
    // The image's own history is replaced by the best copy below (or by a fresh one).
    const int rc = nv_data_read_copy(dev, nv, buffer, best);
    knrv_free(buffer);
    return rc;
}

static void default_target_date(nand_dev* dev, nv_history* h, uint64_t now) {
    if (!h->first_use_date) {
        // Without a first use date the lifespan starts now, and a stored target is dropped so that
        // it is worked out again from the new date.
        h->first_use_date = now;
        h->target_date = 0;
    }
    if (!h->target_date) {
        const uint32_t days = nv_channel(dev)->board.mid.rated_lifespan_days;
        // A MID that rates the card at 1825 days puts the target that many days after first use; 0
        // days, when the MID says nothing, falls back to the default lifespan.
        h->target_date = h->first_use_date + (days ? days * NV_SECONDS_PER_DAY : NV_DEFAULT_LIFESPAN_S);
    }
}

// The history is published only once it is whole: the log's writer may already be writing openers,
// and takes it as soon as dev->nv is set.
int load_nv_data(nand_dev* dev) {
    tessela_channel* channel = nv_channel(dev);
    nv_data* nv = static_cast<nv_data*>(knrv_malloc(sizeof(nv_data), KNRV_TAG_LARGE));
    if (!nv) {
        knrv_print(NV_MSG_ALLOC, KNRV_LEVEL_ERROR, nv_name(dev));
        return -KNRV_ENOMEM;
    }
    memset(nv, 0, sizeof(nv_data));
    nv_history* h = &nv->history;
    const uint64_t now = nv_now();
    // Old media (upgrade state 2) is read by the upgrade, which is not built: nothing is found there.
    const int rc = scan_nv_data(dev, nv);
    if (rc == 0) {
        // Makes the next stored copy outrank the one just read: a history saved with 41 goes out
        // next with 42.
        h->save_count++;
        // The channel has counted from its own start, so its bytes are added to the saved total
        // and the sum is written back. With 1000 saved and 20 counted, both become 1020. After
        // this the channel holds the lifetime total, and nv_record_locked can simply assign it.
        h->media_bytes_written += channel->bytes_written;
        channel->bytes_written = h->media_bytes_written;
        h->media_bytes_read += channel->bytes_read;
        channel->bytes_read = h->media_bytes_read;
    } else {
        if (rc < 0) knrv_print(NV_MSG_NONE, KNRV_LEVEL_ERROR, nv_name(dev));
        knrv_print(NV_MSG_INIT, KNRV_LEVEL_VERBOSE, nv_name(dev));
        // Any scan failure, a failed buffer allocation included, leads to a fresh history instead
        // of failing the load.
        init_history(channel, h, now);
    }
    default_target_date(dev, h, now);
    // The lock must be ready before the store below, as whoever sees dev->nv set may take it at
    // once.
    knrv_spin_lock_init(&dev->nv_lock);
    knrv_atomic_store(&dev->nv, nv);
    channel->board.nv_ready = 1;
    return 0;
}

// Takes no lock, so no agent, recorder or query may still be using dev->nv when this is called.
void nv_data_free(nand_dev* dev) {
    nv_channel(dev)->board.nv_ready = 0;
    if (dev->nv) {
        knrv_free(dev->nv);
        dev->nv = nullptr;
    }
}

void restore_host_counters(nand_dev* dev) { (void)dev; }

// ---- Recording ----

static int8_t nv_degrees(int32_t c) { return (int8_t)(c < -128 ? -128 : c > 127 ? 127 : c); }

// The lowest cached temperature reading in whole degrees; divided signed, so a sub-zero sensor is not
// stored as a wrapped quotient.
static int8_t nv_lowest_sensor(tessela_channel* channel) {
    tessela_channel* master = channel->master ? channel->master : channel;
    sensor_position position = {0, 0};
    sensor_reading reading;
    bool any = false;
    int32_t lowest = 0;
    while (sensor_walk_next(master, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        // The flag makes the first reading count whatever its value; comparing with the initial 0
        // alone would miss sensors that are all above zero.
        if (!any || reading.value < lowest) lowest = reading.value;
        any = true;
    }
    // Readings are in tenths of a degree: 253 gives 25 and -15 gives -1. Without a temperature
    // sensor the result is 0.
    return nv_degrees(lowest / 10);
}

// The caller holds nv_lock and has read the sensors beforehand, as their lock must not be taken
// inside this one.
static void nv_record_locked(nand_dev* dev, nv_history* h, bool format, int8_t lowest_now) {
    tessela_channel* channel = nv_channel(dev);
    tessela_channel* master = channel->master ? channel->master : channel;
    h->media_bytes_written = channel->bytes_written;
    h->media_bytes_read = channel->bytes_read;
    // Saved before they are overwritten, because a new temperature entry combines the previous
    // sample with the present one.
    const int8_t last_core = h->last_core, last_lowest = h->last_lowest;
    h->last_core = nv_degrees(master->board.thermal.core_sample_c);
    h->last_lowest = lowest_now;
    if (format && (h->governor & NV_GOVERNOR_LOADED)) h->governor |= NV_GOVERNOR_FORMATTED;
    const uint64_t now = nv_now();
    h->last_refresh = now;
    const uint32_t d = (uint32_t)(now - h->start_time);
    const char* name = nv_name(dev);

    // A loaded history's capacities come from the media: the tables never grow past their own size.
    const uint32_t ucap = h->usage_capacity > NV_USAGE_CAPACITY ? NV_USAGE_CAPACITY : h->usage_capacity;
    const uint32_t uc = h->usage_count;
    // The order of the tests matters: an empty or oversized count is caught before usage[uc - 1]
    // is read. An oversized count enters the block too, where it is reset to 0.
    if (uc == 0 || uc > ucap || (uint32_t)(d - h->usage[uc - 1].time) > NV_USAGE_SPACING_S) {
        if (h->usage_count > ucap) {
            knrv_print(NV_MSG_USAGE_OVERFLOW, KNRV_LEVEL_ERROR, name);
            h->usage_count = 0;
        }
        if (h->usage_count >= ucap) nv_usage_thin(h);
        // Tested again because thinning does not have to make room: a table with a capacity of 3
        // or less cannot be thinned and takes no more entries once full.
        if (h->usage_count < ucap) {
            nv_usage_entry* e = &h->usage[h->usage_count++];
            e->time = d;
            e->media_bytes_read = h->media_bytes_read;
            e->host_bytes_written = h->host_bytes_written;
            e->media_bytes_written = h->media_bytes_written;
        }
    }

    const uint32_t tcap =
        h->temperature_capacity > NV_TEMPERATURE_CAPACITY ? NV_TEMPERATURE_CAPACITY : h->temperature_capacity;
    const uint32_t tc = h->temperature_count;
    if (tc == 0 || tc > tcap || (uint32_t)(d - h->temperature[tc - 1].time) > NV_TEMPERATURE_SPACING_S) {
        if (h->temperature_count > tcap) {
            knrv_print(NV_MSG_TEMPERATURE_OVERFLOW, KNRV_LEVEL_ERROR, name);
            h->temperature_count = 0;
        }
        if (h->temperature_count >= tcap) nv_temperature_thin(h);
        if (h->temperature_count < tcap) {
            const uint32_t n = h->temperature_count;
            nv_temperature_entry* e = &h->temperature[h->temperature_count++];
            e->time = d;
            // Entries follow on without gaps: each lasts from the end of the one before, and the
            // first from the history's start. After an entry at 3600, one at 7300 has a duration
            // of 3700.
            e->duration = n ? d - h->temperature[n - 1].time : d;
            const int core = h->last_core, lowest = h->last_lowest;
            // Maximum and mean come from two samples, the previous and the present one. 40 and 45
            // give a maximum of 45 and a mean of 42.
            e->core_max = (int8_t)(core > last_core ? core : last_core);
            e->core_mean = (int8_t)((core + last_core) >> 1);
            e->lowest_max = (int8_t)(lowest > last_lowest ? lowest : last_lowest);
            e->lowest_mean = (int8_t)((lowest + last_lowest) >> 1);
        }
    }
}

void record_history(nand_dev* dev, bool format) {
    if (!dev || !dev->nv) return;
    const int8_t lowest = nv_lowest_sensor(nv_channel(dev));  // the sensor lock is never taken inside this one
    nv_data_lock(dev);
    nv_record_locked(dev, &dev->nv->history, format, lowest);
    nv_data_unlock(dev);
}

static void nv_store_locked(nand_dev* dev, uint8_t* h, bool adopt) {
    dev->nv->history.last_refresh = nv_now();
    // The copy goes out with the present save count and the count rises afterwards, so successive
    // stores carry rising numbers for the scan to compare.
    memcpy(h + NV_HISTORY_AT, &dev->nv->history, NV_HISTORY_BYTES);
    // Adopting takes over the opener's header as well, and its history is the one just copied in.
    // It has to come before the increment, which would otherwise be overwritten with the old
    // count.
    if (adopt) memcpy(dev->nv, h, NV_DATA_BYTES);
    dev->nv->history.save_count++;
}

void store_history_in_eb_header(nand_dev* dev, uint8_t* h, bool adopt) {
    // The version is read from the opener itself, so the caller must have filled in that part
    // first; an older opener is left untouched.
    if (!dev || !dev->nv || get16(h + NV_OPENER_VERSION_AT) < NV_OPENER_VERSION_MIN) return;
    nv_data_lock(dev);
    nv_store_locked(dev, h, adopt);
    nv_data_unlock(dev);
}

// The log calls its slot while it builds the record, before its fixed part is written; the log writes
// only openers of its current version, which carry the history.
static void nv_history_agent(tessela_channel* channel, uint8_t* opener) {
    nand_dev* dev = channel ? channel->dev : nullptr;
    if (!dev || !dev->nv) return;
    const int8_t lowest = nv_lowest_sensor(channel);
    // One hold of the lock covers both steps, so the opener gets the sample just taken and no
    // other change comes between them. The store is called directly because the opener has no
    // version to test yet, and it is not adopted for the same reason.
    nv_data_lock(dev);
    nv_record_locked(dev, &dev->nv->history, false, lowest);
    nv_store_locked(dev, opener, false);
    nv_data_unlock(dev);
}

static void nv_history_format_agent(tessela_channel* channel, uint8_t* opener) {
    nand_dev* dev = channel ? channel->dev : nullptr;
    if (!dev || !dev->nv) return;
    // Both calls take nv_lock themselves, so it must not be held here.
    record_history(dev, true);
    store_history_in_eb_header(dev, opener, true);
}

static nrv_log_agent_ops nv_agents;
static const nrv_log_agent_ops* nv_agents_before;

void nv_history_agent_install(void) {
    // A second install would save this table as its own predecessor, and the removal could then
    // not restore the real one.
    if (nrv_log_agents == &nv_agents) return;
    nv_agents_before = nrv_log_agents;
    // Starts from the table in use, so that hooks other than the two replaced here keep working.
    // The pointer is switched after the table is complete, since the log may call through it at
    // once.
    if (nrv_log_agents) nv_agents = *nrv_log_agents;
    nv_agents.store_history = nv_history_agent;
    nv_agents.store_history_format = nv_history_format_agent;
    knrv_atomic_store(&nrv_log_agents, (const nrv_log_agent_ops*)&nv_agents);
}

void nv_history_agent_remove(void) {
    // Does nothing when another table has been installed on top, so nested installs have to be
    // removed in reverse order.
    if (nrv_log_agents != &nv_agents) return;
    // The log is turned back to the former table before this one is cleared, so that new lookups
    // do not find empty slots.
    knrv_atomic_store(&nrv_log_agents, nv_agents_before);
    nv_agents_before = nullptr;
    memset(&nv_agents, 0, sizeof(nv_agents));
}

// ---- The control operations ----

int get_active_history(nand_dev* dev, void* out) {
    if (!dev->nv || !nv_current(&dev->nv->history)) return -2;
    const int8_t lowest = nv_lowest_sensor(nv_channel(dev));
    nv_data_lock(dev);
    // Takes a sample first, so the copy includes the present counters and temperatures. out must
    // have room for NV_HISTORY_BYTES.
    nv_record_locked(dev, &dev->nv->history, false, lowest);
    memcpy(out, &dev->nv->history, NV_HISTORY_BYTES);
    nv_data_unlock(dev);
    return 0;
}

int set_active_history(nand_dev* dev, const void* image) {
    const nv_history* h = static_cast<const nv_history*>(image);
    if (!history_valid(h)) return -KNRV_EINVAL;
    if (!dev->nv) {
        knrv_print(NV_MSG_NULL_SET, KNRV_LEVEL_ERROR, nv_name(dev));
        return -KNRV_EFAULT;
    }
    tessela_channel* channel = nv_channel(dev);
    nv_data_lock(dev);
    memcpy(&dev->nv->history, h, NV_HISTORY_BYTES);
    // The channel's counters must follow the new history, or the next nv_record_locked would
    // overwrite its totals with the old ones.
    channel->bytes_written = h->media_bytes_written;
    channel->bytes_read = h->media_bytes_read;
    nv_data_unlock(dev);
    return 0;
}

int get_nv_data_info(nand_dev* dev, nv_data_info* info, const nv_data* nv) {
    memset(info, 0, sizeof(*info));
    const uint8_t* h = nv->header;
    nv_data_lock(dev);
    const uint16_t version = get16(h + NV_OPENER_VERSION_AT);
    // The version that stands for no format is reported as 0 and makes the result -1, but the
    // remaining fields are filled in all the same.
    info->format_version = version == NV_FORMAT_VERSION_NONE ? 0 : version;
    if (version >= NV_FORMAT_SIZES_MIN) {
        info->sector_count = get64(h + NV_FORMAT_SECTOR_COUNT_AT);
        memcpy(&info->sector_size, h + NV_FORMAT_SECTOR_SIZE_AT, sizeof(info->sector_size));
    } else {
        // No block device runs to give its sector count.
        info->sector_size = nv_channel(dev)->board.sector_size;
    }
    memcpy(info->uuid, h + NV_FORMAT_UUID_AT, sizeof(info->uuid));
    const uint32_t governor = nv->history.governor;
    info->meter_reset = (governor & NV_GOVERNOR_FORMATTED) ? 1 : 0;
    info->scan_skipped = (governor & NV_GOVERNOR_LOADED) ? 1 : 0;
    info->fast_rescan = h[NV_FORMAT_RESCAN_AT] & 1u;
    info->rescan_bit2 = (h[NV_FORMAT_RESCAN_AT] >> 2) & 1u;
    info->flags_a = h[NV_FORMAT_FLAGS_A_AT];
    info->flags_b_bit0 = h[NV_FORMAT_FLAGS_B_AT] & 1u;
    info->flags_b_bit1 = (h[NV_FORMAT_FLAGS_B_AT] >> 1) & 1u;
    nv_data_unlock(dev);
    return version == NV_FORMAT_VERSION_NONE ? -1 : 0;
}

int get_usage_statistics(nand_dev* dev, nv_usage_stats* stats) {
    if (!dev || !dev->nv) return -1;
    tessela_channel* channel = nv_channel(dev);
    int rc = -1;
    nv_data_lock(dev);
    nv_history* h = &dev->nv->history;
    // The byte totals are brought up to date from the channel before they are handed out. With a
    // history that is not current, stats stays untouched and the result is -1.
    if (nv_current(h)) {
        h->media_bytes_written = channel->bytes_written;
        h->media_bytes_read = channel->bytes_read;
        stats->start_time = h->start_time;
        stats->media_bytes_written = h->media_bytes_written;
        stats->host_bytes_written = h->host_bytes_written;
        stats->media_bytes_read = h->media_bytes_read;
        stats->host_bytes_read = h->host_bytes_read;
        stats->power_on_seconds = h->power_on_seconds;
        stats->target_date = h->target_date;
        stats->first_use_date = h->first_use_date;
        rc = 0;
    }
    nv_data_unlock(dev);
    return rc;
}

// The window's offsets from the history's start: a bound of 0 is the table's own end.
// The caller's times are any 64-bit values: an offset that would wrap is held at its end.
static int64_t nv_offset(int64_t t, uint64_t history_start, int64_t fallback) {
    // With a history start of 1000, a time of 1600 becomes offset 600 and a time of 400 becomes
    // -600, which lies before every entry.
    if (!t) return fallback;
    const int64_t base = history_start > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)history_start;
    return t < INT64_MIN + base ? INT64_MIN : t - base;
}

// An end of 0 is "to the last entry", so only a given end can lie before the start.
static bool nv_window_empty(int64_t start, int64_t end) { return end != 0 && start > end; }

// Gives the first and last index, both inclusive, of the entries inside the window, and relies on
// times rising through the table. For entries at 100, 200 and 300, offsets 150 to 300 give 1 and
// 2.
bool nv_usage_window(const nv_history* h, int64_t start, int64_t end, uint32_t* first, uint32_t* last) {
    const uint32_t n = h->usage_count > NV_USAGE_CAPACITY ? NV_USAGE_CAPACITY : h->usage_count;
    if (!n || nv_window_empty(start, end)) return false;
    const int64_t s = nv_offset(start, h->start_time, h->usage[0].time);
    const int64_t e = nv_offset(end, h->start_time, h->usage[n - 1].time);
    uint32_t j = 0;
    while (j < n && (int64_t)h->usage[j].time < s) ++j;
    // Signed, so that the downward search can pass below j, even to -1, when no entry fits; the
    // test after it then reports an empty window.
    int32_t i = (int32_t)n - 1;
    while (i >= (int32_t)j && (int64_t)h->usage[i].time > e) --i;
    if (j >= n || i < (int32_t)j) return false;
    *first = j;
    *last = (uint32_t)i;
    return true;
}

// Computed signed, because a duration longer than the offset would wrap as an unsigned number
// instead of giving a start before the history.
int64_t nv_temperature_begin(const nv_temperature_entry* t) { return (int64_t)t->time - (int64_t)t->duration; }

// An entry has to lie wholly inside the window. With periods 0 to 100 and 100 to 250, offsets 50
// to 250 select just the second, since the first begins too early.
bool nv_temperature_window(const nv_history* h, int64_t start, int64_t end, uint32_t* first, uint32_t* last) {
    const uint32_t n = h->temperature_count > NV_TEMPERATURE_CAPACITY ? NV_TEMPERATURE_CAPACITY : h->temperature_count;
    if (!n || nv_window_empty(start, end)) return false;
    const nv_temperature_entry* t = h->temperature;
    // The first entry's start, or its end when its duration would reach before the history's start.
    const int64_t first_begin = nv_temperature_begin(&t[0]) < 0 ? (int64_t)t[0].time : nv_temperature_begin(&t[0]);
    const int64_t s = nv_offset(start, h->start_time, first_begin);
    const int64_t e = nv_offset(end, h->start_time, t[n - 1].time);
    uint32_t j = 0;
    while (j < n && nv_temperature_begin(&t[j]) < s) ++j;
    int32_t i = (int32_t)n - 1;
    while (i >= (int32_t)j && (int64_t)t[i].time > e) --i;
    if (j >= n || i < (int32_t)j) return false;
    *first = j;
    *last = (uint32_t)i;
    return true;
}

int query_history(nand_dev* dev, ctl_history_query* q) {
    if (q->type < CTL_HISTORY_TYPE_MEDIA_READ || q->type > CTL_HISTORY_TYPE_LOWEST) {
        knrv_print(NV_MSG_UNKNOWN_TYPE, KNRV_LEVEL_ERROR, nv_name(dev), q->type);
        return -KNRV_EINVAL;
    }
    uint32_t count = 0;
    // Without a history the query still succeeds, with a count of 0 and the other results left as
    // the caller set them.
    if (dev->nv) {
        nv_data_lock(dev);
        const nv_history* h = &dev->nv->history;
        const uint64_t base = h->start_time;
        uint32_t j = 0, i = 0;
        if (q->type <= CTL_HISTORY_TYPE_HOST_WRITTEN) {
            // points is the size of the whole table, while count below covers just the window. It
            // is filled even when no entry falls inside, but not for an end before the start.
            if (h->usage_count && !nv_window_empty(q->start, q->end)) q->points = h->usage_count;
            if (nv_usage_window(h, q->start, q->end, &j, &i)) {
                q->first = base + h->usage[j].time;
                q->last = base + h->usage[i].time;
                count = i - j + 1;
            }
        } else {
            if (h->temperature_count && !nv_window_empty(q->start, q->end)) q->points = h->temperature_count;
            if (nv_temperature_window(h, q->start, q->end, &j, &i)) {
                // A temperature entry covers a period, so the range begins where the first one
                // starts, not at its stored time, which is its end.
                q->first = base + (uint64_t)nv_temperature_begin(&h->temperature[j]);
                q->last = base + h->temperature[i].time;
                count = i - j + 1;
            }
        }
        nv_data_unlock(dev);
    }
    q->count = q->left = count;
    return 0;
}

static uint64_t nv_series(const nv_usage_entry* e, uint32_t v) {
    // A series number other than the first two reads as host bytes written.
    return v == NV_SERIES_MEDIA_READ ? e->media_bytes_read
         : v == NV_SERIES_MEDIA_WRITTEN ? e->media_bytes_written
                                       : e->host_bytes_written;
}

// Takes no lock, so a caller passing the live history must hold nv_lock. start and end are changed
// to the times of the entries found, and the result is the number of points written.
int query_usage_history(const nv_history* h, int64_t* start, int64_t* end, uint64_t history_start,
                        uint32_t* remaining, ctl_history_point* points, uint32_t capacity, uint32_t v) {
    uint32_t j = 0, last = 0;
    if (!start || !end || !nv_usage_window(h, *start, *end, &j, &last)) return -KNRV_ERANGE;
    const int32_t i = (int32_t)last;
    *start = (int64_t)(history_start + h->usage[j].time);
    *end = (int64_t)(history_start + h->usage[i].time);
    uint32_t written = 0;
    for (uint32_t k = j; k <= (uint32_t)i && written < capacity; ++k, ++written) {
        points[written].time = history_start + h->usage[k].time;
        points[written].value = nv_series(&h->usage[k], v);
        points[written].zero = 0;
    }
    const uint32_t in_window = (uint32_t)i - j + 1;
    *remaining = in_window - written;
    // Lets the caller go on where this call stopped. With 10 entries in the window and room for 4,
    // remaining is 6 and start moves to the fifth entry's time.
    if (written < in_window) *start = (int64_t)(history_start + h->usage[j + written].time);
    return (int)written;
}

static bool nv_governor_set(nand_dev* dev, bool bypass) {
    if (!dev->nv) return false;
    bool ok = false;
    nv_data_lock(dev);
    nv_history* h = &dev->nv->history;
    // A history that is not of the current version is left alone and the call returns false; the
    // other governor bits are kept.
    if (nv_current(h)) {
        h->governor = bypass ? (h->governor | NV_GOVERNOR_BYPASS) : (h->governor & ~NV_GOVERNOR_BYPASS);
        ok = true;
    }
    nv_data_unlock(dev);
    return ok;
}

// Disabling the governor means setting its bypass bit, hence true here and false for enabling.
bool governor_disable(nand_dev* dev) { return nv_governor_set(dev, true); }
bool governor_enable(nand_dev* dev) { return nv_governor_set(dev, false); }

bool governor_bypassed(nand_dev* dev) {
    if (!dev || !dev->nv) return false;
    nv_data_lock(dev);
    const nv_history* h = &dev->nv->history;
    // A history that is absent or not current counts as not bypassed.
    const bool bypassed = nv_current(h) && (h->governor & NV_GOVERNOR_BYPASS);
    nv_data_unlock(dev);
    return bypassed;
}

bool set_target_date(nand_dev* dev, uint64_t date) {
    if (!dev->nv) return false;
    const uint64_t now = nv_now();
    const uint32_t days = nv_channel(dev)->board.mid.rated_lifespan_days;
    bool ok = false;
    nv_data_lock(dev);
    nv_history* h = &dev->nv->history;
    if (!date) {
        // A date of 0 asks for the default target, which can be worked out just when a first use
        // date in the past is known.
        if (h->first_use_date && h->first_use_date < now) {
            h->target_date = h->first_use_date + (days ? days * NV_SECONDS_PER_DAY : NV_DEFAULT_LIFESPAN_S);
            ok = true;
        }
    } else if (h->first_use_date < date && now < date && date < now + NV_TARGET_SPAN_S) {
        // A given date is taken when it lies after first use, in the future and less than
        // NV_TARGET_SPAN_S ahead; otherwise the old target stays and the result is false.
        h->target_date = date;
        ok = true;
    }
    nv_data_unlock(dev);
    return ok;
}
