// The board part of a scenario's card entry. Readings are a number or a list of [milliseconds, value]
// points; manufacturing data is "default", "blank", a list of groups built into the image, or a file
// loaded as it is (damaged images included, so that they reach the driver).
#include "scenario_board.h"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "scenario_json.h"

namespace nrvmachine {

namespace {

using namespace scenario_json;   // json, fail, to_number, Obj, array_at

// At most what a 256-byte sensor read carries whole.
constexpr size_t kMaxSensorRecords = 51;
constexpr size_t kMaxNodeAddress = 7;   // the driver's own address, one byte longer, fits in 8
// The group id and the field id that mid_has_clock_override looks for in a built image.
constexpr uint8_t kGroupController = 3, kFieldClockPeriod = 20;

// Negative JSON numbers are taken here because to_number refuses them; the rest, text included,
// goes to to_number with a lower bound of 0. Text such as "-5" is therefore refused as not a
// number. Callers must pass a min at or below 0 and a max at or above 0: a positive min would not
// be enforced, and max is cast to unsigned.
int64_t to_signed(const json& v, const std::string& path, int64_t min, int64_t max) {
    if (v.is_number_integer() && v.get<int64_t>() < 0) {
        const int64_t n = v.get<int64_t>();
        if (n < min) fail(path, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return n;
    }
    return static_cast<int64_t>(to_number(v, path, 0, static_cast<uint64_t>(max)));
}

// A value that is not an array must be one number and becomes a ramp of that single value. An
// array is read point by point, with min and max applied to each value but not to its time.
nrvcard::Ramp parse_ramp(const json& v, const std::string& path, int64_t min, int64_t max) {
    if (!v.is_array()) return nrvcard::Ramp(to_signed(v, path, min, max));
    nrvcard::Ramp r;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string p = path + "/" + std::to_string(i);
        const json& point = v[i];
        if (!point.is_array() || point.size() != 2) fail(p, "must be [milliseconds, value]");
        // The bound of 2^40 milliseconds is about 34 years.
        const uint64_t ms = to_number(point[0], p + "/0", 0, 1ull << 40);
        // Times may repeat but not go back: [[0, 10], [100, 10], [100, 50]] is accepted, while a
        // 99 after a 100 is refused.
        if (!r.points.empty() && ms < r.points.back().first) fail(p + "/0", "must not come before the point ahead of it");
        r.points.emplace_back(ms, to_signed(point[1], p + "/1", min, max));
    }
    if (r.points.empty()) fail(path, "must hold at least one point");
    return r;
}

// An absent key leaves *out as it was, so the value already in the config stays in force.
void ramp_key(Obj& o, const std::string& key, nrvcard::Ramp* out, int64_t min, int64_t max) {
    if (const json* v = o.get(key)) *out = parse_ramp(*v, o.at(key), min, max);
}

// Records keep the order of the list, and ids are not compared with each other, so a repeated id
// stays as two records.
std::vector<nrvcard::SensorRecord> parse_records(const json& v, const std::string& path) {
    array_at(v, path);
    if (v.size() > kMaxSensorRecords) {
        fail(path, "holds more than " + std::to_string(kMaxSensorRecords) + " records, more than a 256-byte read carries");
    }
    std::vector<nrvcard::SensorRecord> out;
    for (size_t i = 0; i < v.size(); ++i) {
        Obj r(v[i], path + "/" + std::to_string(i));
        nrvcard::SensorRecord rec;
        if (!r.num("id", &rec.id, 0, 255)) fail(r.at("id"), "is required");
        // Without "value" the record keeps the reading that SensorRecord starts with; only "id" is
        // required.
        if (const json* value = r.get("value")) rec.value = parse_ramp(*value, r.at("value"), INT32_MIN, INT32_MAX);
        r.finish();
        out.push_back(rec);
    }
    return out;
}

// Text that is not one of the names falls through to to_number, so "3" and "0x03" work as ids, and
// a misspelt name is refused there as not a number.
uint8_t group_id(const json& v, const std::string& path) {
    static const std::map<std::string, uint8_t> names = {
        {"product", nrvcard::kMidGroupProduct}, {"board", nrvcard::kMidGroupBoard},
        {"controller", nrvcard::kMidGroupController}, {"power", nrvcard::kMidGroupPower},
        {"nand", nrvcard::kMidGroupNand}};
    if (v.is_string()) {
        auto it = names.find(v.get<std::string>());
        if (it != names.end()) return it->second;
    }
    return static_cast<uint8_t>(to_number(v, path, 0, 255));
}

// A field: its id and one value, as text, a number of 1, 2 or 4 bytes, or raw bytes.
nrvcard::MidField parse_field(const json& v, const std::string& path) {
    Obj o(v, path);
    nrvcard::MidField f;
    if (!o.num("id", &f.id, 0, 255)) fail(o.at("id"), "is required");
    // Counts the value keys that are present, not the bytes they give, so an empty "text" still
    // counts as the field's one value.
    unsigned kinds = 0;
    std::string text;
    if (o.text("text", &text)) {
        f.value.assign(text.begin(), text.end());
        ++kinds;
    }
    const struct {
        const char* key;
        unsigned bytes;
    } numbers[] = {{"u8", 1}, {"u16", 2}, {"u32", 4}};
    for (const auto& n : numbers) {
        const json* num = o.get(n.key);
        if (!num) continue;
        const uint64_t value = to_number(*num, o.at(n.key), 0, n.bytes == 4 ? UINT32_MAX : (1ull << (8 * n.bytes)) - 1);
        // Numbers go in low byte first: a "u16" of 0x1234 is stored as 0x34, 0x12.
        for (unsigned i = 0; i < n.bytes; ++i) f.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
        ++kinds;
    }
    if (const json* bytes = o.get("bytes")) {
        array_at(*bytes, o.at("bytes"));
        for (size_t i = 0; i < bytes->size(); ++i) {
            f.value.push_back(static_cast<uint8_t>(to_number((*bytes)[i], o.at("bytes") + "/" + std::to_string(i), 0, 255)));
        }
        ++kinds;
    }
    // The value keys above all append to the same f.value, so two of them would run together; this
    // check refuses that as well as a field with no value.
    if (kinds != 1) fail(path, "must give one value: \"text\", \"u8\", \"u16\", \"u32\" or \"bytes\"");
    // A field's length takes a single byte in the image, as the walk in mid_has_clock_override
    // shows, so 255 is the most it can state.
    if (f.value.size() > 255) fail(path, "holds more than 255 bytes");
    o.finish();
    return f;
}

std::vector<uint8_t> load_image_file(const json& v, const std::string& path) {
    if (!v.is_string()) fail(path, "must be a path");
    const std::string file = v.get<std::string>();
    // The empty test must come first, since it guards the look at the first character.
    if (file.empty() || file[0] != '/') fail(path, "must be an absolute path, not \"" + file + "\"");
    std::string bytes, why;
    if (!read_regular_file(file, nrvcard::kMidImageBytes, &bytes, &why)) {
        fail(path, "\"" + file + "\" " + why + " (an EEPROM's image holds " + std::to_string(nrvcard::kMidImageBytes) +
                       " bytes)");
    }
    std::vector<uint8_t> image(bytes.begin(), bytes.end());
    // A shorter file is filled up here, so the image returned is exactly kMidImageBytes long.
    image.resize(nrvcard::kMidImageBytes, 0xFF);   // an EEPROM's unwritten bytes
    return image;
}

// "default", "blank", {"groups": [...]} or {"file": "/path"}.
std::vector<uint8_t> parse_mid(const json& v, const std::string& path) {
    // The text forms end here: they return an image or fail, and fail does not return, so Obj
    // below is not handed a string.
    if (v.is_string()) {
        if (v.get<std::string>() == "default") return nrvcard::default_mid_image();
        if (v.get<std::string>() == "blank") return std::vector<uint8_t>(nrvcard::kMidImageBytes, 0xFF);
        fail(path, "must be \"default\", \"blank\", {\"groups\": [...]} or {\"file\": \"...\"}");
    }
    Obj o(v, path);
    std::vector<uint8_t> image;
    // When both keys are given, "file" is read and "groups" is not asked for, so finish() then
    // refuses "groups" as an unknown key.
    if (const json* file = o.get("file")) {
        image = load_image_file(*file, o.at("file"));
    } else if (const json* groups = o.get("groups")) {
        const std::string gp = o.at("groups");
        array_at(*groups, gp);
        std::vector<nrvcard::MidGroup> built;
        for (size_t i = 0; i < groups->size(); ++i) {
            Obj g((*groups)[i], gp + "/" + std::to_string(i));
            nrvcard::MidGroup group;
            group.id = group_id(g.need("id"), g.at("id"));
            // A group without "fields" is allowed and is built with the field list MidGroup starts
            // with.
            if (const json* fields = g.get("fields")) {
                array_at(*fields, g.at("fields"));
                for (size_t k = 0; k < fields->size(); ++k) {
                    group.fields.push_back(parse_field((*fields)[k], g.at("fields") + "/" + std::to_string(k)));
                }
            }
            g.finish();
            built.push_back(group);
        }
        try {
            // Groups that do not fit raise a length_error; it is turned into a refusal that
            // carries the JSON pointer of "groups", like the other errors here.
            image = nrvcard::build_mid_image(built);
        } catch (const std::length_error& e) {
            fail(gp, e.what());
        }
    } else {
        fail(path, "must give \"groups\" or \"file\"");
    }
    o.finish();
    return image;
}

// Keys that are absent leave what SmpNode starts with, except for the address, which is required,
// and the images, rails and temperatures, which are emptied first.
nrvcard::SmpNode parse_node(const json& v, const std::string& path) {
    Obj o(v, path);
    nrvcard::SmpNode n;
    const json& address = o.need("address");
    array_at(address, o.at("address"));
    if (address.empty() || address.size() > kMaxNodeAddress) {
        fail(o.at("address"), "must hold 1 to " + std::to_string(kMaxNodeAddress) + " bytes");
    }
    n.address.clear();
    for (size_t i = 0; i < address.size(); ++i) {
        n.address.push_back(static_cast<uint8_t>(to_number(address[i], o.at("address") + "/" + std::to_string(i), 0, 255)));
    }
    o.num("kind", &n.kind, 0, 4);
    o.num("flags", &n.flags);
    // Must be read before "mids", whose length is checked against it. If the key is absent,
    // SmpNode's own slot count is the limit.
    o.num("mid_slots", &n.mid_slots, 0, 4);
    o.num("present", &n.present, 0, 7);
    o.num("app_version", &n.app_version);
    o.num("boot_version", &n.boot_version);
    n.mids.clear();
    if (const json* mids = o.get("mids")) {
        array_at(*mids, o.at("mids"));
        if (mids->size() > n.mid_slots) fail(o.at("mids"), "holds more images than the node's MID slots");
        for (size_t i = 0; i < mids->size(); ++i) {
            const std::string p = o.at("mids") + "/" + std::to_string(i);
            // A null holds its slot with an empty image: [null, "default"] leaves slot 0 empty and
            // puts the default image in slot 1.
            n.mids.push_back((*mids)[i].is_null() ? std::vector<uint8_t>{} : parse_mid((*mids)[i], p));
        }
    }
    // Rails and temperatures are reported only if the scenario lists them, whereas fans keep
    // SmpNode's initial list unless "fans" replaces it.
    n.rails.clear();
    n.temperatures.clear();
    if (const json* r = o.get("rails")) n.rails = parse_records(*r, o.at("rails"));
    if (const json* t = o.get("temperatures")) n.temperatures = parse_records(*t, o.at("temperatures"));
    if (const json* f = o.get("fans")) n.fans = parse_records(*f, o.at("fans"));
    o.finish();
    return n;
}

// Nodes form one chain from the root down. Since each address is one byte longer than the one
// before and kMaxNodeAddress is 7, a list can hold at most 7 nodes.
void parse_smp(const json& v, const std::string& path, nrvcard::BoardConfig* b) {
    Obj o(v, path);
    if (const json* nodes = o.get("nodes")) {
        const std::string np = o.at("nodes");
        array_at(*nodes, np);
        if (nodes->empty()) fail(np, "must list at least one node");
        // A given list replaces the nodes already in the config rather than adding to them.
        b->smp_nodes.clear();
        for (size_t i = 0; i < nodes->size(); ++i) {
            nrvcard::SmpNode n = parse_node((*nodes)[i], np + "/" + std::to_string(i));
            // Each node is the parent of the next: its address with one byte more.
            if (!b->smp_nodes.empty()) {
                // This reference points into smp_nodes and may dangle once push_back runs, so it
                // must stay inside this block.
                const std::vector<uint8_t>& parent = b->smp_nodes.back().address;
                // For example {0}, {0, 2}, {0, 2, 1} is a valid chain, and {0}, {1, 2} is not. The
                // sizes are compared first so that std::equal does not run past the end of the
                // shorter address.
                if (n.address.size() != parent.size() + 1 || !std::equal(parent.begin(), parent.end(), n.address.begin())) {
                    fail(np + "/" + std::to_string(i) + "/address", "must be the address of the node before with one byte more");
                }
            } else if (n.address.size() != 1) {
                fail(np + "/0/address", "must be the root's: one byte");
            }
            b->smp_nodes.push_back(n);
        }
    }
    o.num("driver_port", &b->driver_port, 0, 255);
    if (const json* boot = o.get("boot_loader")) {
        // A boolean only switches the boot loader on or off; an object switches it on and may also
        // set its word.
        if (boot->is_boolean()) {
            b->smp_boot_loader = boot->get<bool>();
        } else {
            Obj bl(*boot, o.at("boot_loader"));
            b->smp_boot_loader = true;
            bl.num("word", &b->smp_boot_loader_word);
            bl.finish();
        }
    }
    o.num("status", &b->smp_status, 0, 255);
    o.finish();
}

// Naming the device is enough to make it present, even with an empty object; lists that are not
// given stay as they were in the config.
void parse_sensor_device(const json& v, const std::string& path, bool* present,
                         std::vector<nrvcard::SensorRecord>* temperatures, std::vector<nrvcard::SensorRecord>* rails) {
    Obj o(v, path);
    *present = true;
    if (const json* t = o.get("temperatures")) *temperatures = parse_records(*t, o.at("temperatures"));
    if (const json* r = o.get("rails")) *rails = parse_records(*r, o.at("rails"));
    o.finish();
}

}  // namespace

// Sections that are absent leave their part of the board unchanged. Values are written as they are
// read, so when a later key is refused, the config already holds the earlier ones.
void parse_card_board(const Json& j, const std::string& path, nrvcard::CardConfig* config) {
    nrvcard::BoardConfig& b = config->board;
    Obj o(j, path);
    if (const json* e = o.get("eeproms")) {
        const std::string ep = o.at("eeproms");
        array_at(*e, ep);
        // A given list replaces the EEPROMs in the config, and an empty list leaves the board with
        // none.
        b.eeproms.clear();
        for (size_t i = 0; i < e->size(); ++i) {
            Obj ee((*e)[i], ep + "/" + std::to_string(i));
            nrvcard::EepromConfig eeprom;
            if (!ee.num("address", &eeprom.address, 0, 0xF8)) fail(ee.at("address"), "is required");
            // The low three bits must be clear: 0xA0 passes, 0xA4 does not. The largest address
            // that fits the rule in one byte is 0xF8, the upper bound above.
            if (eeprom.address & 7) fail(ee.at("address"), "must be an EEPROM's base address (a multiple of 8)");
            for (const nrvcard::EepromConfig& other : b.eeproms) {
                if (other.address == eeprom.address) fail(ee.at("address"), "names an EEPROM twice");
            }
            // Set before "mid" is looked at, so an EEPROM given only by its address holds the
            // default image.
            eeprom.image = nrvcard::default_mid_image();
            if (const json* mid = ee.get("mid")) eeprom.image = parse_mid(*mid, ee.at("mid"));
            ee.finish();
            b.eeproms.push_back(eeprom);
        }
    }
    if (const json* pm = o.get("power_monitor")) {
        // True or false changes only whether the device is there and leaves its readings alone; an
        // object implies that it is there.
        if (pm->is_boolean()) {
            b.power_monitor = pm->get<bool>();
        } else {
            Obj p(*pm, o.at("power_monitor"));
            b.power_monitor = true;
            ramp_key(p, "current_ma", &b.current_ma, -40000, 40000);
            ramp_key(p, "bus_mv", &b.bus_mv, 0, 32767);
            p.finish();
        }
    }
    if (const json* ts = o.get("temperature_sensor")) {
        if (ts->is_boolean()) {
            b.temperature_sensor = ts->get<bool>();
        } else {
            Obj t(*ts, o.at("temperature_sensor"));
            b.temperature_sensor = true;
            t.num("address", &b.temperature_sensor_address, 0, 0xFE);
            ramp_key(t, "temperature_dc", &b.board_temperature_dc, -1280, 1270);
            t.finish();
        }
    }
    o.flag("leds", &b.leds);
    if (const json* ep = o.get("external_power")) {
        Obj e(*ep, o.at("external_power"));
        // The device exists as soon as the key is given; "connected" is a separate state and keeps
        // its earlier value when absent.
        b.external_power_device = true;
        e.flag("connected", &b.external_power);
        e.finish();
    }
    std::string selector;
    if (o.text("selector", &selector)) {
        if (selector == "trivial" || selector == "stateful") {
            b.selector = true;
            b.selector_stateful = selector == "stateful";
        } else if (selector == "absent") {
            // Leaves selector_stateful as it was.
            b.selector = false;
        } else {
            fail(o.at("selector"), "must be \"trivial\", \"stateful\" or \"absent\"");
        }
    }
    o.num("twowire_stretch_us", &b.twowire_stretch_us, 0, 1000000);
    if (const json* m = o.get("mezz_sensors")) {
        parse_sensor_device(*m, o.at("mezz_sensors"), &b.mezz_sensors, &b.mezz_temperatures, &b.mezz_rails);
    }
    if (const json* a = o.get("adapter_sensors")) {
        parse_sensor_device(*a, o.at("adapter_sensors"), &b.adapter_sensors, &b.adapter_temperatures, &b.adapter_rails);
    }
    if (const json* s = o.get("smp")) parse_smp(*s, o.at("smp"), &b);
    if (const json* s = o.get("sensors")) {
        Obj sn(*s, o.at("sensors"));
        ramp_key(sn, "die_temperature_dc", &b.die_temperature_dc, -2730, 2000);
        ramp_key(sn, "core_mv", &b.core_mv, 0, 3000);
        ramp_key(sn, "aux_mv", &b.aux_mv, 0, 3000);
        ramp_key(sn, "holdup", &b.holdup, 0, 0xFFFF);
        sn.finish();
    }
    // Every key must have been asked for by now, since finish() refuses the rest; a new key has to
    // be read above this line.
    o.finish();
}

// Walks the groups from the start of the image: a byte of 2, the group id, a two-byte length with
// the low byte first, then the fields and a two-byte CRC, both counted in the length. The walk
// stops at the first group that does not check out, so an override behind a damaged group does not
// count.
bool mid_has_clock_override(const std::vector<uint8_t>& image) {
    size_t o = 0;
    while (o + 4 <= image.size() && image[o] == 2) {
        const size_t l = image[o + 2] | image[o + 3] << 8;
        // A length below 2 has no room for the CRC and would make l - 2 wrap around. The last test
        // keeps the whole group inside the image, which the reads below rely on.
        if (l < 2 || l >= 1020 - o || o + 4 + l > image.size()) break;
        const uint8_t* fields = &image[o + 4];
        const uint16_t crc = static_cast<uint16_t>(fields[l - 2] | fields[l - 1] << 8);
        // The CRC covers the fields but not the four header bytes or the CRC itself.
        if (nrvcard::mid_crc16(fields, l - 2) != crc) break;
        if (image[o + 1] == kGroupController) {
            // Each field is an id, a length and that many bytes, and must end before the CRC. With
            // l = 6 and fields 20, 2, 0x10, 0x00, the field ends exactly at l - 2 = 4 and gives
            // 16, so the answer is true.
            for (size_t f = 0; f + 2 <= l - 2 && f + 2 + fields[f + 1] <= l - 2; f += 2 + fields[f + 1]) {
                // An empty field is passed over, which also guarantees at least one byte for the
                // read below.
                if (fields[f] != kFieldClockPeriod || !fields[f + 1]) continue;
                // One byte is taken as it is; from longer fields only the first two bytes are
                // read, low byte first. A zero does not end the search, so a later field or group
                // can still give an override.
                const unsigned v = fields[f + 1] == 1 ? fields[f + 2] : fields[f + 2] | fields[f + 3] << 8;
                if (v) return true;
            }
        }
        // Moves past the header and everything the length counts: a group at 0 with l = 6 is
        // followed by one at 10.
        o += l + 4;
    }
    return false;
}

}  // namespace nrvmachine
