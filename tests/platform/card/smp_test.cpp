// The management controller behind the byte FIFO, spoken to as the driver's link does: the example
// frames byte for byte, the transmit FIFO's room, stuffing both ways, the commands and their objects,
// the node tree, the frames the controller refuses, and every fault mode of its answers.
#include "card_fixture.h"
#include "nrvplat/kernel.h"

namespace {

// Talks to the management controller through two registers, a data port and a status port, and
// checks the bytes that come back. A request is built by frame(), has its 0x43 bytes doubled by
// stuff() and goes out while the transmit FIFO has room; drain() then collects the answer and
// parse() undoes the stuffing and splits it. Time moves only when a helper or test advances the
// clock, so waiting for room or for an answer means advancing it. Derived fixtures change the
// card's configuration before it is built: no controller, a boot loader, or a tree of nodes.
constexpr uint32_t kData = 0x1018, kStatus = 0x1020;
constexpr uint32_t kRxEmpty = 1, kTxFull = 8;
constexpr uint64_t kPass = 200000;   // the driver's 20 ms sleep, in 100 ns units

// Ones' complement sum of little-endian 16-bit words, then inverted; an odd last byte counts as
// the low half of a word. The 19 bytes of the first hello frame below sum to 0x664F, which inverts
// to 0x99B0 and is sent low byte first as b0 99.
uint16_t checksum(const std::vector<uint8_t>& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
        // One fold per word is enough: the largest sum, 0xFFFF + 0xFFFF = 0x1FFFE, folds to
        // 0xFFFF, so the carry never builds up.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// A frame as the driver's pmp_send builds it, checksum included (not stuffed).
std::vector<uint8_t> frame(const std::vector<uint8_t>& dest, const std::vector<uint8_t>& src,
                           std::vector<uint8_t> header, const std::vector<uint8_t>& payload) {
    // Layout: three fixed bytes, destination length and address, source length and address, the
    // three header bytes, payload length, payload, checksum. Lengths are single bytes, and the
    // checksum covers everything before it in unstuffed form.
    std::vector<uint8_t> f{0x43, 0x21, 0x01, static_cast<uint8_t>(dest.size())};
    f.insert(f.end(), dest.begin(), dest.end());
    f.push_back(static_cast<uint8_t>(src.size()));
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), header.begin(), header.end());
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t sum = checksum(f);
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(static_cast<uint8_t>(sum >> 8));
    return f;
}

// Doubles every 0x43 except the one that opens the frame, checksum bytes included, so a single
// 0x43 can only mean a start. For example 43 21 43 05 becomes 43 21 43 43 05.
std::vector<uint8_t> stuff(const std::vector<uint8_t>& f) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < f.size(); ++i) {
        out.push_back(f[i]);
        if (i > 0 && f[i] == 0x43) out.push_back(0x43);
    }
    return out;
}

// The 8-byte head shared by reads and writes: key, 0 for a read, byte count, sequence number, then
// the offset in little-endian order. A read here asks for 0x40 = 64 bytes, whatever the object's
// size.
std::vector<uint8_t> read_request(uint8_t key, uint8_t seq, uint32_t offset) {
    return {key, 0, 0x40, seq, uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)};
}
// Same head with 1 for a write and the data's own length, followed by the data. The length is one
// byte, so data must stay under 256 bytes.
std::vector<uint8_t> write_request(uint8_t key, uint8_t seq, uint32_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p{key, 1, uint8_t(data.size()), seq, uint8_t(offset), uint8_t(offset >> 8),
                           uint8_t(offset >> 16), uint8_t(offset >> 24)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

const std::vector<uint8_t> kDriver{5, 2}, kNode{5};
// Answers come back with the last two bytes swapped, 0, 3, 4, as the descriptor test checks.
const std::vector<uint8_t> kRequestHeader{0x00, 0x04, 0x03};

// checksum_ok stays false when parsing stops early, so a missing or cut answer can't pass for a
// good one; its payload is then empty.
struct Answer {
    std::vector<uint8_t> dest, src, header, payload;
    bool checksum_ok = false;
};

class SmpTest : public CardTest {
protected:
    void configure_card(nrvcard::CardConfig& c) override {
        c.smp_present = true;
        configure_smp(c);
    }
    // Hook for derived fixtures; it runs after smp_present is set, so an override can rely on the
    // controller being configured.
    virtual void configure_smp(nrvcard::CardConfig& c) { (void)c; }

    // The transmit side as smp_transmit and pmp_flush: a byte while bit 3 is clear, else the next pass.
    void send_raw(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            while (reg_read(0, kStatus) & kTxFull) nrvplat::clock_advance(kPass);
            reg_write(0, kData, b);
        }
    }
    void send(const std::vector<uint8_t>& f) { send_raw(stuff(f)); }
    // The bytes that arrive within the driver's 13 passes of 20 ms.
    std::vector<uint8_t> drain(unsigned passes = 13) {
        std::vector<uint8_t> got;
        for (unsigned p = 0; p < passes; ++p) {
            while (!(reg_read(0, kStatus) & kRxEmpty)) got.push_back(static_cast<uint8_t>(reg_read(0, kData)));
            // Returns the first batch found and doesn't wait for more, so a frame still arriving
            // would be cut here. With 13 passes the FIFO is polled at 0, 20, ... 240 ms, and the
            // clock ends at 260 ms.
            if (!got.empty()) return got;
            nrvplat::clock_advance(kPass);
        }
        return got;
    }
    // Unstuffs and parses one answer.
    static Answer parse(const std::vector<uint8_t>& wire) {
        std::vector<uint8_t> f;
        for (size_t i = 0; i < wire.size(); ++i) {
            f.push_back(wire[i]);
            // Drops the byte after each 0x43 past the first without checking that it is a second
            // 0x43, so a lone escape also loses its neighbour.
            if (i > 0 && wire[i] == 0x43) ++i;
        }
        Answer a;
        // The fixed parts take 11 bytes when both addresses are empty; anything under 12 is
        // returned as an empty answer, including no bytes at all.
        if (f.size() < 12) return a;
        size_t at = 3;
        // The byte at index at holds the address length and the address follows, so each step
        // moves on by 1 + f[at].
        a.dest.assign(f.begin() + at + 1, f.begin() + at + 1 + f[at]);
        at += 1 + f[at];
        a.src.assign(f.begin() + at + 1, f.begin() + at + 1 + f[at]);
        at += 1 + f[at];
        a.header.assign(f.begin() + at, f.begin() + at + 3);
        at += 3;
        const size_t l = f[at++];
        if (f.size() < at + l + 2) return a;
        a.payload.assign(f.begin() + at, f.begin() + at + l);
        const std::vector<uint8_t> body(f.begin(), f.begin() + at + l);
        // The checksum arrives low byte first and is compared with one computed over the unstuffed
        // bytes before it.
        a.checksum_ok = checksum(body) == (f[at + l] | f[at + l + 1] << 8);
        return a;
    }
    Answer ask(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& to = kNode) {
        send(frame(to, kDriver, kRequestHeader, payload));
        return parse(drain());
    }
    // smp_read_block: 64-byte pieces until one comes back short.
    std::vector<uint8_t> read_block(uint8_t key, uint32_t offset, size_t size, const std::vector<uint8_t>& to = kNode) {
        std::vector<uint8_t> out;
        while (out.size() < size) {
            const Answer a = ask(read_request(key, ++seq_, offset + static_cast<uint32_t>(out.size())), to);
            EXPECT_TRUE(a.checksum_ok);
            // A payload shorter than the 8-byte head means no usable answer, so the loop ends with
            // what it has instead of asking forever.
            if (a.payload.size() < 8) break;
            out.insert(out.end(), a.payload.begin() + 8, a.payload.end());
            // A count below 64 marks the object's end. A 15-byte object takes one request, while a
            // full 1024-byte image takes 16 and ends on the size test instead.
            if (a.payload[2] < 64) break;
        }
        return out;
    }
    // Incremented before each use, so requests carry 1, 2, 3 and so on, wrapping after 255; tests
    // compare it with the number echoed in the answer.
    uint8_t seq_ = 0;
};

class NoSmpTest : public CardTest {};
class BootLoaderTest : public SmpTest {
    void configure_smp(nrvcard::CardConfig& c) override { c.board.smp_boot_loader = true; }
};
// A controller {1} above an adapter node {1, 4} above the driver, which hangs off port 7.
class TreeTest : public SmpTest {
    void configure_smp(nrvcard::CardConfig& c) override {
        nrvcard::SmpNode root;
        root.address = {1};
        root.kind = 0;
        root.mids = {nrvcard::default_mid_image()};
        nrvcard::SmpNode adapter;
        adapter.address = {1, 4};
        adapter.kind = 2;
        adapter.flags = 0x4001;
        adapter.rails = {{29, 11900}, {30, 2000}, {31, 12100}};
        c.board.smp_nodes = {root, adapter};
        // Port 7 under node {1, 4} makes the driver's address {1, 4, 7}.
        c.board.driver_port = 7;
    }
};

}  // namespace

TEST_F(SmpTest, HelloAndDescriptorAsTheExampleFrames) {
    send_raw(cardtest::hex_bytes("43 21 01 01 00 01 00 00 03 03 08 00 00 40 00 00 00 00 00 b0 99"));
    // The payload has 0x0b = 11 bytes: the 8-byte head and three of data, 02 05 02, which is a
    // length of 2 and the driver's assigned address {5, 2}.
    EXPECT_EQ(drain(), cardtest::hex_bytes("43 21 01 01 00 01 05 00 03 03 0b 00 01 03 00 00 00 00 00 02 05 02 a2 d2"));

    send_raw(cardtest::hex_bytes("43 21 01 01 05 02 05 02 00 04 03 08 01 00 40 01 00 00 00 00 6d cc"));
    const Answer a = parse(drain());
    ASSERT_TRUE(a.checksum_ok);
    EXPECT_EQ(a.dest, kDriver);
    EXPECT_EQ(a.src, kNode);
    EXPECT_EQ(a.header, (std::vector<uint8_t>{0, 3, 4}));
    // The answer repeats the 8-byte head before the data, and its third byte gives the bytes
    // returned, 31, not the 64 requested.
    ASSERT_EQ(a.payload.size(), 8u + 31u);
    EXPECT_EQ(std::vector<uint8_t>(a.payload.begin(), a.payload.begin() + 4), (std::vector<uint8_t>{1, 0, 31, 1}));
    const uint8_t* d = &a.payload[8];
    EXPECT_EQ(d[1], 0) << "a controller node";
    EXPECT_EQ(d[3] | d[4] << 8 | d[5] << 16 | d[6] << 24, 0x3) << "rails and temperatures";
    EXPECT_EQ(d[12], 1) << "one MID slot, its own";
    EXPECT_EQ(d[14], 0) << "no NAND modules";
}

// The transmit FIFO takes 16 bytes; the link drains a byte each 10 us, so a long frame needs the
// driver's flush to resume after a pass. A byte written into a full FIFO is lost.
TEST_F(SmpTest, TransmitFifoFillsAndDrains) {
    const std::vector<uint8_t> f = stuff(frame(kNode, kDriver, kRequestHeader, read_request(9, 1, 0)));
    ASSERT_GT(f.size(), 16u);
    for (size_t i = 0; i < 16; ++i) reg_write(0, kData, f[i]);
    EXPECT_TRUE(reg_read(0, kStatus) & kTxFull);
    nrvplat::clock_advance(100);   // 10 us: one byte left
    EXPECT_FALSE(reg_read(0, kStatus) & kTxFull);
    // send_raw and not send: f is already stuffed, and stuffing the tail again would double its
    // 0x43 bytes a second time.
    send_raw(std::vector<uint8_t>(f.begin() + 16, f.end()));
    const Answer a = parse(drain());
    ASSERT_TRUE(a.checksum_ok);
    EXPECT_EQ(a.payload[2], 20) << "four temperature records";

    card().allow_violations(true);
    // No clock advance between the writes, so nothing drains: 16 bytes fill the FIFO and the 17th
    // is the one lost.
    for (int i = 0; i < 17; ++i) reg_write(0, kData, 0x43);
    EXPECT_TRUE(has_violation("smp.tx_full"));
    reg_read(0, kData);
    EXPECT_TRUE(has_violation("smp.rx_empty")) << "a read while the receive FIFO is empty";
}

TEST_F(SmpTest, ManufacturingDataSlotsReadAndWriteInPieces) {
    EXPECT_EQ(read_block(7, 0, 1024), nrvcard::default_mid_image()) << "slot 0: the node's own image";
    // The top byte of the offset selects the slot, so 1 << 24 is offset 0 of slot 1.
    EXPECT_TRUE(read_block(7, 1u << 24, 1024).empty()) << "no module in slot 1";
    // A piece written at offset 64 of slot 0: it carries a 0x43, stuffed on the way in.
    std::vector<uint8_t> piece(64, 0x43);
    // The data now opens with 43 21, the same bytes as a frame, so only the stuffing keeps it from
    // looking like a new start.
    piece[1] = 0x21;
    const Answer w = ask(write_request(7, ++seq_, 64, piece));
    ASSERT_TRUE(w.checksum_ok);
    EXPECT_EQ(w.payload, (std::vector<uint8_t>{7, 1, 0, seq_, 64, 0, 0, 0})) << "a write answer";
    // Reads the object straight from the card, which checks the write separately from the link's
    // read path.
    const std::vector<uint8_t> slot = card().smp_object(kNode, 7, 0);
    EXPECT_EQ(std::vector<uint8_t>(slot.begin() + 64, slot.begin() + 128), piece);
    // Read back through the link: the answer stuffs the 0x43 bytes and they arrive intact.
    EXPECT_EQ(read_block(7, 64, 64), piece);
}

TEST_F(SmpTest, SensorRecordsLightsPowerLimitAndEndurance) {
    const std::vector<uint8_t> rails = read_block(8, 0, 640);
    ASSERT_EQ(rails.size(), 15u) << "three 5-byte records, exactly the object's bytes";
    EXPECT_EQ(rails[0], 29);
    // A record starts with an id byte and a little-endian 16-bit value, so index 10 is the id of
    // the third one.
    EXPECT_EQ(rails[1] | rails[2] << 8, 12150);
    EXPECT_EQ(rails[10], 31);
    const std::vector<uint8_t> temps = read_block(9, 0, 256);
    ASSERT_EQ(temps.size(), 20u);
    EXPECT_EQ(temps[5], 137);
    EXPECT_EQ(temps[6] | temps[7] << 8, 450) << "tenths of a degree";
    EXPECT_TRUE(read_block(34, 0, 256).empty()) << "no fans";

    // For this key the offset is a bit mask, not a byte position: 1 << 3 sends 8, and the value
    // lands in byte 3 of the object.
    EXPECT_EQ(ask(write_request(10, ++seq_, 1u << 3, {2})).payload[1], 1);
    EXPECT_EQ(card().smp_object(kNode, 10)[3], 2) << "light 3";
    EXPECT_EQ(ask(write_request(32, ++seq_, 0, {0x26, 0x60, 0, 0, 0xC2, 0x5F, 0, 0})).payload[1], 1);
    EXPECT_EQ(read_block(32, 0, 8), (std::vector<uint8_t>{0x26, 0x60, 0, 0, 0xC2, 0x5F, 0, 0}));
    const std::vector<uint8_t> report{1, 2, 3, 4, 5, 6, 7, 8, 95, 0};
    EXPECT_EQ(ask(write_request(43, ++seq_, 0, report)).payload[1], 1);
    EXPECT_EQ(card().smp_object(kNode, 43), report);
}

TEST_F(TreeTest, AncestorsAnswerAtTheirAddressesAndTheNearestAssignsTheDriversAddress) {
    send(frame({0}, {0}, {0, 3, 3}, {0, 0, 0x40, 0, 0, 0, 0, 0}));
    const Answer hello = parse(drain());
    EXPECT_EQ(hello.src, (std::vector<uint8_t>{1, 4}));
    EXPECT_EQ(std::vector<uint8_t>(hello.payload.begin() + 8, hello.payload.end()), (std::vector<uint8_t>{3, 1, 4, 7}));
    const std::vector<uint8_t> driver{1, 4, 7};
    // ask() would send from {5, 2}, so this helper uses the address the hello assigned as the
    // source.
    auto read_from = [&](const std::vector<uint8_t>& node, uint8_t key) {
        send(frame(node, driver, kRequestHeader, read_request(key, ++seq_, 0)));
        return parse(drain());
    };
    const Answer adapter = read_from({1, 4}, 1);
    EXPECT_EQ(adapter.payload[8 + 1], 2) << "kind adapter";
    EXPECT_EQ(adapter.dest, driver);
    const Answer root = read_from({1}, 1);
    EXPECT_EQ(root.payload[8 + 1], 0) << "kind controller";
    const Answer power = read_from({1, 4}, 8);
    EXPECT_EQ(power.payload[8 + 10], 31);
    EXPECT_EQ(power.payload[8 + 11] | power.payload[8 + 12] << 8, 12100) << "external 12 V";
    // The port list: the root's one child link is port 4, the adapter's the driver's 7.
    const Answer ports = read_from({1}, 3);
    EXPECT_EQ(std::vector<uint8_t>(ports.payload.begin() + 8, ports.payload.end()), (std::vector<uint8_t>{4, 0}));
}

// Frames the driver must never send: each is dropped, nothing answers, and the checker names it.
TEST_F(SmpTest, MalformedRequestsAreDroppedAndNamed) {
    card().allow_violations(true);
    // Each frame has one defect. The first carries 73 payload bytes, one more than the 8-byte head
    // and 64 bytes of data that a full write piece uses.
    const struct {
        std::vector<uint8_t> wire;
        const char* check;
    } cases[] = {
        {stuff(frame(kNode, kDriver, kRequestHeader, std::vector<uint8_t>(73, 1))), "smp.frame_length"},
        {[] {
             auto f = frame(kNode, kDriver, kRequestHeader, read_request(1, 1, 0));
             // Flipped before stuffing, so the frame stays well formed on the wire and only its
             // checksum is wrong.
             f.back() ^= 1;
             return stuff(f);
         }(),
         "smp.checksum"},
        {stuff(frame({9}, kDriver, kRequestHeader, read_request(1, 1, 0))), "smp.unroutable"},
        {stuff(frame(kNode, kDriver, kRequestHeader, read_request(99, 1, 0))), "smp.unknown_command"},
        {stuff(frame(kNode, kDriver, {0, 4, 6}, read_request(1, 1, 0))), "smp.port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        // Cleared for each case, so a name found afterwards belongs to this frame and not to an
        // earlier one.
        card().clear_violations();
        send_raw(c.wire);
        EXPECT_TRUE(drain().empty());
        EXPECT_TRUE(has_violation(c.check));
    }
    // The link resynchronises: the next good request is answered.
    EXPECT_TRUE(ask(read_request(1, ++seq_, 0)).checksum_ok);
}

// Every fault mode of an answer, as the driver's receiver and matcher meet it.
TEST_F(SmpTest, AnswerFaults) {
    // Only builds the fault; it takes effect when passed to card().inject. Command 1 is the key of
    // the descriptor reads used below.
    auto inject = [&](nrvcard::FaultKind kind, uint8_t command = 1) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.command = command;
        return f;
    };
    card().inject(inject(nrvcard::FaultKind::smp_drop));
    EXPECT_TRUE(drain(1).empty() && ask(read_request(1, ++seq_, 0)).payload.empty()) << "dropped";
    EXPECT_FALSE(ask(read_request(1, ++seq_, 0)).payload.empty()) << "one-shot";

    card().inject(inject(nrvcard::FaultKind::smp_bad_checksum));
    EXPECT_FALSE(ask(read_request(1, ++seq_, 0)).checksum_ok);

    card().inject(inject(nrvcard::FaultKind::smp_stale_sequence));
    const Answer stale = ask(read_request(1, ++seq_, 0));
    EXPECT_TRUE(stale.checksum_ok);
    // The cast matters because seq_ - 1 is an int: with seq_ at 0 it would be -1, not the 255 on
    // the wire.
    EXPECT_EQ(stale.payload[3], uint8_t(seq_ - 1));

    card().inject(inject(nrvcard::FaultKind::smp_long_length));
    const Answer long_length = ask(read_request(1, ++seq_, 0));
    EXPECT_TRUE(long_length.checksum_ok);
    EXPECT_EQ(long_length.payload[2], 255);
    // The frame's own length byte is still right, so parse() finds the 31 bytes really sent
    // although the head claims 255.
    EXPECT_EQ(long_length.payload.size(), 8u + 31u) << "with fewer data bytes";

    card().inject(inject(nrvcard::FaultKind::smp_lone_escape));
    send(frame(kNode, kDriver, kRequestHeader, read_request(1, ++seq_, 0)));
    const std::vector<uint8_t> wire = drain();
    size_t lone = 0;
    // Starts at 1 to skip the frame's opening 0x43, and looks at both neighbours so that neither
    // half of a doubled pair is counted.
    for (size_t i = 1; i + 1 < wire.size(); ++i) {
        if (wire[i] == 0x43 && wire[i + 1] != 0x43 && wire[i - 1] != 0x43) ++lone;
    }
    EXPECT_EQ(lone, 1u) << "a single 0x43 followed by another byte inside the frame";

    nrvcard::Fault slow = inject(nrvcard::FaultKind::smp_slow);
    slow.delay_us = 300000;   // longer than the driver's 13 passes
    card().inject(slow);
    send(frame(kNode, kDriver, kRequestHeader, read_request(1, ++seq_, 0)));
    EXPECT_TRUE(drain().empty()) << "not within 260 ms";
    // The first drain ended at 260 ms, so the answer delayed by 300 ms falls into this second
    // window.
    EXPECT_TRUE(parse(drain()).checksum_ok) << "it comes later";

    // One sensor row fails: command 9 of the node goes unanswered while command 8 answers.
    nrvcard::Fault row = inject(nrvcard::FaultKind::smp_drop, 9);
    row.where.node = 1;
    // Sticky, so the fault stays in force after its first match, unlike the one-shot drop above.
    row.sticky = true;
    card().inject(row);
    EXPECT_TRUE(ask(read_request(9, ++seq_, 0)).payload.empty());
    EXPECT_TRUE(ask(read_request(8, ++seq_, 0)).checksum_ok);
}

TEST_F(NoSmpTest, FifoIsSilentWithoutAController) {
    EXPECT_FALSE(reg_read(0, 0x1204) & (1u << 28));
    for (uint8_t b : stuff(frame({0}, {0}, {0, 3, 3}, {0, 0, 0x40, 0, 0, 0, 0, 0}))) reg_write(0, kData, b);
    nrvplat::clock_advance(13 * kPass);
    EXPECT_TRUE(reg_read(0, kStatus) & kRxEmpty);
    // Without a controller, its two-wire address 0x88 is silent as well as the FIFO.
    EXPECT_FALSE(twowire().probe(0x88));
}

TEST_F(BootLoaderTest, BootLoaderAnswersAt8AAndTheFifoIsSilent) {
    cardtest::TwoWireDriver bus = twowire();
    EXPECT_FALSE(bus.probe(0x88));
    // The boot loader takes 0x8A instead of 0x88; the running controller in the last test does the
    // reverse.
    EXPECT_TRUE(bus.probe(0x8A));
    uint8_t mode[4] = {};
    EXPECT_TRUE(bus.read_bytes(0x8A, 0x10, mode, 4));
    send(frame({0}, {0}, {0, 3, 3}, {0, 0, 0x40, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(drain().empty());
}

TEST_F(SmpTest, PortAnswersItsStatusByteOnTheBus) {
    cardtest::TwoWireDriver bus = twowire();
    // Preset to a value other than the expected 0, so the check fails if the read leaves it
    // untouched.
    uint8_t status = 0xAA;
    // S, 0x88, 0x04, Sr, 0x89, byte + NACK, P.
    EXPECT_TRUE(bus.read_bytes(0x88, 0x04, &status, 1));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(bus.probe(0x8A));
}
