// Image building, the raw EEPROM layout's record readers and the conversion of a raw image into the
// group format: the adapter layout (0xA8, 0xB0) and the controller layout (0xA0).
#include "board/mid_convert.h"

#include <cstring>

#include "common/board_channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

// ---- Builders ----

void mid_image_clear(mid_image_buffer* image) {
    // The first memset resets the used count along with the bytes, so it has to run before the
    // second one puts the erased value into the byte area.
    memset(image, 0, sizeof(*image));
    memset(image->bytes, MID_ERASED, sizeof(image->bytes));
}

// Opens a group at the end of the used bytes, its length 0 until mid_end_group fills it in. Close
// a group before opening the next, because the length is worked out from how far the image has
// grown. Null means the image is already too full, and nothing was written.
uint8_t* mid_append_group(mid_image_buffer* image, uint8_t id) {
    if (image->used > MID_BUILD_GROUP_MAX) return nullptr;
    uint8_t* group = image->bytes + image->used;
    group[0] = MID_GROUP_FORMAT;
    group[1] = id;
    group[2] = 0;
    group[3] = 0;
    image->used = (uint16_t)(image->used + MID_GROUP_HEADER);
    // The used count does not move past this byte, so the first field's id overwrites it, or the
    // CRC does when the group stays empty.
    image->bytes[image->used] = MID_BUILD_PLACEHOLDER;
    return group;
}

// Appends one {id, size, value} field. On false the image is left as it was, so a caller may carry
// on with a smaller field or close the group.
bool mid_append_field(mid_image_buffer* image, uint8_t id, const void* value, uint8_t size) {
    const uint32_t bytes = MID_FIELD_HEADER + size;
    // MID_BUILD_TAIL holds bytes back for the group CRC and the terminator, which mid_end_group
    // and mid_end_image write with no room check of their own.
    if (image->used + bytes + MID_BUILD_TAIL > MID_IMAGE_BYTES) return false;
    uint8_t* at = image->bytes + image->used;
    at[0] = id;
    at[1] = size;
    memcpy(at + MID_FIELD_HEADER, value, size);
    image->used = (uint16_t)(image->used + bytes);
    return true;
}

bool mid_append_u8(mid_image_buffer* image, uint8_t id, uint8_t value) { return mid_append_field(image, id, &value, 1); }

// The bytes are laid out low byte first by hand, so the stored form does not depend on the byte
// order of the machine.
bool mid_append_u16(mid_image_buffer* image, uint8_t id, uint16_t value) {
    const uint8_t bytes[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    return mid_append_field(image, id, bytes, sizeof(bytes));
}

bool mid_append_u32(mid_image_buffer* image, uint8_t id, uint32_t value) {
    const uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    return mid_append_field(image, id, bytes, sizeof(bytes));
}

// A longer text is cut at MID_RAW_TEXT_MAX, and the terminating NUL is not stored; the field's
// size byte gives the length.
bool mid_append_text(mid_image_buffer* image, uint8_t id, const char* text) {
    const size_t length = strlen(text);
    return mid_append_field(image, id, text, (uint8_t)(length > MID_RAW_TEXT_MAX ? MID_RAW_TEXT_MAX : length));
}

// Takes the pointer mid_append_group returned. The stored length counts the fields and the CRC but
// not the header. With a four-byte header, a two-byte field header and a two-byte CRC, a group
// holding a single one-byte field has fields = 3, length = 5 and takes 9 bytes.
void mid_end_group(mid_image_buffer* image, uint8_t* group) {
    const uint32_t start = (uint32_t)(group - image->bytes);
    const uint16_t fields = (uint16_t)(image->used - start - MID_GROUP_HEADER);
    const uint16_t length = (uint16_t)(fields + MID_GROUP_CRC);
    group[2] = (uint8_t)length;
    group[3] = (uint8_t)(length >> 8);
    // The CRC covers the fields alone, so the id and length in the header are not protected by it.
    const uint16_t crc = crc16_ccitt(group + MID_GROUP_HEADER, fields);
    image->bytes[image->used] = (uint8_t)crc;
    image->bytes[image->used + 1] = (uint8_t)(crc >> 8);
    image->used = (uint16_t)(image->used + MID_GROUP_CRC);
}

// Call once, after the last group is closed. The used count includes the terminator.
void mid_end_image(mid_image_buffer* image) {
    image->bytes[image->used] = MID_TERMINATOR;
    image->used = (uint16_t)(image->used + 1);
}

// ---- Raw records ----

static uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Intact and of the version the readers know. Kept apart from record 0's offset: an image without an
// identity record still has its other records.
static bool header_intact(const uint8_t* raw) {
    // The CRC runs over the header together with its own CRC byte, so an intact header comes to 0.
    return raw[0] == MID_RAW_VERSION && crc8(raw, MID_RAW_HEADER_BYTES) == 0;
}

// MID_RAW_NO_RECORD stands both for a damaged header and for an intact one that lists no record 0;
// the result alone does not tell them apart.
uint32_t mid_raw_header_check(const uint8_t* raw) { return header_intact(raw) ? le16(raw + 1) : MID_RAW_NO_RECORD; }

// The offset table follows the version byte with two bytes per record, so record 3 is read from
// byte 7. The caller keeps the index below MID_RAW_RECORDS.
static uint32_t record_offset(const uint8_t* raw, uint32_t index) { return le16(raw + 1 + 2 * index); }

// A type byte past the image reads as erased.
static uint8_t record_type(const uint8_t* raw, uint32_t offset) { return offset < MID_IMAGE_BYTES ? raw[offset] : MID_ERASED; }

// A record's data (its body without the CRC byte), or null when it is not intact. A record that runs past
// the image is refused as such: read as 0xFF there, bodies of 1, 128 or 255 bytes would pass the CRC-8.
static const uint8_t* record_data(const uint8_t* raw, uint32_t offset, uint8_t* type, uint32_t* length) {
    if (offset + 2 > MID_IMAGE_BYTES) return nullptr;
    const uint32_t body = raw[offset + 1];
    // An empty body has no CRC byte either, and body - 1 below would wrap around.
    if (offset + 2 + body > MID_IMAGE_BYTES || body == 0) return nullptr;
    if (crc8(raw + offset + 2, body) != 0) return nullptr;
    *type = raw[offset];
    *length = body - 1;
    // The pointer leads into the raw image itself, so it is good only until that image is
    // overwritten. The type and length are set only on this path.
    return raw + offset + 2;
}

// A {length, bytes} text at *at inside data[0..length); moves *at past it.
static bool record_text(const uint8_t* data, uint32_t length, uint32_t* at, char* out) {
    if (*at >= length) return false;
    const uint32_t n = data[*at];
    // A body is at most 255 bytes, its data 254 and a text in it 253, so out must have room for
    // 254 bytes with the NUL. On failure the position stays where it was.
    if (*at + 1 + n > length) return false;
    memcpy(out, data + *at + 1, n);
    out[n] = 0;
    *at += 1 + n;
    return true;
}

#define IDENTITY_SERIAL_BYTES 6u
#define IDENTITY_TEXTS_AT 20u

// -KNRV_ESRCH means there is no identity to read (bad header, or record 0 is of another type);
// -KNRV_EPERM means the record is there but damaged or too short. The output may be partly filled
// on failure.
int mid_raw_read_identity(const uint8_t* raw, mid_raw_identity* out) {
    if (!header_intact(raw)) return -KNRV_ESRCH;
    const uint32_t offset = record_offset(raw, 0);
    if (record_type(raw, offset) != MID_RAW_TYPE_IDENTITY) return -KNRV_ESRCH;
    uint8_t type = 0;
    uint32_t length = 0;
    const uint8_t* data = record_data(raw, offset, &type, &length);
    if (!data || type != MID_RAW_TYPE_IDENTITY || length < IDENTITY_TEXTS_AT) return -KNRV_EPERM;
    out->serial = 0;
    // The serial is stored high byte first, unlike the other numbers here: 00 00 00 01 E2 40 gives
    // 0x1E240, which is 123456.
    for (uint32_t i = 0; i < IDENTITY_SERIAL_BYTES; ++i) out->serial = out->serial << 8 | data[i];
    char unused[MID_RAW_TEXT_MAX + 1];
    uint32_t at = IDENTITY_TEXTS_AT;
    // The texts follow one another, so the first must be read just to reach the second. The fourth
    // is not kept either, but a record without it is refused.
    if (!record_text(data, length, &at, unused) || !record_text(data, length, &at, out->text_b) ||
        !record_text(data, length, &at, out->part_number) || !record_text(data, length, &at, unused)) {
        return -KNRV_EPERM;
    }
    return 0;
}

int mid_raw_read_product(const uint8_t* raw, mid_raw_product* out) {
    if (!header_intact(raw)) return -KNRV_EPERM;
    // The product record may sit at any index, unlike the identity, which is looked for at record
    // 0 only.
    for (uint32_t i = 0; i < MID_RAW_RECORDS; ++i) {
        const uint32_t offset = record_offset(raw, i);
        if (offset == MID_RAW_NO_RECORD || record_type(raw, offset) != MID_RAW_TYPE_PRODUCT) continue;
        uint8_t type = 0;
        uint32_t length = 0;
        const uint8_t* data = record_data(raw, offset, &type, &length);
        uint32_t at = 0;
        // The first record of the type is the one: a damaged one is not replaced by a later one.
        if (!data || !record_text(data, length, &at, out->name) || !record_text(data, length, &at, out->second)) {
            return -KNRV_EPERM;
        }
        return 0;
    }
    return -KNRV_EPERM;
}

// Callers scan every index and pass over any nonzero result, so a slot with no record, another
// type or a bad CRC simply counts as no pair. The key may already be overwritten when the value
// fails.
int mid_raw_read_key_value(const uint8_t* raw, uint32_t index, mid_raw_key_value* out) {
    if (index >= MID_RAW_RECORDS) return -KNRV_ENOENT;
    if (!header_intact(raw)) return -KNRV_ESRCH;
    const uint32_t offset = record_offset(raw, index);
    if (offset == MID_RAW_NO_RECORD) return -KNRV_EPERM;
    uint8_t type = 0;
    uint32_t length = 0;
    const uint8_t* data = record_data(raw, offset, &type, &length);
    uint32_t at = 0;
    if (!data || type != MID_RAW_TYPE_KEY_VALUE || !record_text(data, length, &at, out->key) ||
        !record_text(data, length, &at, out->value)) {
        return -KNRV_EPERM;
    }
    return 0;
}

// Data bytes each configuration type carries (the body without its CRC byte).
static uint32_t config_layout_bytes(uint8_t type) {
    // Each size is the end of the last field mid_raw_read_config takes: for type 9 the words end
    // at 8 + 8 = 16, for type 10 the sector size at 20 + 4 = 24, for type 11 the bandwidth at 32 +
    // 4 = 36, and for the full layout the thresholds at 43 + 8 = 51.
    switch (type) {
    case 8: return 8;
    case 9: return 16;
    case 10: return 24;
    case 11: return 36;
    default: return 51;
    }
}

int mid_raw_read_config(const uint8_t* raw, mid_raw_config* out) {
    if (!header_intact(raw)) return -KNRV_EPERM;
    for (uint32_t i = 0; i < MID_RAW_RECORDS; ++i) {
        const uint32_t offset = record_offset(raw, i);
        if (offset == MID_RAW_NO_RECORD) continue;
        uint8_t type = record_type(raw, offset);
        if (type < MID_RAW_TYPE_CONFIG_FIRST || type > MID_RAW_TYPE_CONFIG_LAST) continue;
        // Type 10 is shared by two layouts, told apart by the length byte. The bound is checked
        // here because record_data has not yet looked at the record.
        if (type == 10 && offset + 1 < MID_IMAGE_BYTES && raw[offset + 1] == MID_RAW_CONFIG_FULL_LENGTH) {
            type = MID_RAW_TYPE_CONFIG_FULL;
        }
        uint32_t length = 0;
        // The stored type goes into its own variable; written to type, it would undo the switch to
        // the full layout above.
        uint8_t stored = 0;
        const uint8_t* data = record_data(raw, offset, &stored, &length);
        // The first configuration record decides: when it is damaged or short, the scan ends
        // instead of trying later ones.
        if (!data || length < config_layout_bytes(type)) return -KNRV_EPERM;

        // Fields that a shorter layout lacks stay all ones, which the converter tests for and
        // leaves out. This must come before the first field is set.
        memset(out, 0xFF, sizeof(*out));
        out->type = type;
        out->flags = (uint64_t)le32(data) | (uint64_t)le32(data + 4) << 32;
        if (type >= 9) {
            for (uint32_t w = 0; w < 4; ++w) out->word[w] = le16(data + 8 + 2 * w);
        }
        if (type >= 10) {
            out->capacity_mb = le32(data + 16);
            out->sector_size = le32(data + 20);
        }
        if (type >= 11) {
            // The full layout has one more byte ahead of the endurance, so endurance and bandwidth
            // are read at 25 and 33 instead of 24 and 32.
            const uint32_t at = type == MID_RAW_TYPE_CONFIG_FULL ? 25 : 24;
            out->endurance_tb = le32(data + at);
            out->bandwidth = le32(data + at + 8);
        }
        if (type == MID_RAW_TYPE_CONFIG_FULL) {
            out->lifespan_days = le16(data + 37);
            out->nand_setting = le32(data + 39);
            for (uint32_t t = 0; t < 4; ++t) out->threshold[t] = le16(data + 43 + 2 * t);
        }
        return 0;
    }
    return -KNRV_EPERM;
}

// ---- Product codes ----

struct product_type {
    uint32_t code;
    uint32_t board_type;
};

static const product_type product_types[] = {
    {410001, 1}, {410002, 2}, {410003, 3}, {410004, 4}, {410006, 6}, {410007, 7}, {410009, 9},
};
static const uint32_t powercut_products[] = {410003, 410007};

// An unlisted code gives 0, and board_group stores that 0 as the board type.
uint32_t mid_product_board_type(uint32_t code) {
    for (const product_type& p : product_types) {
        if (p.code == code) return p.board_type;
    }
    return 0;
}

bool mid_product_powercut(uint32_t code) {
    for (uint32_t p : powercut_products) {
        if (p == code) return true;
    }
    return false;
}

#define PRODUCT_CODE_DIGITS 6u
#define REVISION_AT 9u

// Reads up to count digits from position at, with count no more than PRODUCT_CODE_DIGITS and at no
// further than the text's end. For "410003-0001", position 0 with 6 digits gives 410003 and
// position 9 with 2 digits gives 1.
static uint32_t digits_value(const char* text, uint32_t at, uint32_t count) {
    char part[PRODUCT_CODE_DIGITS + 1] = {};
    for (uint32_t i = 0; i < count && text[at + i]; ++i) part[i] = text[at + i];
    return knrv_strtoul(part, nullptr, 10);
}

// ---- Conversion ----

// What the converter read of the raw image.
struct convert_state {
    // Points into the caller's image, which therefore has to stay unchanged until all groups are
    // built.
    const uint8_t* raw;
    // Each flag vouches for the structure after it; a reader that failed may have left that
    // structure half filled.
    bool identity_valid;
    mid_raw_identity identity;
    bool product_valid;
    mid_raw_product product;
    bool config_valid;
    mid_raw_config config;
    // Scratch space shared by the group builders; it holds whatever the last key-value read left.
    mid_raw_key_value key_value;
    uint32_t product_code;
    mid_image_buffer out;
};

// Without a valid configuration every flag reads as clear.
static bool config_flag(const convert_state* s, uint64_t bit) { return s->config_valid && (s->config.flags & bit); }

// The serial comes from six bytes, so it has at most 15 digits and fits the callers' 24-byte
// buffers.
static void serial_text(const convert_state* s, char* text, size_t size) {
    knrv_snprintf(text, size, "%llu", (unsigned long long)s->identity.serial);
}

static void board_group(convert_state* s) {
    uint8_t* group = mid_append_group(&s->out, MID_GROUP_BOARD);
    if (!group) return;
    uint8_t powercut = 0;
    if (s->identity_valid) {
        char serial[24];
        serial_text(s, serial, sizeof(serial));
        mid_append_text(&s->out, 1, serial);
        mid_append_text(&s->out, 2, s->identity.text_b);
        mid_append_u16(&s->out, 3, (uint16_t)mid_product_board_type(s->product_code));
        mid_append_text(&s->out, 5, s->identity.part_number);
        // This is only the starting value; the configuration flags below override it. Product
        // 410007 starts at 2, becomes 1 with MID_RAW_FLAG_POWERCUT_1 set, and stays 2 with neither
        // flag.
        powercut = mid_product_powercut(s->product_code) ? 2 : 0;
    }
    if (s->config_valid) {
        if (s->config.bandwidth != MID_RAW_NONE32) mid_append_u32(&s->out, 6, s->config.bandwidth);
        if (s->config.flags & MID_RAW_FLAG_POWERCUT_1) {
            powercut = 1;
        } else if (s->config.flags & MID_RAW_FLAG_POWERCUT_2) {
            powercut = 2;
        }
        mid_append_u8(&s->out, 9, (uint8_t)(s->config.flags & MID_RAW_FLAG_NO_PRODUCT));
    }
    // Written even when neither identity nor configuration could be read, as 0 in that case.
    mid_append_u8(&s->out, 7, powercut);
    mid_end_group(&s->out, group);
}

static void product_group(convert_state* s) {
    uint8_t* group = mid_append_group(&s->out, MID_GROUP_PRODUCT);
    if (!group) return;
    if (s->product_valid) {
        mid_append_text(&s->out, 1, s->product.name);
        // The second text has two possible meanings to the group: one starting with "FS" goes to
        // field 3, anything else to field 6.
        const bool fs = s->product.second[0] == 'F' && s->product.second[1] == 'S';
        mid_append_text(&s->out, fs ? 3 : 6, s->product.second);
    }
    // The scan does not stop at a match, so each record with this key adds a field of its own.
    for (uint32_t i = 0; i < MID_RAW_RECORDS; ++i) {
        if (mid_raw_read_key_value(s->raw, i, &s->key_value) == 0 && strcmp(s->key_value.key, "alt_part_number") == 0) {
            mid_append_text(&s->out, 9, s->key_value.value);
        }
    }
    if (s->identity_valid && !config_flag(s, MID_RAW_FLAG_NO_PRODUCT)) {
        char serial[24];
        serial_text(s, serial, sizeof(serial));
        mid_append_text(&s->out, 10, serial);
    }
    mid_end_group(&s->out, group);
}

// The group is written even when no "epo" record says exactly "1"; it then has no fields.
static void power_group(convert_state* s) {
    uint8_t* group = mid_append_group(&s->out, MID_GROUP_POWER);
    if (!group) return;
    for (uint32_t i = 0; i < MID_RAW_RECORDS; ++i) {
        if (mid_raw_read_key_value(s->raw, i, &s->key_value) == 0 && strcmp(s->key_value.key, "epo") == 0 &&
            strcmp(s->key_value.value, "1") == 0) {
            mid_append_u8(&s->out, 1, 1);
        }
    }
    mid_end_group(&s->out, group);
}

// The value's leading decimal digits as a number; false when it has none.
static bool leading_number(const char* text, uint32_t* value) {
    const char* end = text;
    *value = knrv_strtoul(text, &end, 10);
    // The digit test turns away text where a number parser might accept leading blanks or a sign.
    // "12ab" still counts, as 12.
    return end != text && text[0] >= '0' && text[0] <= '9';
}

#define CAPACITY_OVERSTATED 353000u
#define CAPACITY_CORRECTED 352000u
#define LEB_RANGE_NUM_MIN 30u

static void controller_group(convert_state* s) {
    uint8_t* group = mid_append_group(&s->out, MID_GROUP_CONTROLLER);
    if (!group) return;
    mid_append_u32(&s->out, 18, 1000);
    mid_append_u32(&s->out, 16, 300);
    mid_append_u32(&s->out, 17, 100);
    if (s->config_valid) {
        const mid_raw_config* c = &s->config;
        if (c->capacity_mb != MID_RAW_NONE32) {
            // A stored 353000 is written as 352000; any other capacity passes through unchanged.
            mid_append_u32(&s->out, 1, c->capacity_mb == CAPACITY_OVERSTATED ? CAPACITY_CORRECTED : c->capacity_mb);
        }
        if (c->sector_size != MID_RAW_NONE32) mid_append_u32(&s->out, 2, c->sector_size);
        if (c->endurance_tb != MID_RAW_NONE32) mid_append_u32(&s->out, 3, c->endurance_tb);
        for (uint8_t bit = 0; bit < 4; ++bit) {
            // Four neighbouring flag bits, from MID_RAW_FLAG_LIFETIME_SHIFT up, become fields 6 to
            // 9, and a clear bit is written as 0.
            mid_append_u8(&s->out, (uint8_t)(6 + bit), (uint8_t)((c->flags >> (MID_RAW_FLAG_LIFETIME_SHIFT + bit)) & 1));
        }
        if (c->lifespan_days != MID_RAW_NONE16) mid_append_u32(&s->out, 10, c->lifespan_days);
        mid_append_u16(&s->out, 13, (c->flags & MID_RAW_FLAG_THERMAL_100) ? 100 : 85);
        const char* part = s->identity.part_number;
        // The length test must come before digits_value, which would otherwise start reading
        // beyond the end of a short part number.
        const bool revision_one = s->identity_valid && strlen(part) > REVISION_AT && digits_value(part, REVISION_AT, 2) == 1;
        // The flag is enough by itself. Without it, the product code decides, except that a part
        // number with revision 1 does not get the field.
        if ((c->flags & MID_RAW_FLAG_SENSOR_90) ||
            (s->identity_valid && s->product_code == MID_PRODUCT_SENSOR_90 && !revision_one)) {
            mid_append_u8(&s->out, 14, MID_SENSOR_ALTERNATE);
        }
    }
    for (uint32_t i = 0; i < MID_RAW_RECORDS; ++i) {
        if (mid_raw_read_key_value(s->raw, i, &s->key_value) != 0) continue;
        const char* key = s->key_value.key;
        const char* value = s->key_value.value;
        uint32_t number = 0;
        const bool digits = leading_number(value, &number);
        if (strcmp(key, "dual_plane") == 0) {
            // Any value other than exactly "1" is stored as 0; without the key the field is
            // absent.
            mid_append_u8(&s->out, 4, strcmp(value, "1") == 0 ? 1 : 0);
        } else if (strcmp(key, "leb_range_base") == 0) {
            if (digits && number > 0) mid_append_u16(&s->out, 11, (uint16_t)number);
        } else if (strcmp(key, "leb_range_num") == 0) {
            // The minimum itself is left out: 30 writes nothing, 31 is written.
            if (digits && number > LEB_RANGE_NUM_MIN) mid_append_u16(&s->out, 12, (uint16_t)number);
        } else if (strcmp(key, "emulate_slc") == 0) {
            if (digits) mid_append_u8(&s->out, 5, (uint8_t)number);
        }
    }
    mid_end_group(&s->out, group);
}

static void nand_group(convert_state* s) {
    uint8_t* group = mid_append_group(&s->out, MID_GROUP_NAND);
    if (!group) return;
    mid_append_u32(&s->out, 12, 1);
    // Type 8 carries no words, so word[3] would be nothing but the all-ones fill.
    if (s->config_valid && s->config.type >= 9) {
        mid_append_u32(&s->out, 14, s->config.word[3]);
        if (s->config.type == MID_RAW_TYPE_CONFIG_FULL) {
            if (s->config.nand_setting != MID_RAW_NONE32) mid_append_u32(&s->out, 2, s->config.nand_setting);
            for (uint8_t t = 0; t < 4; ++t) {
                // Thresholds 0 to 3 go to fields 3 to 6, each left out on its own when absent.
                if (s->config.threshold[t] != MID_RAW_NONE16) mid_append_u32(&s->out, (uint8_t)(3 + t), s->config.threshold[t]);
            }
        }
    }
    mid_end_group(&s->out, group);
}

#define MID_EEPROM_CONTROLLER 0xA0u
#define MID_EEPROM_ADAPTER 0xA8u
#define MID_EEPROM_ADAPTER2 0xB0u

// Replaces the raw image with its converted form in place. On any error the image is left
// untouched. A record that cannot be read is no error: its fields are just missing from the
// result.
int mid_convert(mid_image_buffer* image, const mid_address* address) {
    if (address->source != MID_SOURCE_TWOWIRE) return -KNRV_EINVAL;
    uint32_t eeprom = 0;
    // The EEPROM address is taken from the first four bytes of the address structure, so this
    // depends on that structure's layout.
    memcpy(&eeprom, address, sizeof(eeprom));
    const bool adapter = eeprom == MID_EEPROM_ADAPTER || eeprom == MID_EEPROM_ADAPTER2;
    if (!adapter && eeprom != MID_EEPROM_CONTROLLER) return -KNRV_EFAULT;
    convert_state* s = (convert_state*)knrv_malloc(sizeof(convert_state), KNRV_TAG_SMALL);
    if (!s) return -KNRV_ENOMEM;
    // Zeroing leaves the product code 0 when the identity is unreadable, and 0 matches no listed
    // product.
    memset(s, 0, sizeof(*s));
    s->raw = image->bytes;
    s->identity_valid = mid_raw_read_identity(s->raw, &s->identity) == 0;
    s->product_valid = mid_raw_read_product(s->raw, &s->product) == 0;
    s->config_valid = mid_raw_read_config(s->raw, &s->config) == 0;
    if (s->identity_valid) s->product_code = digits_value(s->identity.part_number, 0, PRODUCT_CODE_DIGITS);
    mid_image_clear(&s->out);
    if (adapter) {
        board_group(s);
        product_group(s);
        power_group(s);
    } else {
        board_group(s);
        controller_group(s);
        nand_group(s);
        // Without a valid configuration the flag reads as clear, so the product group is written.
        if (!config_flag(s, MID_RAW_FLAG_NO_PRODUCT)) product_group(s);
    }
    mid_end_image(&s->out);
    // Only now may the raw bytes be overwritten, since the builders read key-value records from
    // them up to the last group. The copy carries the new used count along.
    memcpy(image, &s->out, sizeof(*image));
    knrv_free(s);
    return 0;
}
