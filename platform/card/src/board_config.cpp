// What board.h declares: readings that follow the virtual clock, and the manufacturing-data image
// builder with the card's own image.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "nrvcard/board.h"

namespace nrvcard {

namespace {

constexpr uint64_t kUnitsPerMs = 10000;   // virtual time is in 100 ns units
constexpr uint8_t kMidFormat = 2;
constexpr size_t kGroupHeaderBytes = 4, kCrcBytes = 2;
// A zero where the next group's format byte would stand ends the list; it cannot be mistaken for a
// group, whose first byte is 2.
constexpr uint8_t kMidTerminator = 0x00, kMidErased = 0xFF;

// The value on the straight line from a to b at ms_units, which despite its name is in 100 ns
// units like now, while the points hold milliseconds. The caller must not pass a time before a, or
// the unsigned subtraction wraps. The product is 128 bits wide so that a steep ramp over a long
// time cannot overflow. Division truncates toward zero: from 100 at 0 ms to 103 at 2 ms, the value
// at 1 ms is 100 + 30000 / 20000 = 101.
int64_t between(const std::pair<uint64_t, int64_t>& a, const std::pair<uint64_t, int64_t>& b, uint64_t ms_units) {
    const uint64_t t0 = a.first * kUnitsPerMs, t1 = b.first * kUnitsPerMs;
    if (t1 <= t0) return b.second;
    const __int128 span = static_cast<__int128>(b.second - a.second) * static_cast<__int128>(ms_units - t0);
    return a.second + static_cast<int64_t>(span / static_cast<__int128>(t1 - t0));
}

MidField text_field(uint8_t id, const std::string& text) { return {id, std::vector<uint8_t>(text.begin(), text.end())}; }
// Little-endian: 1000 in 4 bytes becomes E8 03 00 00. Bits above the requested width are dropped,
// and bytes must not exceed 4, the width of the value being shifted.
MidField number_field(uint8_t id, uint32_t value, unsigned bytes) {
    MidField f{id, {}};
    for (unsigned i = 0; i < bytes; ++i) f.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return f;
}

}  // namespace

// Of two points at one time the later one holds from then on: a step.
int64_t Ramp::at(uint64_t now) const {
    if (points.empty()) return 0;
    // The first value also holds for all time before it, which keeps between() from seeing a time
    // earlier than its first point.
    if (now < points.front().first * kUnitsPerMs) return points.front().second;
    // Finds the last point not later than now, so the points must be in time order. Past the final
    // point its value holds.
    size_t i = 0;
    while (i + 1 < points.size() && points[i + 1].first * kUnitsPerMs <= now) ++i;
    return i + 1 == points.size() ? points[i].second : between(points[i], points[i + 1], now);
}

// Piecewise linear: the extremes lie at the ends of the interval or at points inside it.
std::pair<int64_t, int64_t> Ramp::range(uint64_t from, uint64_t to) const {
    int64_t lo = at(from), hi = lo;
    auto take = [&](int64_t v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    take(at(to));
    // Both points of a step inside the interval count, so the value just before the step widens
    // the range too.
    for (const auto& [ms, value] : points) {
        if (ms * kUnitsPerMs >= from && ms * kUnitsPerMs <= to) take(value);
    }
    return {lo, hi};
}

void Ramp::hold(uint64_t now, int64_t value) {
    // Read before the erase, which may remove the points this reading is interpolated from.
    const int64_t before = at(now);
    const uint64_t ms = now / kUnitsPerMs;
    // Dropping everything from this millisecond on keeps the list in time order for the two
    // appends. With now = 25000, ms is 2: points at 2 ms and later go, and at(now) then finds the
    // second new point.
    points.erase(std::remove_if(points.begin(), points.end(), [&](const auto& p) { return p.first >= ms; }),
                 points.end());
    // The reading up to now stays as it was; the step lands at this millisecond.
    points.emplace_back(ms, before);
    points.emplace_back(ms, value);
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, high bit first and no final inversion; no
// bytes at all give 0xFFFF.
uint16_t mid_crc16(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Each group is written as format, id, 16-bit length, fields, CRC, with the length and CRC low
// byte first. The length counts the fields and the CRC but not the 4-byte header, and the CRC
// covers the fields alone. A group with one 2-byte field has 4 bytes of fields, length 6, and
// takes 10 bytes of the image.
std::vector<uint8_t> build_mid_image(const std::vector<MidGroup>& groups) {
    std::vector<uint8_t> image;
    for (const MidGroup& g : groups) {
        std::vector<uint8_t> fields;
        for (const MidField& f : g.fields) {
            // A field's size is stored in one byte, so a longer value could not be described.
            if (f.value.size() > 0xFF) {
                throw std::length_error("field " + std::to_string(f.id) + " of group " + std::to_string(g.id) +
                                        " holds more than 255 bytes");
            }
            fields.push_back(f.id);
            fields.push_back(static_cast<uint8_t>(f.value.size()));
            fields.insert(fields.end(), f.value.begin(), f.value.end());
        }
        const size_t length = fields.size() + kCrcBytes;
        // A reader takes a group at offset o only while L < 1020 - o.
        if (image.size() + length >= kMidImageBytes - kGroupHeaderBytes) {
            throw std::length_error("the groups do not fit in a " + std::to_string(kMidImageBytes) + "-byte image");
        }
        const uint16_t crc = mid_crc16(fields.data(), fields.size());
        image.insert(image.end(), {kMidFormat, g.id, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
        image.insert(image.end(), fields.begin(), fields.end());
        image.insert(image.end(), {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
    }
    // The check above leaves every group ending before the last byte of the image, so the
    // terminator fits and the resize only ever pads.
    image.push_back(kMidTerminator);
    image.resize(kMidImageBytes, kMidErased);
    return image;
}

std::vector<MidGroup> default_mid_groups() {
    return {
        {kMidGroupProduct, {text_field(1, "SIMCARD-1"), text_field(10, "SIM-P2")}},
        {kMidGroupBoard, {text_field(1, "SIM000123"), number_field(3, 7, 2), number_field(7, 0, 1)}},
        {kMidGroupController,
         {number_field(1, 1000, 4), number_field(2, 512, 4), number_field(3, 1000, 4), number_field(6, 1, 1),
          number_field(8, 1, 1), number_field(10, 1825, 2), number_field(13, 85, 2)}},
        {kMidGroupNand, {number_field(10, 20, 2)}},
    };
}

std::vector<uint8_t> default_mid_image() { return build_mid_image(default_mid_groups()); }

// The default image with the capacity written in two places of the controller group: field 1 is
// replaced at its old width and field 23 is added, so the image contents grow by 6 bytes.
std::vector<uint8_t> default_mid_image(uint32_t capacity_mb) {
    std::vector<MidGroup> groups = default_mid_groups();
    for (MidGroup& g : groups) {
        if (g.id != kMidGroupController) continue;
        for (MidField& f : g.fields) {
            if (f.id == 1) f = number_field(1, capacity_mb, 4);
        }
        g.fields.push_back(number_field(23, capacity_mb, 4));
    }
    return build_mid_image(groups);
}

// One node, whose image is the one without a capacity argument: field 1 stays 1000 and there is no
// field 23.
std::vector<SmpNode> default_smp_nodes() {
    SmpNode node;
    node.mids = {default_mid_image()};
    node.rails = {{29, 12150}, {30, 1000}, {31, 0}};
    node.temperatures = {{128, 300}, {137, 450}, {138, 450}, {139, 450}};
    return {node};
}

}  // namespace nrvcard
