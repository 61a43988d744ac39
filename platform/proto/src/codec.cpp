// The device-socket protocol's framing and the payload layouts of its messages: little-endian, fixed fields
// first, then counts and bytes; strings as a u32 count of UTF-16 units and the units.
#include "nrvproto/devsock.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace nrvproto {

namespace {

// send() refuses a descriptor that is not a socket; tests may frame over a pipe.
ssize_t send_some(int fd, const uint8_t* p, size_t n) {
    // MSG_NOSIGNAL makes a peer that has gone away show up as an EPIPE error here, not as a
    // SIGPIPE that would by default end the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
    return r;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = send_some(fd, p, n);
        // Nothing was sent when the call was interrupted, so the same bytes are offered again; a
        // short count instead moves p forward and loops for the rest.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // Zero is the end of the stream. A peer that closes between frames and one that closes
        // halfway through a frame both end here as false.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    // Lowest byte first whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<uint8_t>& b, const std::vector<uint8_t>& bytes) {
    put_u32(b, static_cast<uint32_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
}
// The count is of UTF-16 units, not bytes: u"ab" becomes 02 00 00 00 61 00 62 00, and an empty
// string is just four zero bytes.
void put_string(std::vector<uint8_t>& b, const std::u16string& s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    for (char16_t c : s) put_u16(b, static_cast<uint16_t>(c));
}

// Reads fields in order; any read past the end marks the payload bad, and done() refuses trailing bytes.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    bool bytes(std::vector<uint8_t>* out) {
        uint32_t n = u32();
        // pos_ never passes the end, so the subtraction cannot wrap. Comparing against what is
        // left, before the copy, keeps a false count from reading past the payload or sizing a
        // huge buffer.
        if (!ok_ || n > b_.size() - pos_) return ok_ = false;
        out->assign(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool string(std::u16string* out) {
        uint32_t n = u32();
        // Halving what is left avoids doubling n, which would wrap in 32 bits: a count of
        // 0x80000000 doubled gives 0 and would pass.
        if (!ok_ || n > (b_.size() - pos_) / 2) return ok_ = false;
        out->clear();
        out->reserve(n);
        for (uint32_t i = 0; i < n; ++i) out->push_back(static_cast<char16_t>(take(2)));
        return true;
    }
    bool done() const { return ok_ && pos_ == b_.size(); }

private:
    // Failure sticks: after one short read every later one returns 0 without moving. The decoders
    // can therefore read all their fixed fields unchecked and test the outcome once, through
    // done(), bytes() or string().
    uint64_t take(size_t n) {
        if (!ok_ || b_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    // Held by reference, so the payload must outlive the Reader.
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// READ_MEM and WRITE_MEM begin with the address and the length.
constexpr size_t mem_request_fixed = 16;

bool known_type(uint16_t t) {
    // The test is a plain range, so it relies on open having the lowest value and close the
    // highest.
    return t >= static_cast<uint16_t>(Msg::open) && t <= static_cast<uint16_t>(Msg::close);
}

}  // namespace

// Header and payload are joined in one buffer: u32 payload length, u16 type, u16 flags, then the
// bytes. The length leaves out the 8 header bytes. A payload over max_payload is refused before
// anything is written, so the stream stays in step.
bool send_frame(int fd, Msg type, const void* payload, size_t length, uint16_t flags) {
    if (length > max_payload) return false;
    std::vector<uint8_t> b;
    b.reserve(header_size + length);
    put_u32(b, static_cast<uint32_t>(length));
    put_u16(b, static_cast<uint16_t>(type));
    put_u16(b, flags);
    // A frame without a payload may pass a null pointer, as a close does; it is not touched then.
    if (length > 0) b.insert(b.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + length);
    return write_all(fd, b.data(), b.size());
}

bool recv_frame(int fd, Frame* out) {
    uint8_t h[header_size];
    if (!read_all(fd, h, sizeof h)) return false;
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more moved up
    // by 24 would not fit a signed int.
    uint32_t length = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
                      static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24;
    uint16_t type = static_cast<uint16_t>(h[4] | h[5] << 8);
    uint16_t flags = static_cast<uint16_t>(h[6] | h[7] << 8);
    // An oversize length or an unknown type means the stream is out of step: nothing after it can be trusted.
    if (length > max_payload || !known_type(type)) return false;
    out->type = static_cast<Msg>(type);
    out->flags = flags;
    // The length has already been held to max_payload, so the peer cannot make this allocate more.
    // If the read below fails, out keeps the new type and a partly filled payload; use it only on
    // true.
    out->payload.resize(length);
    return length == 0 || read_all(fd, out->payload.data(), length);
}

std::vector<uint8_t> encode(const OpenRequest& m) {
    std::vector<uint8_t> b;
    put_u32(b, m.version);
    put_u32(b, m.desired_access);
    put_u32(b, m.share_mode);
    put_u32(b, m.disposition);
    put_u64(b, m.thread_id);
    put_string(b, m.rest);
    return b;
}

std::vector<uint8_t> encode(const OpenReply& m) {
    std::vector<uint8_t> b;
    put_u32(b, m.status);
    put_u32(b, m.granted);
    return b;
}

std::vector<uint8_t> encode(const IoctlRequest& m) {
    std::vector<uint8_t> b;
    put_u64(b, m.code);
    put_u64(b, m.in_length);
    put_u64(b, m.out_length);
    put_u64(b, m.in_address);
    put_u64(b, m.out_address);
    put_bytes(b, m.input);
    return b;
}

// READ_MEM is {address, length}; WRITE_MEM is {address, length, bytes} with length the count of bytes.
std::vector<uint8_t> encode(const MemRequest& m, Msg type) {
    std::vector<uint8_t> b;
    put_u64(b, m.address);
    // For a write the length comes from the bytes themselves and m.length is ignored. They carry
    // no u32 count of their own, unlike put_bytes.
    if (type == Msg::write_mem) {
        put_u64(b, m.bytes.size());
        b.insert(b.end(), m.bytes.begin(), m.bytes.end());
    } else {
        put_u64(b, m.length);
    }
    return b;
}

std::vector<uint8_t> encode(const MemReply& m) {
    std::vector<uint8_t> b;
    put_u32(b, m.fault);
    put_bytes(b, m.bytes);
    return b;
}

std::vector<uint8_t> encode(const Complete& m) {
    std::vector<uint8_t> b;
    put_u32(b, m.status);
    put_u64(b, m.information);
    put_bytes(b, m.output);
    return b;
}

std::vector<uint8_t> encode(const DataRequest& m, Msg type) {
    std::vector<uint8_t> b;
    put_u64(b, m.offset);
    // As with WRITE_MEM, a write's length is taken from the data and m.length is not consulted; a
    // read sends m.length.
    if (type == Msg::write) {
        put_u32(b, static_cast<uint32_t>(m.data.size()));
        b.insert(b.end(), m.data.begin(), m.data.end());
    } else {
        put_u32(b, m.length);
    }
    return b;
}

// Like the other decoders, this fills m as it goes, so m may hold partial values when the answer
// is false.
bool decode(const std::vector<uint8_t>& payload, OpenRequest* m) {
    Reader r(payload);
    m->version = r.u32();
    m->desired_access = r.u32();
    m->share_mode = r.u32();
    m->disposition = r.u32();
    m->thread_id = r.u64();
    return r.string(&m->rest) && r.done();
}

bool decode(const std::vector<uint8_t>& payload, OpenReply* m) {
    Reader r(payload);
    m->status = r.u32();
    m->granted = r.u32();
    // Only a payload of exactly 8 bytes passes.
    return r.done();
}

bool decode(const std::vector<uint8_t>& payload, IoctlRequest* m) {
    Reader r(payload);
    m->code = r.u64();
    m->in_length = r.u64();
    m->out_length = r.u64();
    m->in_address = r.u64();
    m->out_address = r.u64();
    return r.bytes(&m->input) && r.done();
}

bool decode(const std::vector<uint8_t>& payload, Msg type, MemRequest* m) {
    Reader r(payload);
    m->address = r.u64();
    m->length = r.u64();
    m->bytes.clear();
    if (type == Msg::write_mem) {
        // The size test comes first because the subtraction is unsigned and would wrap on a short
        // payload. Equality then ties the length to the bytes present: a 20-byte payload must say
        // 4, and a bare 16-byte one must say 0.
        if (payload.size() < mem_request_fixed || payload.size() - mem_request_fixed != m->length) return false;
        m->bytes.assign(payload.begin() + mem_request_fixed, payload.end());
        return true;
    }
    // The answer must fit one frame: the fault word and the count come before the bytes.
    return type == Msg::read_mem && r.done() && m->length <= max_mem_chunk;
}

bool decode(const std::vector<uint8_t>& payload, MemReply* m) {
    Reader r(payload);
    m->fault = r.u32();
    if (!r.bytes(&m->bytes) || !r.done()) return false;
    // A faulted copy carries no data, so a reply with both a fault and bytes is refused.
    return m->fault == 0 || m->bytes.empty();
}

bool decode(const std::vector<uint8_t>& payload, Complete* m) {
    Reader r(payload);
    m->status = r.u32();
    m->information = r.u64();
    // The smallest valid payload is 16 bytes: status, information and a zero output count.
    return r.bytes(&m->output) && r.done();
}

bool decode(const std::vector<uint8_t>& payload, Msg type, DataRequest* m) {
    // The u64 offset and the u32 length.
    constexpr size_t fixed = 12;
    Reader r(payload);
    m->offset = r.u64();
    m->length = r.u32();
    m->data.clear();
    // Holds for reads too, where the length is only a demand for data and no payload size would
    // limit it.
    if (m->length > max_data_chunk) return false;
    if (type == Msg::write) {
        if (payload.size() < fixed || payload.size() - fixed != m->length) return false;
        m->data.assign(payload.begin() + fixed, payload.end());
        return true;
    }
    // A read is its 12 fixed bytes and nothing more; any type other than read or write is refused.
    return type == Msg::read && r.done();
}

}  // namespace nrvproto
