// The PMP frame link on its own: frames as they go on the wire (the controller's example frames, stuffing,
// the longest frame), the receiver's states fed byte streams, routing and the services of every node.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "board/pmp.h"
#include "kernel_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The list has to fit into path; the longest one used here has eight bytes, the longest address a
// frame can carry.
pmp_address addr(std::initializer_list<uint8_t> bytes) {
    pmp_address a{};
    a.length = (uint8_t)bytes.size();
    size_t i = 0;
    for (uint8_t b : bytes) a.path[i++] = b;
    return a;
}

// Digits are read in pairs at every third position, so the text must have exactly one character
// between pairs. For "43 21", five characters long, i takes the values 0 and 3.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// One link of a node, its bytes caught on the way out; the endpoints record what reached them.
class PmpTest : public KernelTest {
protected:
    // Link and node point at each other, and the link is also the node's parent, so answers and
    // frames for other branches leave through capture. The endpoint table is initialised first
    // because the two calls after it add handlers to it. record takes PMP_PORT_REQUEST, the port 4
    // that the test frames are sent to.
    void SetUp() override {
        KernelTest::SetUp();
        knrv_spin_lock_init(&lock_);
        memset(&link_, 0, sizeof(link_));
        memset(&node_, 0, sizeof(node_));
        node_.address = &own_;
        node_.endpoints = endpoints_;
        node_.parent = &link_;
        link_.lock = &lock_;
        link_.port_id = PMP_LINK_PORT_SMP;
        link_.node = &node_;
        link_.transmit = capture;
        link_.transmit_context = this;
        pmp_endpoints_init(endpoints_);
        ASSERT_EQ(pmp_kv_init(endpoints_, kv_), 0);
        ASSERT_EQ(pmp_endpoint_add(endpoints_, PMP_PORT_REQUEST, record, this), 0);
    }

    // This plays the transmit FIFO: it takes bytes until wire_ holds accept_ of them and returns
    // how many it took, leaving the rest to the link. The limit applies to the total in wire_ and
    // not to a single call.
    static uint32_t capture(pmp_link* link, const uint8_t* bytes, uint32_t count) {
        PmpTest* self = (PmpTest*)link->transmit_context;
        uint32_t n = 0;
        while (n < count && self->wire_.size() < self->accept_) self->wire_.push_back(bytes[n++]);
        return n;
    }
    // payload_length points at the length byte inside the received frame, and the payload follows
    // it directly. The bytes are copied out before pmp_release, since the release lets the link
    // reuse the frame's space. With hold_ set, the case has to call the release itself.
    static void record(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port) {
        PmpTest* self = (PmpTest*)user;
        (void)port;
        self->delivered_.push_back(Bytes(frame->payload_length + 1, frame->payload_length + 1 + *frame->payload_length));
        if (!self->hold_) pmp_release(link);
    }

    // The frame as sent, and the counters' view of feeding it back.
    Bytes send(const pmp_address& to, const pmp_address& from, const Bytes& header, const Bytes& payload) {
        wire_.clear();
        EXPECT_EQ(pmp_send(&link_, &to, &from, header.data(), payload.data(), (uint32_t)payload.size()), PMP_SEND_OK);
        return wire_;
    }
    // Returns how many bytes the receiver took, which is less than offered while a frame is held.
    uint32_t feed(const Bytes& bytes) { return pmp_receive(&link_, bytes.data(), (uint32_t)bytes.size()); }

    knrv_spinlock lock_{};
    pmp_link link_{};
    pmp_node node_{};
    pmp_address own_{};
    pmp_endpoint endpoints_[PMP_ENDPOINT_SLOTS]{};
    pmp_kv_handler kv_[PMP_KV_SLOTS]{};
    Bytes wire_;
    size_t accept_ = SIZE_MAX;
    bool hold_ = false;
    std::vector<Bytes> delivered_;
};

TEST_F(PmpTest, FramesMatchTheControllersExampleFrames) {
    // In order these are the sync bytes 43 21, version 01, destination 01 00, source 01 00, flags,
    // source port, destination port, payload length 08, the payload, and the checksum with its low
    // byte first.
    EXPECT_EQ(send(pmp_default_address, pmp_default_address, {0, 3, 3}, {0, 0, 0x40, 0, 0, 0, 0, 0}),
              hex("43 21 01 01 00 01 00 00 03 03 08 00 00 40 00 00 00 00 00 b0 99"));
    EXPECT_EQ(send(pmp_default_address, addr({5}), {0, 3, 3}, {0, 1, 3, 0, 0, 0, 0, 0, 2, 5, 2}),
              hex("43 21 01 01 00 01 05 00 03 03 0b 00 01 03 00 00 00 00 00 02 05 02 a2 d2"));
    own_ = addr({5, 2});
    wire_.clear();
    // With an address set, the request carries 02 05 02 as its source in place of the default 01
    // 00.
    const pmp_address smp = addr({5});
    ASSERT_EQ(pmp_send_read_request(&link_, &smp, 1, 1, 0), PMP_SEND_OK);
    EXPECT_EQ(wire_, hex("43 21 01 01 05 02 05 02 00 04 03 08 01 00 40 01 00 00 00 00 6d cc"));
    EXPECT_EQ(link_.counters.frames_sent, 3u);
}

TEST_F(PmpTest, StuffedBytesTravelDoubledAndArriveIntact) {
    // Find a payload whose checksum has a 0x43 byte, so the checksum is stuffed as well.
    Bytes payload = {0x43, 9, 0x43, 0, 0};
    // The last two payload bytes run through the 16-bit values until either checksum byte is 0x43.
    // The other 0x43 bytes, two in the payload, are there from the start.
    for (unsigned v = 0; v < 0x10000; ++v) {
        payload[3] = (uint8_t)v;
        payload[4] = (uint8_t)(v >> 8);
        Bytes frame = hex("43 21 01 01 00 01 00 00 04 04 05");
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The checksum is taken over the plain frame from its start byte on, before any doubling,
        // so the search can work without stuffing.
        const uint16_t sum = pmp_checksum(frame.data(), (uint32_t)frame.size());
        if ((sum & 0xFF) == 0x43 || (sum >> 8) == 0x43) break;
    }
    const Bytes wire = send(pmp_default_address, pmp_default_address, {0, 4, 4}, payload);
    // Unstuffed, the frame has 11 bytes up to the length, 5 of payload and 2 of checksum, which
    // makes 18.
    EXPECT_EQ(wire.size(), 18u + 3u) << "two payload bytes and one checksum byte doubled";
    // The search for pairs begins after the start byte, the one 0x43 that stays single. The inner
    // step skips the second byte of a pair so that it is not taken for the start of another.
    for (size_t i = 1; i < wire.size(); ++i) {
        if (wire[i] == 0x43) {
            ASSERT_EQ(wire[i + 1], 0x43) << "at " << i;
            ++i;
        }
    }
    EXPECT_EQ(feed(wire), wire.size());
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0], payload);
}

TEST_F(PmpTest, TheLongestFrameIs99BytesAndLimitsAreRefused) {
    // Two addresses of eight bytes give the longest header: 2 sync bytes, 1 version, 9 + 9 for the
    // addresses with their lengths, 3 for flags and ports and 1 length, 25 in all. With 72 payload
    // bytes and 2 of checksum that makes 99.
    const pmp_address to = addr({1, 2, 3, 4, 5, 6, 7, 8}), from = addr({8, 7, 6, 5, 4, 3, 2, 1});
    // The node takes the destination as its own address, so the frame is delivered here when it is
    // fed back.
    own_ = to;
    Bytes payload(PMP_PAYLOAD_MAX, 0x11);
    Bytes wire;
    // A checksum byte of 0x43 would be doubled and make the frame longer than PMP_FRAME_MAX on the
    // wire, so the first payload byte is varied until none is.
    for (uint8_t v = 0; wire.empty() || wire.size() != PMP_FRAME_MAX; ++v) {  // a checksum without 0x43
        payload[0] = v;
        wire = send(to, from, {0, 1, 4}, payload);
    }
    EXPECT_EQ(link_.tx_length, 0u);
    EXPECT_EQ(feed(wire), PMP_FRAME_MAX);
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0], payload);

    const uint8_t header[3] = {0, 4, 4};
    // Lengths 9 and 0 lie just outside the accepted range of 1 to 8.
    const pmp_address nine = {9, {1}}, none = {0, {0}};
    Bytes long_payload(PMP_PAYLOAD_MAX + 1, 0);
    EXPECT_EQ(pmp_send(&link_, &nine, &from, header, payload.data(), 8), PMP_SEND_BAD_ADDRESS);
    EXPECT_EQ(pmp_send(&link_, &to, &none, header, payload.data(), 8), PMP_SEND_BAD_ADDRESS);
    EXPECT_EQ(pmp_send(&link_, &to, &from, header, long_payload.data(), PMP_PAYLOAD_MAX + 1), PMP_SEND_TOO_LONG);
    // The sender lets an empty payload through although the receiver counts length 0 as a length
    // error. It adds nothing to send_errors, so the three refusals before it are the whole count.
    EXPECT_EQ(pmp_send(&link_, &to, &from, header, payload.data(), 0), PMP_SEND_OK) << "a sender takes length 0";
    EXPECT_EQ(link_.counters.send_errors, 3u);
}

TEST_F(PmpTest, AFullTransmitFifoLeavesTheFrameAndFlushResumes) {
    // The frame is 21 bytes long, so 16 remain with the link after the first attempt. pmp_send
    // still reports success, because the link keeps the rest for pmp_flush.
    accept_ = 5;
    const Bytes payload = {0, 0, 0x40, 0, 0, 0, 0, 0};
    const uint8_t header[3] = {0, 3, 3};
    ASSERT_EQ(pmp_send(&link_, &pmp_default_address, &pmp_default_address, header, payload.data(), 8), PMP_SEND_OK);
    EXPECT_EQ(wire_.size(), 5u);
    // The link holds one outgoing frame at a time, so a second is refused and not queued.
    EXPECT_EQ(pmp_send(&link_, &pmp_default_address, &pmp_default_address, header, payload.data(), 8), PMP_SEND_BUSY);
    // wire_ already holds its five bytes, so this flush moves nothing and the frame stays pending.
    EXPECT_EQ(pmp_flush(&link_), PMP_FLUSH_PENDING);
    accept_ = SIZE_MAX;
    EXPECT_EQ(pmp_flush(&link_), PMP_FLUSH_DONE);
    // The wire shows the frame once: the flush went on after byte 5 without repeating any, and
    // nothing of the refused second frame was sent.
    EXPECT_EQ(wire_, hex("43 21 01 01 00 01 00 00 03 03 08 00 00 40 00 00 00 00 00 b0 99"));
    EXPECT_EQ(pmp_flush(&link_), PMP_FLUSH_DONE) << "nothing pending";
}

// A frame to port 4 of {1, 0} with the given payload, and its wire form.
Bytes frame_bytes(const Bytes& payload, int checksum_xor = 0) {
    Bytes f = hex("43 21 01 01 00 01 00 00 04 04");
    f.push_back((uint8_t)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    // The change is made after the sum is taken, so 0x0101 alters one bit in each checksum byte
    // and leaves the rest of the frame correct.
    const uint16_t sum = (uint16_t)(pmp_checksum(f.data(), (uint32_t)f.size()) ^ checksum_xor);
    f.push_back((uint8_t)sum);
    f.push_back((uint8_t)(sum >> 8));
    // The start byte goes in alone. Every later 0x43 is doubled, in the checksum as well, so a
    // single one can be told from data.
    Bytes wire{f[0]};
    for (size_t i = 1; i < f.size(); ++i) {
        wire.push_back(f[i]);
        if (f[i] == 0x43) wire.push_back(0x43);
    }
    return wire;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PmpTest, ReceiverStatesOverByteStreams) {
    const Bytes good = frame_bytes({7, 8, 9});
    // Nine bytes reach as far as the source port, so the frame breaks off inside its header.
    const Bytes partial(good.begin(), good.begin() + 9);
    // A frame with a bad checksum whose last stored byte is a doubled 0x43, then the rest of a frame
    // without its start byte: the kept 0x43 starts it.
    Bytes stale = hex("43 21 01 01 00 01 00 00 04 04 01 05");
    // After the payload byte 05 come the checksum bytes 00 and 43, the second one doubled on the
    // wire.
    stale.insert(stale.end(), {0x00, 0x43, 0x43});
    const Bytes headless(good.begin() + 1, good.end());
    // A frame whose one payload byte is a doubled 0x43, cut off there.
    const Bytes doubled = hex("43 21 01 01 00 01 00 00 04 04 01 43 43");
    // A bad stream is followed by a good frame in most cases, so they check both which counter
    // moves and that the receiver finds the next frame by itself.
    struct Case {
        const char* name;
        Bytes stream;
        // These are the counter values expected after the stream. Each noise byte before a start
        // byte is a sync error of its own, so 00 21 7f gives 3, while 43 22 fails once, at its
        // second byte. A frame abandoned for a lone 0x43 moves none of these counters.
        uint32_t received, sync, version, length, checksum;
    } cases[] = {
        {"one good frame", good, 1, 0, 0, 0, 0},
        {"noise before a frame", cat({hex("00 21 7f"), good}), 1, 3, 0, 0, 0},
        {"bad second sync byte", cat({hex("43 22"), good}), 1, 1, 0, 0, 0},
        {"bad version", cat({hex("43 21 02"), good}), 1, 0, 1, 0, 0},
        {"destination length 0", cat({hex("43 21 01 00"), good}), 1, 0, 0, 1, 0},
        {"destination length 9", cat({hex("43 21 01 09"), good}), 1, 0, 0, 1, 0},
        {"payload length 0", cat({hex("43 21 01 01 00 01 00 00 04 04 00"), good}), 1, 0, 0, 1, 0},
        {"payload length 73", cat({hex("43 21 01 01 00 01 00 00 04 04 49"), good}), 1, 0, 0, 1, 0},
        {"bad checksum", cat({frame_bytes({7}, 0x0101), good}), 1, 0, 0, 0, 1},
        // A single 0x43 inside a frame abandons it; neither it nor the byte after it is stored.
        {"lone 0x43 inside a frame", cat({partial, hex("43 21")}), 0, 0, 0, 0, 0},
        // ... but a last stored 0x43 of the abandoned frame starts the next one.
        {"lone 0x43 after a stored 0x43", cat({doubled, hex("43 7f"), headless}), 1, 0, 0, 0, 0},
        {"stored 0x43 of a bad frame", cat({stale, headless}), 1, 0, 0, 0, 1},
        // A stray 0x43 pairs with the frame's start byte; the resynchronisation keeps that byte.
        {"stray 0x43 before a frame", cat({hex("43 43"), good}), 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The release and the cleared counters let every case start with a free receiver and count
        // from zero.
        pmp_release(&link_);
        memset(&link_.counters, 0, sizeof(link_.counters));
        delivered_.clear();
        // The receiver takes the whole stream even when a frame in it is bad, so an error does not
        // hand bytes back to the caller.
        EXPECT_EQ(feed(c.stream), c.stream.size()) << c.name;
        EXPECT_EQ(link_.counters.frames_received, c.received) << c.name;
        EXPECT_EQ(link_.counters.sync_errors, c.sync) << c.name;
        EXPECT_EQ(link_.counters.version_errors, c.version) << c.name;
        EXPECT_EQ(link_.counters.length_errors, c.length) << c.name;
        EXPECT_EQ(link_.counters.checksum_errors, c.checksum) << c.name;
        if (c.received) {
            ASSERT_EQ(delivered_.size(), 1u) << c.name;
            EXPECT_EQ(delivered_[0], Bytes({7, 8, 9})) << c.name;
        }
        // The receiver must end up looking for a start byte with nothing stored; a leftover byte
        // would become part of the next frame.
        EXPECT_EQ(link_.rx_state, PMP_RX_SYNC) << c.name;
        EXPECT_EQ(link_.rx_stored, 0u) << c.name;
    }
}

TEST_F(PmpTest, BytesOfferedWhileAFrameIsHeldAreRefused) {
    hold_ = true;
    const Bytes good = frame_bytes({1});
    // Reception stops at the end of the held frame and leaves the three bytes after it to the
    // caller. They count as one refusal for the call and not one for each byte.
    EXPECT_EQ(feed(cat({good, hex("43 21 01")})), good.size());
    EXPECT_EQ(link_.rx_state, PMP_RX_COMPLETE);
    EXPECT_EQ(link_.counters.refusals, 1u);
    // The refused bytes were not kept, so after the release a complete frame is offered from its
    // start byte.
    pmp_release(&link_);
    EXPECT_EQ(feed(good), good.size());
    EXPECT_EQ(delivered_.size(), 2u);
}

TEST_F(PmpTest, RouteLookup) {
    // Routing compares a destination, given as a length and then the path, with our address {5,
    // 2}. {5, 2, 7} continues our address, and its next byte matches the child's port_id 7; with 9
    // there is no match and the frame is dropped. Destinations that are not below us go to the
    // parent.
    own_ = addr({5, 2});
    pmp_link child{};
    child.port_id = 7;
    node_.children[0] = &child;
    node_.child_count = 1;
    struct Case {
        const char* name;
        Bytes destination;
        int route;
        pmp_link* link;
    } cases[] = {
        {"the neighbour's name for us", {1, 0}, PMP_ROUTE_HERE, nullptr},
        {"our own address", {2, 5, 2}, PMP_ROUTE_HERE, nullptr},
        {"an ancestor", {1, 5}, PMP_ROUTE_FORWARD, &link_},
        {"another branch", {2, 6, 2}, PMP_ROUTE_FORWARD, &link_},
        {"a child", {3, 5, 2, 7}, PMP_ROUTE_FORWARD, &child},
        {"no such child", {3, 5, 2, 9}, PMP_ROUTE_DROP, nullptr},
    };
    for (const Case& c : cases) {
        // Starting from null shows that a frame for this node or a dropped one leaves no link
        // behind.
        pmp_link* out = nullptr;
        EXPECT_EQ(pmp_route_lookup(&node_, c.destination.data(), &out), c.route) << c.name;
        EXPECT_EQ(out, c.link) << c.name;
    }
    node_.parent = nullptr;
    pmp_link* out = nullptr;
    const Bytes other = {2, 6, 2};
    EXPECT_EQ(pmp_route_lookup(&node_, other.data(), &out), PMP_ROUTE_DROP) << "no parent to forward to";
}

// A frame from {5} to {1, 0} on the given ports with the payload.
Bytes from_smp(uint8_t to_port, const Bytes& payload, uint8_t flags = 0) {
    // The fields are the sync bytes, version 1, destination {1, 0}, source {5}, the flags, source
    // port 3, the destination port and the payload length.
    Bytes f = {0x43, 0x21, 1, 1, 0, 1, 5, flags, 3, to_port, (uint8_t)payload.size()};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t sum = pmp_checksum(f.data(), (uint32_t)f.size());
    f.push_back((uint8_t)sum);
    f.push_back((uint8_t)(sum >> 8));
    return f;
}

TEST_F(PmpTest, AddressRequestsAreAnsweredWithOurAddressOrItsAbsence) {
    feed(from_smp(3, {0, 0, 0x40, 9, 1, 2, 3, 4}));
    EXPECT_EQ(wire_, send(addr({5}), pmp_default_address, {PMP_HEADER_NO_ADDRESS, 3, 3}, {0, 1, 0, 0, 0, 0, 0, 0}))
        << "no address yet: header flag bit 1 and no data";
    own_ = addr({5, 2});
    wire_.clear();
    feed(from_smp(3, {0, 0, 0x40, 9, 1, 2, 3, 4}));
    EXPECT_EQ(wire_, send(addr({5}), own_, {0, 3, 3}, {0, 1, 4, 0, 0, 0, 0, 0, 3, 5, 2, 0xFF}));
}

TEST_F(PmpTest, AddressAnswersSetOurAddressUnlessMalformed) {
    struct Seen {
        // The callbacks are lambdas without captures, so they reach these counts through
        // address_user.
        int assigned = 0, refused = 0;
    } seen;
    link_.address_user = &seen;
    link_.address_assigned = [](pmp_link*, const pmp_address*, void* user) { ++((Seen*)user)->assigned; };
    link_.no_address = [](pmp_link*, void* user, uint8_t*) { ++((Seen*)user)->refused; };
    // An answer has an 8-byte header, with 1 in the second byte and the data length in the third.
    // The data is the address length followed by its path.
    feed(from_smp(3, {0, 1, 2, 0, 0, 0, 0, 0, 2, 5}));   // length 2 but data[0] + 1 = 3
    feed(from_smp(3, {0, 1, 0, 0, 0, 0, 0, 0}));         // length 0
    // Here the lengths agree, 10 = 9 + 1, but an address of nine bytes is longer than the eight
    // allowed.
    feed(from_smp(3, {0, 1, 10, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}));   // 9 bytes
    EXPECT_EQ(own_.length, 0u);
    EXPECT_EQ(seen.assigned, 0);
    // The payload is the same as in the refused length-0 answer above. The header flag alone makes
    // it a valid reply that there is no address.
    feed(from_smp(3, {0, 1, 0, 0, 0, 0, 0, 0}, PMP_HEADER_NO_ADDRESS));
    EXPECT_EQ(seen.refused, 1);
    // The data length 3 equals 2 + 1, so the path {5, 2} is taken as our address and the callback
    // runs.
    feed(from_smp(3, {0, 1, 3, 0, 0, 0, 0, 0, 2, 5, 2}));
    EXPECT_EQ(seen.assigned, 1);
    ASSERT_EQ(own_.length, 2u);
    EXPECT_EQ(own_.path[0], 5u);
    EXPECT_EQ(own_.path[1], 2u);
    EXPECT_TRUE(wire_.empty()) << "answers are not answered";
}

TEST_F(PmpTest, EchoPortListAndShortMessages) {
    own_ = addr({5, 2});
    feed(from_smp(1, {0x43, 1, 2}));
    EXPECT_EQ(wire_, send(addr({5}), own_, {0, 1, 3}, {0x43, 1, 2})) << "echo: ports swapped, payload unchanged";
    wire_.clear();
    feed(from_smp(3, {3, 0, 0x40, 6, 0, 0, 0, 0}));
    EXPECT_EQ(wire_, send(addr({5}), own_, {0, 3, 3}, {3, 0, 0, 6, 0, 0, 0, 0})) << "port list: no children";
    // A key/value payload shorter than its header is refused, not read past its end.
    wire_.clear();
    // Both payloads below are shorter than the 8-byte key/value header, but their frames are well
    // formed. The link counts them as received, and the service above it turns them down without
    // an answer.
    const uint32_t received = link_.counters.frames_received;
    feed(from_smp(3, {3, 0, 0x40}));
    feed(from_smp(3, {0}));
    EXPECT_EQ(link_.counters.frames_received, received + 2);
    EXPECT_TRUE(wire_.empty());
    // A write whose length runs past the payload is ignored.
    feed(from_smp(3, {3, 1, 9, 0, 0, 0, 0, 0, 1}));
    // The write claims 9 data bytes where 1 is present: header and data would need 17 bytes, and
    // the payload has 9.
    EXPECT_TRUE(wire_.empty());
}

}  // namespace
