// The device-socket protocol: payload round trips, refusal of short, trailing and ill-formed payloads,
// framing over a stream, and the host's memory requests against a scripted client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "nrvproto/devsock.h"

using namespace nrvproto;

namespace {

// Two connected stream sockets, closed when the test ends. A value of -1 marks an end that is
// already closed. The struct owns its descriptors and is used in place: a copy would close the
// same two numbers again.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        // An EXPECT and not an ASSERT, since ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void close_b() {
        ::close(b);
        // Without this the destructor would close the number a second time, and by then it might
        // belong to another descriptor.
        b = -1;
    }
};

// Fills n bytes with a pattern that steps by 7 and wraps at 256; bytes(4, 1) gives 1, 8, 15, 22.
// Neighbouring bytes differ, and as 7 is odd the pattern repeats only after 256 bytes, so lost or
// shifted data shows up in a comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// One payload of each form: encoded, it must decode to the same fields, and no prefix of it, nor it with
// one byte more, may decode.
struct Form {
    const char* name;
    std::vector<uint8_t> payload;
    // Returns false both when decode refuses the payload and when a decoded field differs from the
    // original.
    std::function<bool(const std::vector<uint8_t>&)> decodes_equal;
};

std::vector<Form> forms() {
    std::vector<Form> f;
    // An empty string, a plain one, and one with non-ASCII units that ends in a lone surrogate.
    // The last is not valid UTF-16, so it survives only if the units travel as they are, without
    // conversion to another encoding.
    for (const std::u16string& rest : {std::u16string(), std::u16string(u"\\1"), std::u16string(u"\\\u00e9\u4e2d\xd800")}) {
        OpenRequest m;
        m.version = 0x01020304;
        m.rest = rest;
        m.desired_access = 0xC0000000u;
        m.share_mode = 3;
        m.disposition = 3;
        m.thread_id = 0x1122334455667788ull;
        // The message is captured by value because the form is used after this loop iteration, and
        // its m, are gone. The other forms do the same.
        f.push_back({"open", encode(m), [m](const std::vector<uint8_t>& p) {
                         OpenRequest d;
                         return decode(p, &d) && d.version == m.version && d.rest == m.rest &&
                                d.desired_access == m.desired_access && d.share_mode == m.share_mode &&
                                d.disposition == m.disposition && d.thread_id == m.thread_id;
                     }});
    }
    {
        OpenReply m{0xC0000022u, 3};
        f.push_back({"opened", encode(m), [m](const std::vector<uint8_t>& p) {
                         OpenReply d;
                         return decode(p, &d) && d.status == m.status && d.granted == m.granted;
                     }});
    }
    // 300 needs a second length byte (0x012C), so a count cut to one byte would be noticed.
    for (size_t n : {0, 1, 300}) {
        IoctlRequest m;
        m.code = 0x80086817;
        m.in_length = n;
        // All 64 bits set: the output length is the caller's claim and must pass through
        // unchanged, with no limit applied by the codec.
        m.out_length = ~0ull;
        m.in_address = 0x7FFF'0000'1000ull;
        m.out_address = 1;
        m.input = bytes(n, 3);
        f.push_back({"ioctl", encode(m), [m](const std::vector<uint8_t>& p) {
                         IoctlRequest d;
                         return decode(p, &d) && d.code == m.code && d.in_length == m.in_length &&
                                d.out_length == m.out_length && d.in_address == m.in_address &&
                                d.out_address == m.out_address && d.input == m.input;
                     }});
    }
    {
        MemRequest m;
        m.address = 0xDEADBEEF00ull;
        // The largest length decode accepts; one more is refused in
        // MemoryMessagesRefuseInconsistentFields.
        m.length = max_mem_chunk;
        // Reads and writes share one struct, so encode and decode need the message type to know
        // whether bytes follow the length.
        f.push_back({"read_mem", encode(m, Msg::read_mem), [m](const std::vector<uint8_t>& p) {
                         MemRequest d;
                         return decode(p, Msg::read_mem, &d) && d.address == m.address && d.length == m.length &&
                                d.bytes.empty();
                     }});
    }
    // The length field is left alone here: for a write, encode takes it from the number of bytes,
    // and the decoded length is compared with that.
    for (size_t n : {1, 77}) {
        MemRequest m;
        m.address = 0x5000;
        m.bytes = bytes(n, 9);
        f.push_back({"write_mem", encode(m, Msg::write_mem), [m](const std::vector<uint8_t>& p) {
                         MemRequest d;
                         return decode(p, Msg::write_mem, &d) && d.address == m.address && d.length == m.bytes.size() &&
                                d.bytes == m.bytes;
                     }});
    }
    // Success with bytes, success without, and a fault without. The fourth combination, a fault
    // with bytes, is refused and has its own check below.
    for (const MemReply& m : {MemReply{0, bytes(40, 1)}, MemReply{0, {}}, MemReply{1, {}}}) {
        f.push_back({"mem_data", encode(m), [m](const std::vector<uint8_t>& p) {
                         MemReply d;
                         return decode(p, &d) && d.fault == m.fault && d.bytes == m.bytes;
                     }});
    }
    {
        DataRequest m;
        // This is 2^63 - 512, the last multiple of 512 below 2^63, so the offset has to travel as
        // a full 64-bit value.
        m.offset = 0x7FFF'FFFF'FFFF'FE00ull;
        m.length = max_data_chunk;
        f.push_back({"read", encode(m, Msg::read), [m](const std::vector<uint8_t>& p) {
                         DataRequest d;
                         return decode(p, Msg::read, &d) && d.offset == m.offset && d.length == m.length &&
                                d.data.empty();
                     }});
    }
    for (size_t n : {0, 512}) {
        DataRequest m;
        m.offset = 4096;
        m.data = bytes(n, 6);
        f.push_back({"write", encode(m, Msg::write), [m](const std::vector<uint8_t>& p) {
                         DataRequest d;
                         return decode(p, Msg::write, &d) && d.offset == m.offset && d.length == m.data.size() &&
                                d.data == m.data;
                     }});
    }
    for (size_t n : {0, 16}) {
        // The information value is independent of the output's size: here it has all bits set
        // beside 0 or 16 bytes of output.
        Complete m{0xC0014005u, 0xFFFF'FFFF'FFFFull, bytes(n, 5)};
        f.push_back({"complete", encode(m), [m](const std::vector<uint8_t>& p) {
                         Complete d;
                         return decode(p, &d) && d.status == m.status && d.information == m.information &&
                                d.output == m.output;
                     }});
    }
    return f;
}

TEST(CodecTest, EveryFormRoundTripsAndRefusesShortAndTrailingBytes) {
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(f.decodes_equal(f.payload));
        // Starts with the empty payload and stops one byte short of the whole, so each possible
        // cut is tried, inside a field as well as between fields.
        for (size_t n = 0; n < f.payload.size(); ++n) {
            std::vector<uint8_t> shorter(f.payload.begin(), f.payload.begin() + static_cast<ptrdiff_t>(n));
            EXPECT_FALSE(f.decodes_equal(shorter)) << "prefix of " << n << " bytes";
        }
        std::vector<uint8_t> longer = f.payload;
        // A zero is the byte most easily mistaken for padding, and it must still be refused.
        longer.push_back(0);
        EXPECT_FALSE(f.decodes_equal(longer));
    }
}

TEST(CodecTest, LayoutIsLittleEndianFixedFieldsFirst) {
    OpenRequest m;
    m.version = 1;
    m.desired_access = 0x80000000u;
    m.thread_id = 0x0102;
    m.rest = u"\\1";
    // Version fills bytes 0 to 3 and access 4 to 7, with 0x80 last as the high byte. Two zero
    // fields follow, then the 8-byte thread id from byte 16 as 2, 1. The count at byte 24 is 2: it
    // counts 16-bit units, not the 4 bytes they take.
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0,
                                           2, 1, 0, 0, 0, 0, 0, 0,    2, 0, 0, 0, '\\', 0, '1', 0};
    EXPECT_EQ(encode(m), expected);
}

TEST(CodecTest, MemoryMessagesRefuseInconsistentFields) {
    MemRequest m;
    m.address = 0x1000;
    m.bytes = bytes(8, 0);
    std::vector<uint8_t> p = encode(m, Msg::write_mem);
    // The address takes the first 8 bytes, so byte 8 is the low byte of the length, which was 8.
    p[8] = 9;  // the length says one byte more than there is
    MemRequest d;
    EXPECT_FALSE(decode(p, Msg::write_mem, &d));

    m.bytes.clear();
    // encode writes what it is given; it is decode that enforces the limit. The bytes are cleared
    // first because a read carries just a length.
    m.length = max_mem_chunk + 1;  // its answer would not fit one frame
    EXPECT_FALSE(decode(encode(m, Msg::read_mem), Msg::read_mem, &d));
    EXPECT_FALSE(decode(encode(MemRequest{}, Msg::read_mem), Msg::complete, &d));  // not a memory message

    MemReply r{14, bytes(4, 0)};  // a fault carries no bytes
    MemReply dr;
    EXPECT_FALSE(decode(encode(r), &dr));
}

TEST(CodecTest, DataRequestsRefuseInconsistentFieldsAndMoreThanAChunk) {
    DataRequest m;
    m.data = bytes(16, 1);
    std::vector<uint8_t> p = encode(m, Msg::write);
    // As with memory messages, the length's low byte follows an 8-byte field, here the offset. It
    // was 16.
    p[8] = 17;  // the length says one byte more than there is
    DataRequest d;
    EXPECT_FALSE(decode(p, Msg::write, &d));
    // For a write the limit applies to the data itself, for the read below to the length it asks
    // for.
    m.data = bytes(max_data_chunk + 512, 0);
    EXPECT_FALSE(decode(encode(m, Msg::write), Msg::write, &d));
    m.data.clear();
    m.length = max_data_chunk + 512;  // its answer would not fit one frame
    EXPECT_FALSE(decode(encode(m, Msg::read), Msg::read, &d));
    EXPECT_FALSE(decode(encode(DataRequest{}, Msg::read), Msg::ioctl, &d));  // not a data message
}

TEST(FrameTest, FramesCrossAStreamWhole) {
    Pair s;
    const std::vector<uint8_t> big = bytes(max_payload, 1);
    // Sending needs its own thread: a frame of max_payload bytes may not fit the socket's buffer,
    // and then send_frame waits until the other end reads.
    std::thread writer([&] {
        EXPECT_TRUE(send_frame(s.a, Msg::ioctl, "abc", 3, 0xBEEF));
        // A frame without a payload may pass a null pointer.
        EXPECT_TRUE(send_frame(s.a, Msg::close, nullptr, 0));
        EXPECT_TRUE(send_frame(s.a, Msg::mem_data, big.data(), big.size()));
    });
    Frame f;
    ASSERT_TRUE(recv_frame(s.b, &f));
    EXPECT_EQ(f.type, Msg::ioctl);
    EXPECT_EQ(f.flags, 0xBEEF);
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    ASSERT_TRUE(recv_frame(s.b, &f));
    EXPECT_EQ(f.type, Msg::close);
    // The same Frame is reused, so this also shows that recv_frame drops the previous payload
    // "abc".
    EXPECT_TRUE(f.payload.empty());
    ASSERT_TRUE(recv_frame(s.b, &f));
    EXPECT_EQ(f.payload, big);
    writer.join();
}

TEST(FrameTest, BadHeadersAndEndsOfStreamAreRefused) {
    Pair s;
    // One byte over the limit is refused on the sending side too, so the peer need not be the one
    // to find out.
    std::vector<uint8_t> over(max_payload + 1);
    EXPECT_FALSE(send_frame(s.a, Msg::ioctl, over.data(), over.size()));

    // The raw bytes start with a little-endian payload length, and the type begins at byte 4. The
    // first case reads as 0x00100001, that is 1048577 bytes. "Payload cut short" promises 4 bytes
    // and sends 2.
    struct Case {
        const char* name;
        std::vector<uint8_t> raw;
    } cases[] = {
        {"payload over the limit", {0x01, 0x00, 0x10, 0x00, 3, 0, 0, 0}},
        {"type zero", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"type past the last", {0, 0, 0, 0, 12, 0, 0, 0}},
        {"header cut short", {4, 0, 0, 0, 3}},
        {"payload cut short", {4, 0, 0, 0, 3, 0, 0, 0, 1, 2}},
        {"nothing at all", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so that bytes left over from one bad frame are not read as
        // the start of the next.
        Pair p;
        // The writing side is shut down right after this, so recv_frame meets the end of the
        // stream instead of waiting for bytes that will not come.
        ASSERT_EQ(::write(p.a, c.raw.data(), c.raw.size()), static_cast<ssize_t>(c.raw.size()));
        ::shutdown(p.a, SHUT_WR);
        Frame f;
        EXPECT_FALSE(recv_frame(p.b, &f));
    }
    // Writing to a closed peer answers false instead of raising SIGPIPE.
    s.close_b();
    EXPECT_FALSE(send_frame(s.a, Msg::close, nullptr, 0));
}

// A client that answers each memory request with the reply the test scripts.
class ScriptedClient {
public:
    using Answer = std::function<bool(int fd, const Frame& request)>;  // false: stop serving
    // The thread copies the descriptor and the answer, so it does not depend on the constructor's
    // arguments. It does not own the descriptor; the Pair closes it.
    ScriptedClient(int fd, Answer answer) : thread_([fd, answer] {
        Frame f;
        // Serving ends when the stream ends or is bad, or when the answer returns false.
        while (recv_frame(fd, &f) && answer(fd, f)) {
        }
    }) {}
    // Waits for the loop to end, so the test has to end the stream before this object goes out of
    // scope. That is why the tests shut down the host's end as the last step of the block; without
    // it the join could wait forever.
    ~ScriptedClient() { thread_.join(); }

private:
    std::thread thread_;
};

// The type is a parameter so that a test can script an answer that does not match its request.
bool reply(int fd, Msg type, const MemReply& r) {
    const std::vector<uint8_t> p = encode(r);
    return send_frame(fd, type, p.data(), p.size());
}

TEST(HostConnectionTest, LongCopiesGoInChunksThatFitAFrame) {
    Pair s;
    std::vector<uint64_t> lengths;
    // One full chunk and a remainder of 100 bytes, so a copy takes exactly two requests.
    const size_t length = max_mem_chunk + 100;
    std::vector<uint8_t> written;
    {
        ScriptedClient client(s.b, [&](int fd, const Frame& f) {
            MemRequest m;
            if (!decode(f.payload, f.type, &m)) return false;
            lengths.push_back(m.length);
            if (f.type == Msg::write_mem) {
                written.insert(written.end(), m.bytes.begin(), m.bytes.end());
                return reply(fd, Msg::mem_done, MemReply{});
            }
            MemReply r;
            // Fills the answer with the low byte of the requested address, so the data shows which
            // address each chunk was asked from.
            r.bytes.assign(m.length, static_cast<uint8_t>(m.address));
            return reply(fd, Msg::mem_data, r);
        });
        HostConnection host(s.a);
        std::vector<uint8_t> out(length);
        ASSERT_TRUE(host.read_user(0x10000, out.data(), out.size()));
        EXPECT_EQ(out.front(), 0x00);
        // The last byte belongs to the second chunk, so it proves that the address moved on by one
        // chunk.
        EXPECT_EQ(out.back(), static_cast<uint8_t>(0x10000 + max_mem_chunk));
        const std::vector<uint8_t> in = bytes(length, 4);
        ASSERT_TRUE(host.write_user(0x20000, in.data(), in.size()));
        // Reading this while the client thread still runs is sound: write_user returns after the
        // last mem_done, and the client appends the bytes before it sends that reply.
        EXPECT_EQ(written, in);
        EXPECT_TRUE(host.read_user(0x10000, out.data(), 0));  // nothing asked, nothing sent
        ::shutdown(s.a, SHUT_WR);
    }
    // Checked after the block, when the client has been joined. Two requests for the read, two for
    // the write, and none for the copy of length 0.
    EXPECT_EQ(lengths, (std::vector<uint64_t>{max_mem_chunk, 100, max_mem_chunk, 100}));
}

TEST(HostConnectionTest, AFaultFailsOneCopyAndABadAnswerBreaksTheConnection) {
    struct Case {
        const char* name;
        std::function<bool(int, const Frame&)> answer;
        // Whether the connection must count as broken afterwards. A reported fault is a proper
        // answer and leaves it usable; an answer of the wrong size or type, or no answer, does
        // not.
        bool broken;
    } cases[] = {
        {"fault", [](int fd, const Frame&) { return reply(fd, Msg::mem_data, MemReply{14, {}}); }, false},
        {"short data", [](int fd, const Frame&) { return reply(fd, Msg::mem_data, MemReply{0, bytes(3, 0)}); }, true},
        {"wrong message", [](int fd, const Frame&) { return reply(fd, Msg::mem_done, MemReply{}); }, true},
        {"client gone",
         [](int fd, const Frame&) {
             ::shutdown(fd, SHUT_RDWR);
             // Stops the client's loop, so no later request would be answered.
             return false;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair s;
        HostConnection host(s.a);
        // Four bytes are asked for, which makes the 3-byte answer of "short data" too short.
        uint8_t out[4];
        {
            ScriptedClient client(s.b, c.answer);
            EXPECT_FALSE(host.read_user(0x10000, out, sizeof out));
            ::shutdown(s.a, SHUT_WR);
        }
        EXPECT_EQ(host.broken(), c.broken);
        // Once broken, every later copy fails without touching the socket.
        if (c.broken) {
            // The client has been joined by now and nobody would answer, so the refusal has to
            // come from the host's own broken state.
            EXPECT_FALSE(host.write_user(0x10000, out, sizeof out));
        }
    }
}

}  // namespace
