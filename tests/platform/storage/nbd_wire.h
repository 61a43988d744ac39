// A bare NBD client for the storage tests: the handshake and the transmission phase's frames written
// byte by byte, so that tests can send what a real client never would.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nbdwire {

// Builds NBD messages in a byte vector, sends them over a connected socket and picks the answers
// apart, with put and get turning integers into big-endian bytes and back. A test usually calls go
// once, which runs greet, the options and their replies in order and fills in size, flags and the
// block sizes; after that it pairs request with reply. The socket's byte stream is the state they
// share: a reader has to consume exactly its own message, or the next one starts in the wrong
// place. Failures show as false, an empty vector or ok left false.
inline void put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) v.push_back((uint8_t)(x >> (8 * i)));
}
// The first byte ends up highest: {0x02, 0x00} read with bytes = 2 gives 0x0200, which is 512. p
// must point at that many readable bytes.
inline uint64_t get(const uint8_t* p, int bytes) {
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x = x << 8 | p[i];
    return x;
}

class Client {
public:
    // Takes over fd: the destructor closes it, so the caller must not close it as well.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // With -1 stored, a later close or the destructor does nothing, so a descriptor number
        // reused elsewhere is not closed by mistake.
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool send(const std::vector<uint8_t>& v) { return send(v.data(), v.size()); }
    bool send(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        while (n) {
            // The kernel may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a
            // write to a line the server closed into a plain false, where SIGPIPE would by default
            // end the test process.
            ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            b += w;
            n -= (size_t)w;
        }
        return true;
    }
    bool recv(void* p, size_t n) {
        auto* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = ::recv(fd_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= (size_t)r;
        }
        return true;
    }
    std::vector<uint8_t> recv(size_t n) {
        std::vector<uint8_t> v(n);
        // A line that ends early gives an empty vector, not the part that arrived, so callers
        // compare the size with n. For n = 0 empty is also the successful result.
        if (!recv(v.data(), n)) v.clear();
        return v;
    }
    // True once the server closed the line (no byte more arrives).
    bool closed_by_server() {
        uint8_t b;
        // A byte that does arrive is consumed, and a receive error counts as not closed.
        return ::recv(fd_, &b, 1, 0) == 0;
    }

    // Server greeting, then the client flags. False when the greeting is not the fixed newstyle one.
    bool greet(uint32_t flags = 3) {
        std::vector<uint8_t> g = recv(18);
        if (g.size() != 18 || get(g.data(), 8) != 0x4E42444D41474943ull || get(g.data() + 8, 8) != 0x49484156454F5054ull)
            return false;
        server_flags = (uint16_t)get(g.data() + 16, 2);
        std::vector<uint8_t> f;
        put(f, flags, 4);
        return send(f);
    }
    bool option(uint32_t opt, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> v;
        put(v, 0x49484156454F5054ull, 8);
        put(v, opt, 4);
        put(v, data.size(), 4);
        v.insert(v.end(), data.begin(), data.end());
        return send(v);
    }
    struct OptReply {
        uint32_t option = 0, type = 0;
        std::vector<uint8_t> data;
        // Tells an empty payload that arrived from one that was cut off; data is empty in both
        // cases.
        bool ok = false;
    };
    OptReply opt_reply() {
        OptReply r;
        std::vector<uint8_t> h = recv(20);
        if (h.size() != 20 || get(h.data(), 8) != 0x0003E889045565A9ull) return r;
        r.option = (uint32_t)get(h.data() + 8, 4);
        r.type = (uint32_t)get(h.data() + 12, 4);
        uint32_t n = (uint32_t)get(h.data() + 16, 4);
        r.data = recv(n);
        r.ok = r.data.size() == n;
        return r;
    }
    // Lays out a 4-byte name length, the name, a 2-byte item count and 2 bytes per item: the name
    // "ab" with one item takes 4 + 2 + 2 + 2 = 10 bytes.
    static std::vector<uint8_t> info_request(const std::string& name, std::vector<uint16_t> items) {
        std::vector<uint8_t> v;
        put(v, name.size(), 4);
        v.insert(v.end(), name.begin(), name.end());
        put(v, items.size(), 2);
        for (uint16_t i : items) put(v, i, 2);
        return v;
    }
    // Structured replies (when asked), then GO; the export size and flags from its answer.
    bool go(bool structured = false) {
        if (!greet()) return false;
        if (structured) {
            if (!option(8, {})) return false;
            if (opt_reply().type != 1) return false;
            // The parameter hides the member, hence this->. It is a note for callers; reply goes
            // by the magic it receives instead.
            this->structured = true;
        }
        if (!option(7, info_request("", {3}))) return false;
        // Several information replies may come before the closing one: type 3 keeps the loop
        // going, type 1 ends it with success, and any other type fails.
        while (true) {
            OptReply r = opt_reply();
            if (!r.ok) return false;
            if (r.type == 1) return true;
            if (r.type != 3) return false;
            uint16_t item = (uint16_t)get(r.data.data(), 2);
            if (item == 0) {
                size = get(r.data.data() + 2, 8);
                flags = (uint16_t)get(r.data.data() + 10, 2);
            } else if (item == 3) {
                min_block = (uint32_t)get(r.data.data() + 2, 4);
                preferred_block = (uint32_t)get(r.data.data() + 6, 4);
                max_block = (uint32_t)get(r.data.data() + 10, 4);
            }
        }
    }

    // Writes a 28-byte header and then data as given. length is not derived from data and magic
    // can be replaced, so a test can send a frame whose parts disagree.
    bool request(uint16_t type, uint64_t handle, uint64_t offset, uint32_t length, uint16_t cmd_flags = 0,
                 const std::vector<uint8_t>& data = {}, uint32_t magic = 0x25609513u) {
        std::vector<uint8_t> v;
        put(v, magic, 4);
        put(v, cmd_flags, 2);
        put(v, type, 2);
        put(v, handle, 8);
        put(v, offset, 8);
        put(v, length, 4);
        v.insert(v.end(), data.begin(), data.end());
        return send(v);
    }
    struct Reply {
        bool ok = false;
        uint64_t handle = 0;
        uint32_t error = 0;
        std::string message;
        std::vector<uint8_t> data;
    };
    // One reply; read_length is what a successful read of that handle carries (simple replies only).
    Reply reply(uint32_t read_length = 0) {
        Reply r;
        std::vector<uint8_t> m = recv(4);
        if (m.size() != 4) return r;
        uint32_t magic = (uint32_t)get(m.data(), 4);
        if (magic == 0x67446698u) {
            std::vector<uint8_t> h = recv(12);
            if (h.size() != 12) return r;
            r.error = (uint32_t)get(h.data(), 4);
            r.handle = get(h.data() + 4, 8);
            // An error reply carries no data, so waiting for read_length bytes here would block or
            // eat into the next reply.
            if (!r.error && read_length) r.data = recv(read_length);
            r.ok = r.error || r.data.size() == read_length;
            return r;
        }
        if (magic != 0x668E33EFu) return r;
        // After the magic come flags in bytes 0-1 (not looked at), type in 2-3, handle in 4-11 and
        // payload length in 12-15. One call reads one chunk, so an answer split into several takes
        // several calls.
        std::vector<uint8_t> h = recv(16);
        if (h.size() != 16) return r;
        uint16_t type = (uint16_t)get(h.data() + 2, 2);
        r.handle = get(h.data() + 4, 8);
        uint32_t n = (uint32_t)get(h.data() + 12, 4);
        std::vector<uint8_t> p = recv(n);
        if (p.size() != n) return r;
        if (type == 0x8001 && n >= 6) {
            r.error = (uint32_t)get(p.data(), 4);
            uint16_t ml = (uint16_t)get(p.data() + 4, 2);
            r.message.assign(p.begin() + 6, p.begin() + 6 + ml);
        } else if (type == 1 && n >= 8) {
            // The first 8 bytes are the chunk's offset and are dropped: a payload of 520 bytes
            // leaves 512 of data.
            r.data.assign(p.begin() + 8, p.end());
        }
        r.ok = true;
        return r;
    }

    uint16_t server_flags = 0, flags = 0;
    uint64_t size = 0;
    uint32_t min_block = 0, preferred_block = 0, max_block = 0;
    bool structured = false;

private:
    int fd_;
};

}  // namespace nbdwire
