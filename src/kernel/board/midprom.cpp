// The manufacturing-data image: its CRC-8, the five group parsers with the channel and board settings
// they set, and load_midprom. The group chain and the field walk are nrv/mid_walk.h's.
#include "board/midprom.h"

#include <cstring>

#include "board/board.h"
#include "board/mid_cache.h"
#include "board/power_monitor.h"
#include "common/nand_dev.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv/version.h"

// ---- CRC-8 ----

uint8_t crc8(const uint8_t* bytes, uint32_t length) {
    // The nonzero seed makes leading zero bytes change the result. An empty range returns the seed
    // 0xFF itself, and a single byte 0xFF cancels it and returns 0.
    uint8_t crc = 0xFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The top bit is tested before the shift pushes it out, and the cast drops it. Shift binds
        // tighter than xor here, so the polynomial is applied to the shifted value.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80u) ? (uint8_t)(crc << 1 ^ 0x07u) : (uint8_t)(crc << 1);
    }
    return crc;
}

// A field of size 0 returns false and leaves the caller's value as it was, so callers preset it;
// parse_fields starts it at 0.
static bool field_byte(const mid_walk* walk, uint8_t* value) {
    if (mid_field_size(walk) == 0) return false;
    *value = mid_field_value(walk)[0];
    return true;
}

// ---- Serial numbers and versions ----

uint64_t serial_hash(const char* text) {
    uint64_t h = 0;
    // Bytes are read unsigned, so characters above 0x7F add 128 to 255 instead of a negative
    // number. "AB" gives 65 * 257 + 66 = 16771, an empty text gives 0, and long texts wrap modulo
    // 2^64.
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) h = h * 257u + *p;
    return h;
}

// Compares the parts as numbers, left to right, and the first difference decides. With minimum
// "3.10.0" and driver 3.9.5 the first parts match, then 10 > 9 makes the driver older, which a
// text comparison would get wrong. Equal versions are not older.
bool mid_driver_older(const char* minimum, const uint32_t driver[3]) {
    const char* p = minimum;
    for (int i = 0; i < 3; ++i) {
        const char* end = p;
        const uint32_t m = knrv_strtoul(p, &end, 10);
        if (m < driver[i]) return false;
        if (m > driver[i]) return true;
        // A minimum that stops early, such as "4.2", asks nothing of the parts it leaves out, so a
        // driver equal so far passes.
        if (*end != '.') return false;
        p = end + 1;
    }
    return false;
}

// The driver's own major, minor and micro numbers and their texts, from its version text.
struct driver_version {
    uint32_t number[3];
    char text[3][12];
};

static void driver_version_get(driver_version* v) {
    const char* p = NRV_DRIVER_VERSION_TEXT;
    for (int i = 0; i < 3; ++i) {
        const char* end = p;
        v->number[i] = knrv_strtoul(p, &end, 10);
        // Twelve bytes hold the longest 32-bit number, ten digits, and its terminator.
        knrv_snprintf(v->text[i], sizeof(v->text[i]), "%u", v->number[i]);
        // The dot is skipped just when there is one, so a shorter version text leaves p at its end
        // instead of stepping past the terminator.
        p = *end == '.' ? end + 1 : end;
    }
}

// ---- Group parsers ----

static void set_minimal(nand_dev* dev, uint32_t bits) { dev->minimal_mode_reason |= bits | NRV_MMR_ACTIVE; }

// A channel without a master is its own. Board locations, SMP nodes and the temperature sensor
// address are read and written through this, so channels of one board share them, while the parsed
// mid settings go to the channel being loaded.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

// One field as its group's parser sees it: the walk at the field and its value read every way.
struct mid_field_read {
    // Kept for the handlers that take text or a blob, or need the field's size; the other members
    // hold the readings already made from it.
    const mid_walk* walk;
    uint8_t id;
    uint32_t number;
    uint16_t u16;
    uint8_t byte;
};

typedef void (*mid_field_handler)(tessela_channel* channel, const mid_field_read* field, nand_dev* dev,
                                  uint32_t* sections, void* context);

// Hands every field of the group to the handler; fields of size 0 read nothing unless with_empty.
// True when at least one field was read.
static bool parse_fields(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections,
                         mid_field_handler handler, void* context, bool with_empty) {
    // Set before the size test below, so a group whose fields are all empty still counts as read
    // and its parser still sets the section bit.
    bool read = false;
    for (bool more = mid_field_first(walk); more; more = mid_field_next(walk)) {
        read = true;
        if (mid_field_size(walk) == 0 && !with_empty) continue;
        // The zeros matter for an empty field passed on by with_empty: field_byte leaves its
        // target alone then, and the handler sees 0.
        mid_field_read field = {walk, mid_field_id(walk), 0, 0, 0};
        mid_field_number(walk, &field.number);
        mid_field_u16(walk, &field.u16);
        field_byte(walk, &field.byte);
        handler(channel, &field, dev, sections, context);
    }
    return read;
}

static void product_field(tessela_channel* channel, const mid_field_read* field, nand_dev* dev, uint32_t* sections,
                          void* context) {
    (void)sections;
    (void)context;
    mid_settings* mid = &channel->board.mid;
    switch (field->id) {
    case 1: mid_field_text(field->walk, mid->product_name, MID_TEXT_TAKE); break;
    case 10: mid_field_text(field->walk, mid->product_text2, MID_TEXT_TAKE); break;
    case 11: {
        char minimum[MID_VERSION_TAKE + 1];
        mid_field_text(field->walk, minimum, MID_VERSION_TAKE);
        driver_version version;
        driver_version_get(&version);
        // An old driver does not fail the parse. It is logged and marked as a minimal mode reason,
        // and the remaining fields are still read.
        if (mid_driver_older(minimum, version.number)) {
            knrv_print(MID_MSG_DRIVER_OLDER, KNRV_LEVEL_ERROR, controller_name(channel), version.text[0],
                       version.text[1], version.text[2], minimum);
            set_minimal(dev, NRV_MMR_DRIVER_VERSION);
        }
        break;
    }
    default: break;
    }
}

// The section bit shows that a product group with at least one field was seen, not that the name
// or any known field was in it.
void mid_parse_product(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections) {
    if (parse_fields(channel, walk, dev, sections, product_field, nullptr, false)) *sections |= MID_SECTION_PRODUCT;
}

// Types 7, 8 and 14 to 16 are in both this set and the adapter set, so one serial text then feeds
// both numbers. Type 5 is in neither and has its own branch in mid_parse_board; type 0, left when
// a group has no field 3, sets nothing.
static bool type_sets_board_serial(uint32_t t) { return (t >= 6 && t <= 10) || t == 12 || (t >= 14 && t <= 16); }
static bool type_sets_adapter(uint32_t t) {
    return (t >= 1 && t <= 4) || t == 7 || t == 8 || t == 11 || (t >= 14 && t <= 16);
}

// Appends suffix when it fits with its terminator.
static void serial_append(char* serial, const char* suffix) {
    // A suffix that does not fit is dropped whole, not cut, so the serial stays terminated and
    // holds no partial suffix. The extra byte in the copy is the terminator.
    const size_t length = strlen(serial), extra = strlen(suffix);
    if (length + extra + 1 <= BOARD_SERIAL_TEXT_SIZE) memcpy(serial + length, suffix, extra + 1);
}

// Builds the text in steps, then hashes the finished text, so boards that carry the same stored
// serial get different numbers. For example, "1234" with type 14, SMP path 1, 2 and pipeline 1 of
// several becomes "1234-12P1".
static void board_serial_set(tessela_channel* channel, nand_dev* dev, uint32_t type, const char* text) {
    char* serial = channel->board.serial_text;
    knrv_snprintf(serial, BOARD_SERIAL_TEXT_SIZE, "%s", text);
    if (type == 14) {
        // The board's place in its SMP tree tells the boards of one adapter apart.
        const mid_address* smp = &master_of(channel)->board.locations.slot[BOARD_LOC_SMP].address;
        char suffix[2 + MID_ADDRESS_PATH_MAX * 3] = "-";
        size_t at = 1;
        // The suffix buffer has room for the dash, three characters for each path step and the
        // terminator; holding the length to the path's maximum keeps the loop inside both arrays.
        const uint32_t length = smp->length > MID_ADDRESS_PATH_MAX ? MID_ADDRESS_PATH_MAX : smp->length;
        for (uint32_t i = 0; i < length; ++i) {
            at += (size_t)knrv_snprintf(suffix + at, sizeof(suffix) - at, "%d", (int)smp->path[i]);
        }
        serial_append(serial, suffix);
    }
    // Pipeline 0 keeps the plain serial; the others are told apart by their number, and a board
    // with one pipeline gets no suffix.
    if (channel->board.pipeline_count > 1 && dev->pipeline != 0) {
        char suffix[16];
        knrv_snprintf(suffix, sizeof(suffix), "P%d", (int)dev->pipeline);
        serial_append(serial, suffix);
    }
    knrv_print(MID_MSG_BOARD_SERIAL, KNRV_LEVEL_VERBOSE, controller_name(channel), serial);
    channel->board.serial_number = serial_hash(serial);
}

// No suffix is added here, so boards that carry the same adapter text get the same adapter number.
// The hash is taken from the full text, not from the stored copy, so the size of the identity's
// text does not affect it.
static void adapter_serial_set(tessela_channel* channel, nand_dev* dev, const char* format, const char* text) {
    knrv_print(format, KNRV_LEVEL_VERBOSE, controller_name(channel), text);
    knrv_snprintf(dev->identity.adapter_serial_text, sizeof(dev->identity.adapter_serial_text), "%s", text);
    dev->identity.adapter_serial = serial_hash(text);
}

// The known flag is what makes mid_parse_board pass over a later type 5 group once a type has been
// set.
static void board_type_set(tessela_channel* channel, nand_dev* dev, uint32_t type) {
    dev->identity.board_type = type;
    dev->identity.adapter_position = adapter_position(channel, type);
    dev->identity.board_type_known = 1;
}

// What a board group says of its board once all its fields were read.
struct board_group_state {
    // The serial is held back until the group ends, because the type that decides its use may come
    // after it in the field order.
    char serial[MID_TEXT_TAKE + 1];
    bool have_serial;
    uint16_t type;
};

static void board_field(tessela_channel* channel, const mid_field_read* field, nand_dev* dev, uint32_t* sections,
                        void* context) {
    (void)dev;
    (void)sections;
    board_group_state* state = (board_group_state*)context;
    mid_settings* mid = &channel->board.mid;
    const char* name = controller_name(channel);
    switch (field->id) {
    case 1:
        mid_field_text(field->walk, state->serial, MID_TEXT_TAKE);
        state->have_serial = true;
        break;
    case 3: state->type = field->u16; break;
    // Stored in thousandths: 7880 prints as 7.880.
    case 6: knrv_print(MID_MSG_BANDWIDTH, KNRV_LEVEL_VERBOSE, name, field->number / 1000, field->number % 1000); break;
    case 7:
        // The hold-up type can just rise while groups are parsed. After 1, a 2 replaces it, a
        // later 0 is passed over, and 3 or more is ignored as out of range.
        if (field->number < MID_POWERCUT_TYPES && field->number > mid->powercut_holdup) mid->powercut_holdup = field->number;
        break;
    case 11:
        mid->fan_min_rpm = field->u16;
        knrv_print(MID_MSG_FAN, KNRV_LEVEL_VERBOSE, name, (unsigned)field->u16);
        break;
    default: break;
    }
}

void mid_parse_board(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections) {
    board_group_state state = {};
    if (!parse_fields(channel, walk, dev, sections, board_field, &state, false)) return;
    // The type is looked at after the whole group was read. A group without a serial can still set
    // the adapter's board type below, but leaves the serial numbers as they were.
    if (type_sets_board_serial(state.type) && state.have_serial) board_serial_set(channel, dev, state.type, state.serial);
    if (type_sets_adapter(state.type)) {
        if (state.have_serial) adapter_serial_set(channel, dev, MID_MSG_ADAPTER_SERIAL, state.serial);
        board_type_set(channel, dev, state.type);
    } else if (state.type == 5 && !dev->identity.board_type_known) {
        // A type 5 group is a fallback: it counts when no earlier group set a board type, and it
        // is then recorded as type 4. A type from the adapter set that comes later still replaces
        // it.
        if (state.have_serial) adapter_serial_set(channel, dev, MID_MSG_ADAPTER_SERIAL_TYPE5, state.serial);
        board_type_set(channel, dev, 4);
    }
}

// The present mask of the controller node that the controller MID's address names.
static uint8_t nand_present_mask(tessela_channel* channel) {
    const board_channel* b = &master_of(channel)->board;
    const mid_address* controller = &b->locations.slot[BOARD_LOC_CONTROLLER_MID].address;
    // The node index is a path length. A controller MID reached over SMP uses its own, so a path
    // of two steps picks nodes[2]; otherwise the SMP location's path length is used. An index
    // outside the table yields 0, which the caller takes as no mask to compare.
    const uint32_t node = controller->source == MID_SOURCE_SMP ? controller->length
                                                               : b->locations.slot[BOARD_LOC_SMP].address.length;
    return node < SMP_NODE_SLOTS ? b->nodes[node].present_mask : 0;
}

static void controller_field(tessela_channel* channel, const mid_field_read* field, nand_dev* dev, uint32_t* sections,
                             void* context) {
    (void)sections;
    (void)context;
    const char* name = controller_name(channel);
    mid_settings* mid = &channel->board.mid;
    const uint32_t number = field->number;
    const uint16_t value = field->u16;
    const uint8_t byte = field->byte;
    switch (field->id) {
    case 1:
        mid->default_capacity_mb = number;
        knrv_print(MID_MSG_CAPACITY, KNRV_LEVEL_VERBOSE, name, number / 1000, number % 1000);
        break;
    case 2: {
        // 256 becomes 512 and 8192 becomes 4096. The log gives the stored number first and adds a
        // second line when it was changed. The result goes to board.sector_size, outside mid, so
        // mid_set_defaults does not reset it.
        const uint32_t clamped = number < MID_SECTOR_MIN ? MID_SECTOR_MIN : number > MID_SECTOR_MAX ? MID_SECTOR_MAX : number;
        channel->board.sector_size = clamped;
        knrv_print(MID_MSG_SECTOR_SIZE, KNRV_LEVEL_VERBOSE, name, number);
        if (clamped != number) knrv_print(MID_MSG_SECTOR_LIMITED, KNRV_LEVEL_VERBOSE, name, clamped);
        break;
    }
    case 3:
        mid->rated_endurance_tb = number;
        // Widened before the multiplication, since a count above about 4.29 million TB would
        // overflow 32 bits.
        mid->rated_endurance_gb = (uint64_t)number * 1000u;
        knrv_print(MID_MSG_ENDURANCE, KNRV_LEVEL_VERBOSE, name, number / 1000, number % 1000 / 10);
        break;
    // Reduced to 0 or 1, so the default of 2 surviving the parse shows that no field 4 set it.
    case 4: mid->dual_plane = byte ? 1 : 0; break;
    case 5: mid->smlc_mode = byte ? 1 : 0; break;
    case 6: mid->lifetime_capable = byte; break;
    case 7: mid->lifetime_allow_disable = byte; break;
    case 8: mid->lifetime_allow_enable = byte; break;
    case 9: mid->lifetime_allow_config = byte; break;
    case 10:
        mid->rated_lifespan_days = value;
        // The setting stays in days; the log rounds down to whole years, so 1800 days prints as 4.
        knrv_print(MID_MSG_LIFESPAN, KNRV_LEVEL_VERBOSE, name, (unsigned)(value / MID_DAYS_PER_YEAR));
        break;
    case 11:
        mid->leb_range_base = value;
        knrv_print(MID_MSG_LEB_BASE, KNRV_LEVEL_VERBOSE, name, (int)value);
        break;
    case 12:
        mid->leb_range_num = value;
        knrv_print(MID_MSG_LEB_NUM, KNRV_LEVEL_VERBOSE, name, (int)value);
        break;
    case 13:
        mid->thermal_threshold_c = value;
        knrv_print(MID_MSG_THERMAL, KNRV_LEVEL_VERBOSE, name, (unsigned)value);
        break;
    case 14: master_of(channel)->board.locations.board_temp_sensor = byte; break;
    case 15: {
        const uint8_t present = nand_present_mask(channel);
        // An absent mask of 0 is not a mismatch. A real one marks minimal mode but does not stop
        // the parse or make load_midprom fail.
        if (present != 0 && present != byte) {
            knrv_print(MID_MSG_MODULE_MASK, KNRV_LEVEL_ERROR, name, (unsigned)byte, (unsigned)present);
            set_minimal(dev, NRV_MMR_NAND);
        }
        break;
    }
    case 19: mid->bank_limit = byte; break;
    case 20: mid->timing_override[0] = value; break;
    case 21: mid->timing_override[1] = value; break;
    case 22: mid->timing_override[2] = byte; break;
    case 23:
        mid->max_capacity_mb = number;
        knrv_print(MID_MSG_MAX_CAPACITY, KNRV_LEVEL_VERBOSE, name, number / 1000, number % 1000);
        break;
    default: break;
    }
}

void mid_parse_controller(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections) {
    if (parse_fields(channel, walk, dev, sections, controller_field, nullptr, false)) {
        *sections |= MID_SECTION_CONTROLLER;
    }
}

static void power_field(tessela_channel* channel, const mid_field_read* field, nand_dev* dev, uint32_t* sections,
                        void* context) {
    (void)sections;
    (void)context;
    if (field->id != 1) return;
    dev->identity.external_power_override = 1;
    knrv_print(MID_MSG_POWER_OVERRIDE, KNRV_LEVEL_VERBOSE, controller_name(channel));
}

void mid_parse_power(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections) {
    // Whatever its value: a field 1 of size 0 counts too.
    if (parse_fields(channel, walk, dev, sections, power_field, nullptr, true)) *sections |= MID_SECTION_POWER;
}

// A blob longer than its store is dropped whole and marks a NAND error; one of size 0 is stored empty.
static void nand_blob(tessela_channel* channel, const mid_walk* walk, uint8_t* blob, uint32_t* length,
                      const char* too_long, uint32_t* sections) {
    const uint8_t size = mid_field_size(walk);
    // Setting the length to 0 also discards a blob that an earlier field stored, since its bytes
    // no longer count. The error bit later makes load_midprom fail.
    if (size > MID_BLOB_MAX) {
        *length = 0;
        knrv_print(too_long, KNRV_LEVEL_ERROR, controller_name(channel));
        *sections |= MID_SECTION_NAND_ERROR;
        return;
    }
    memcpy(blob, mid_field_value(walk), size);
    *length = size;
}

static void nand_field(tessela_channel* channel, const mid_field_read* field, nand_dev* dev, uint32_t* sections,
                       void* context) {
    (void)dev;
    (void)context;
    mid_settings* mid = &channel->board.mid;
    const uint8_t id = field->id;
    // The two blobs come before the size test because an empty one is meaningful: it sets the
    // length to 0. This is why mid_parse_nand asks for empty fields, and why the other ids must
    // filter them out here.
    if (id == 7) return nand_blob(channel, field->walk, mid->retention_blob, &mid->retention_length, MID_MSG_BLOB1_LONG, sections);
    if (id == 8) return nand_blob(channel, field->walk, mid->eq_blob, &mid->eq_length, MID_MSG_BLOB2_LONG, sections);
    if (mid_field_size(field->walk) == 0) return;
    switch (id) {
    case 2: mid->nand_setting = field->number; break;
    case 3:
    case 4:
    case 5:
    case 6:
        mid->nand_threshold[id - 3] = field->u16;
        // The count is one past the highest slot given, not the number of fields. Field 5 fills
        // slot 2 and makes the count 3; field 6 alone makes it 4, with slots 0 to 2 left at their
        // default 0.
        if (mid->nand_threshold_count < (uint32_t)(id - 2)) mid->nand_threshold_count = (uint32_t)(id - 2);
        break;
    // Stored in thousands. The largest value, 65535, gives 65,535,000 and fits in 32 bits.
    case 10: mid->read_count_limit = (uint32_t)field->u16 * 1000u; break;
    case 11: mid->nand_op_param = (uint32_t)field->u16 * 1000u; break;
    // The default is negative, so 0 or 1 here can be told from a MID that does not say.
    case 15: mid->nand_slc_mode = field->byte ? 1 : 0; break;
    case 16:
        // A value out of range is kept all the same; the error bit, not the setting, carries the
        // failure to load_midprom.
        mid->aging_factor = field->u16;
        if (field->u16 < MID_AGING_MIN || field->u16 > MID_AGING_MAX) {
            knrv_print(MID_MSG_AGING, KNRV_LEVEL_ERROR, controller_name(channel), (int)field->u16);
            *sections |= MID_SECTION_NAND_ERROR;
        }
        break;
    default: break;
    }
}

void mid_parse_nand(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections) {
    if (parse_fields(channel, walk, dev, sections, nand_field, nullptr, true)) *sections |= MID_SECTION_NAND;
}

// ---- Loading ----

void mid_set_defaults(tessela_channel* channel, nand_dev* dev) {
    mid_settings* mid = &channel->board.mid;
    // Clearing the whole block drops what an earlier load left, and the settings not named below
    // start at 0. In dev->identity just board_type is reset.
    memset(mid, 0, sizeof(*mid));
    mid->dual_plane = MID_DEFAULT_DUAL_PLANE;
    mid->max_banks = MID_DEFAULT_MAX_BANKS;
    mid->leb_range_num = MID_DEFAULT_LEB_RANGE_NUM;
    mid->thermal_threshold_c = MID_DEFAULT_THERMAL_C;
    mid->nand_slc_mode = MID_DEFAULT_SLC_MODE;
    dev->identity.board_type = 0;
}

int mid_parse_image(tessela_channel* channel, const mid_address* address, nand_dev* dev, uint32_t* sections) {
    mid_cache_entry* entry = nullptr;
    // Returning here skips mid_put, because a failed mid_get gives no entry to hand back.
    if (mid_get(channel, address, &entry) != 0) return MID_FAILED;
    const uint8_t* image = entry->image.bytes;
    int rc = MID_FAILED;
    // The first group alone decides the result. A bad group further on ends the loop, but the
    // groups before it stay applied and the image still counts as parsed.
    if (mid_group_valid(image, 0)) {
        for (uint32_t offset = 0; mid_group_valid(image, offset); offset = mid_group_next(image, offset)) {
            // Each group gets its own walk starting at its offset, so a parser that stops early
            // cannot disturb the step to the next group.
            mid_walk walk = {image, offset, 0};
            switch (mid_group_id(image, offset)) {
            case MID_GROUP_PRODUCT: mid_parse_product(channel, &walk, dev, sections); break;
            case MID_GROUP_BOARD: mid_parse_board(channel, &walk, dev, sections); break;
            case MID_GROUP_CONTROLLER: mid_parse_controller(channel, &walk, dev, sections); break;
            case MID_GROUP_POWER: mid_parse_power(channel, &walk, dev, sections); break;
            case MID_GROUP_NAND: mid_parse_nand(channel, &walk, dev, sections); break;
            default: break;
            }
        }
        if (entry->converted) channel->board.mid.legacy = 1;
        rc = 0;
    }
    // The entry is given back after the last use of image, which points into it.
    mid_put(entry);
    return rc;
}

int load_midprom(tessela_channel* channel, nand_dev* dev) {
    const char* name = controller_name(channel);
    // Done before the parameter is tested, so a channel whose MID loading is disabled still has
    // usable defaults.
    mid_set_defaults(channel, dev);
    if (nrv_param_tessela_load_midprom == 0) {
        knrv_print(MID_MSG_LOAD_DISABLED, KNRV_LEVEL_ERROR, name);
        return 0;
    }
    const board_locations* locations = &master_of(channel)->board.locations;
    uint32_t sections = 0;
    // Results are ignored: an absent or bad image shows up as a missing section bit. Images are
    // taken in slot order into the same settings, so for most fields a later image replaces what
    // an earlier one said.
    for (uint32_t slot = BOARD_LOC_ADAPTER_MID; slot <= BOARD_LOC_CONTROLLER_MID; ++slot) {
        mid_parse_image(channel, &locations->slot[slot].address, dev, &sections);
    }
    // The NAND modules: the first one that parses.
    for (uint32_t slot = BOARD_LOC_NAND_MID; slot < BOARD_LOC_NAND_MID + 3; ++slot) {
        // Success means a valid first group, so the search ends at that module even if it holds no
        // NAND group; the section test below then reports it.
        if (mid_parse_image(channel, &locations->slot[slot].address, dev, &sections) == 0) break;
    }
    // The capacity the card is sold with and the most it may be formatted to: the format's factory size
    // and OS limit.
    channel->capacity_override_mb = channel->board.mid.default_capacity_mb;
    channel->formatted_size_override_mb = channel->board.mid.max_capacity_mb;
    // Remembered instead of returned at once, so that one load logs each missing section.
    bool missing = false;
    if (!(sections & MID_SECTION_PRODUCT)) {
        knrv_print(MID_MSG_NO_PRODUCT, KNRV_LEVEL_ERROR, name);
        missing = true;
    }
    if (!(sections & MID_SECTION_CONTROLLER)) {
        knrv_print(MID_MSG_NO_CONTROLLER, KNRV_LEVEL_ERROR, name);
        missing = true;
    }
    if (!(sections & MID_SECTION_NAND)) {
        knrv_print(MID_MSG_NO_NAND, KNRV_LEVEL_ERROR, name);
        return MID_FAILED;
    }
    // The conditional applies to the whole or-expression: a bad NAND field or a missing section
    // fails the load. The power section is optional and is not tested.
    return (sections & MID_SECTION_NAND_ERROR) || missing ? MID_FAILED : 0;
}
