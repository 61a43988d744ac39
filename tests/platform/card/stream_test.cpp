// The card's packetizer and depacketizer driven through the command ring as the driver drives them:
// packet runs written over banks and pages and read back with the header check and the skip carry,
// zero fills and sync pads, header mismatch records, read slots in fetch order, refused words.
#include <algorithm>
#include <set>

#include "card_fixture.h"

using namespace cardtest;

namespace {

constexpr uint32_t kBankEnable = 0x124, kReadLen0 = 0x180, kBankCmd = 0x190, kPadMask1 = 0x194, kBankAddr = 0x91C;
constexpr uint32_t kFlushCmd = 0xD00, kFlushLen0 = 0xD04, kFlushReq = 0xD0C, kFlushMask1 = 0xDB8, kFlushAddr = 0xDC0;
constexpr uint32_t kPktzCmd = 0x300, kPktzLba = 0x308, kPktzOp = 0x30C;
constexpr uint32_t kDpktCmd = 0x340, kDpktLba = 0x348, kDpktOp = 0x34C;
constexpr uint32_t kEccModeWord = 0x41C;
constexpr uint32_t kPktzLayout = 0x1548, kPktzDataPads = 0x1580, kPktzParity = 0x1584;
constexpr uint32_t kDpktLayout = 0x1558, kDpktDataPads = 0x1588, kDpktOffset = 0x158C;

// Default card: 4 banks, 7 data pads + parity pad 7, 64 pages per block; ECC chunks of 512 data bytes.
constexpr unsigned kBanks = 4, kDataPads = 7, kPaddedPads = 8;
constexpr uint32_t kDataMask = 0x7F, kParity = 7, kAllPads = 0xFF;
constexpr uint32_t kChunk = 512, kRawChunk = 576;
// Test pages: 4096 data bytes each, striped over the banks.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPayload = 512, kPacket = kPayload + 8;

constexpr uint32_t kData = 0, kZero = 1, kPackets = 2, kSkip = 3;   // card-side kinds
constexpr uint32_t kCodeMismatch = 0x2C, kCodeFlushPages = 0x2D, kCodeC2h = 0x5B;

uint32_t cycle(uint32_t byte) { return (byte & 0xFF) * 0x01010101u; }
uint32_t word(uint32_t kind, uint32_t count, uint32_t unit_words) {
    return 0x10000000u | kind | count << 3 | unit_words << 18;
}
uint32_t row(uint32_t block, uint32_t page) { return block << 6 | page; }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

// Parameter: ECC on (0x41C = 4: the layouts count raw chunks of 576 bytes, the streams data bytes).
class StreamTest : public CardTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CardTest::SetUp();
        if (HasFatalFailure()) return;
        host_ = dma_buffer(1 << 20);
        out_ = dma_buffer(1 << 20);
        bring_up();
    }
    void bring_up() {
        start_engines(0);
        reg_write(0, kBankEnable, (1u << kBanks) - 1);
        ecc_ = GetParam();
        reg_write(0, kEccModeWord, ecc_ ? 4 : 0);
        std::fill(out_.va, out_.va + out_.size, 0);
        host_used_ = out_used_ = 0;
        carry_ = dpkt_words_ = 0;
    }
    // A new card, as after a machine restart.
    void fresh() {
        make_card(nrvcard::CardConfig{});
        bring_up();
    }

    // ---- Host memory: bytes put in host_ for H2C, C2H written into out_ ----
    uint64_t stage(const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), host_.va + host_used_);
        const uint64_t pa = host_.pa + host_used_;
        host_used_ += (bytes.size() + 7) / 8 * 8;
        return pa;
    }
    std::vector<uint8_t> received(size_t offset, size_t n) const {
        return std::vector<uint8_t>(out_.va + offset, out_.va + offset + n);
    }
    void c2h(uint32_t n) {
        queue_c2h(0, out_.pa + out_used_, n, true);
        out_used_ += n;
    }

    // ---- Program side ----
    // Page k of the LEB: bank k mod banks, page k / banks of block 0.
    static unsigned bank_of(uint32_t k) { return k % kBanks; }
    static uint32_t row_of(uint32_t k) { return row(0, k / kBanks); }
    // In-page data offsets as raw offsets: each whole chunk before brings its parity area.
    uint32_t raw(uint32_t offset) const { return ecc_ ? offset / kChunk * kRawChunk + offset % kChunk : offset; }
    void arm(uint32_t k, uint32_t bytes = kPage) {
        const uint32_t u = raw(bytes);
        const uint32_t t = (u + kDataPads - 1) / kDataPads * kPaddedPads;
        queue_reg(0, kPktzLayout, u / 8 | (t / 8) << 16);
        queue_reg(0, kPktzDataPads, kDataMask);
        queue_reg(0, kPktzParity, kParity);
        queue_reg(0, kFlushLen0, t / kPaddedPads);
        for (uint32_t i = 0; i < 3; ++i) queue_reg(0, kFlushAddr + 4 * i, cycle(row_of(k) >> (8 * i)));
        queue_reg(0, kFlushMask1, kAllPads);
        queue_reg(0, kFlushCmd, bank_of(k) << 28 | 0x07EFFFF0 | 1);
    }
    void flush() { queue_reg(0, kFlushReq, 55); }
    // Byte lengths as the driver splits them: below 4 KiB one word, else 4 KiB units and the rest.
    template <class Emit>
    static void split(uint32_t kind, uint32_t n, Emit emit) {
        if (n < 4096) return emit(word(kind, 1, n / 8));
        emit(word(kind, n >> 12, 512));
        if (n & 0xFFF) emit(word(kind, 1, (n & 0xFFF) / 8));
    }
    void pktz(uint32_t w) { queue_reg(0, kPktzCmd, w); }
    // Page 1 as the zero-fill tests write it: 128 bytes of zeros, then its own data (pattern 2).
    void expect_page1_starts_with_zero_fill() {
        read_page(1, 0, 256);
        dpkt_bytes(kData, 256);
        c2h(256);
        kick(0);
        std::vector<uint8_t> want(128, 0);
        const std::vector<uint8_t> next = pattern(128, 2);
        want.insert(want.end(), next.begin(), next.end());
        EXPECT_EQ(received(0, 256), want);
    }
    void write_data(const std::vector<uint8_t>& bytes) {
        split(kData, (uint32_t)bytes.size(), [&](uint32_t w) { pktz(w); });
        queue_h2c(0, stage(bytes), (uint32_t)bytes.size(), false);
    }
    void zero_fill(uint32_t n) {
        split(kZero, n, [&](uint32_t w) { pktz(w); });
    }
    // Flush-pages words for n bytes: units of 4096 / chunk chunks, then one unit of the rest's chunks.
    void sync_pads(uint32_t n) {
        const uint32_t u = n / 4096, r = n % 4096, k = 4096 / kChunk;
        if (n < 4096) return pktz(0x10000001u | 1u << 3 | (r / kChunk) << 18);
        pktz(0x10000001u | u << 3 | k << 18);
        if (r) pktz(0x10000001u | 1u << 3 | (r / kChunk) << 18);
    }
    void write_packets(uint64_t lba, uint8_t op, const std::vector<uint8_t>& payloads) {
        queue_reg(0, kPktzLba, (uint32_t)lba);
        queue_reg(0, kPktzOp, op | (uint32_t)(lba >> 48 & 0xFF) << 8 | (uint32_t)(lba >> 32 & 0xFFFF) << 16);
        pktz(word(kPackets, (uint32_t)(payloads.size() / kPayload), kPayload / 8));
        queue_h2c(0, stage(payloads), (uint32_t)payloads.size(), false);
    }

    // ---- Read side ----
    void dpkt(uint32_t w) {
        queue_reg(0, kDpktCmd, w);
        dpkt_words_++;
    }
    void dpkt_bytes(uint32_t kind, uint32_t n) {
        split(kind, n, [&](uint32_t w) { dpkt(w); });
    }
    // Returns the depacketizer tag the kind-2 word takes.
    uint32_t dpkt_packets(uint64_t lba, uint8_t op, uint32_t packets) {
        queue_reg(0, kDpktLba, (uint32_t)lba);
        queue_reg(0, kDpktOp, op | (uint32_t)(lba >> 48 & 0xFF) << 8 | (uint32_t)(lba >> 32 & 0xFFFF) << 16);
        const uint32_t tag = dpkt_words_;
        dpkt(word(kPackets, packets, kPayload / 8));
        return tag;
    }
    // One page read of m bytes at in-page offset l (single plane, the driver's layout words).
    void read_page(uint32_t k, uint32_t data_offset, uint32_t data_bytes) {
        const uint32_t l = raw(data_offset), m = raw(data_offset + data_bytes) - l;
        const uint32_t d = l % kDataPads, o = l / kDataPads, e = (d + m + kDataPads - 1) / kDataPads;
        const uint32_t t = e * kPaddedPads;
        const unsigned b = bank_of(k);
        queue_reg(0, kDpktLayout, m / 8 | (t / 8) << 16);
        queue_reg(0, kDpktDataPads, kDataMask);
        queue_reg(0, kDpktOffset, d);
        queue_reg(0, kReadLen0, t / kPaddedPads);
        const uint32_t rw = row_of(k);
        for (uint32_t c : {o & 0xFF, o >> 8, rw & 0xFF, rw >> 8 & 0xFF, rw >> 16}) {
            queue_reg(0, kBankAddr + 32 * b, cycle(c));
        }
        queue_reg(0, kPadMask1, kAllPads);
        queue_reg(0, kBankCmd, b << 28 | 0x07EFFFE0 | 0);
    }
    // The pages covering LEB bytes [start, start + n).
    void read_range(uint32_t start, uint32_t n) {
        while (n) {
            const uint32_t k = start / kPage, l = start % kPage, m = std::min(kPage - l, n);
            read_page(k, l, m);
            start += m;
            n -= m;
        }
    }
    // A packet read as the driver issues it: whole chunks from the flash, the skip carried in from the
    // previous read and the new one left for the next, the header check, one C2H descriptor.
    uint32_t read_packets(uint32_t first, uint32_t packets, uint64_t lba0, uint8_t op) {
        const uint32_t offset = first * kPacket, r = offset % kChunk, total = packets * kPacket + r;
        carry_ += r;
        if (carry_) dpkt_bytes(kSkip, carry_);
        const uint32_t rounded = (total + kChunk - 1) / kChunk * kChunk;
        carry_ = rounded - total;
        read_range(offset - r, rounded);
        const uint32_t tag = dpkt_packets(lba0 + first, op, packets);
        c2h(packets * kPayload);
        kick(0);
        return tag;
    }

    std::vector<uint32_t> words() { return take_words(0); }

    DmaBuffer host_, out_;
    size_t host_used_ = 0, out_used_ = 0;
    uint32_t carry_ = 0;
    uint32_t dpkt_words_ = 0;
    bool ecc_ = false;
};

// Twenty packets over three pages of three banks (packets split at page ends), the last page completed by
// a sync pad; read back in three reads whose skips carry from one to the next.
TEST_P(StreamTest, PacketsRoundTripAcrossBanksAndPagesWithSkipCarry) {
    const uint64_t lba = 0x00ABCDEF00000010ull;
    const uint8_t op = 0x21;
    const std::vector<uint8_t> payloads = pattern(20 * kPayload, 3);
    write_packets(lba, op, payloads);
    arm(0);
    flush();
    arm(1);
    flush();
    arm(2);
    flush();
    sync_pads(3 * kPage - 20 * kPacket);   // 1888 bytes: one word of 3 chunks after the partial one
    kick(0);

    std::vector<uint32_t> w = words();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(std::set<uint32_t>(w.begin(), w.begin() + 3),
              (std::set<uint32_t>{0x20 | 1u << 8, 0x21 | 1u << 8, 0x22 | 1u << 8}));
    EXPECT_EQ(w[3], kCodeFlushPages | 1u << 8) << "'-' follows the padded page's program";
    for (unsigned b = 0; b < 3; ++b) EXPECT_EQ(card().bank_completed(0, b), 1u);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);

    // [0,3) leaves 488 bytes of its last chunk; [3,10) skips them and 24 of its own; [10,20) likewise.
    const uint32_t runs[][2] = {{0, 3}, {3, 7}, {10, 10}};
    uint32_t done = 0;
    for (const auto& run : runs) {
        read_packets(run[0], run[1], lba, op);
        EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | (done + 1) << 8})) << "packets from " << run[0];
        done++;
    }
    EXPECT_EQ(received(0, payloads.size()), payloads);

    // The stored header is the card's: opcode, LBA bits 48-55, 32-47 and 0-31, little-endian.
    read_page(0, 0, kChunk);
    dpkt_bytes(kSkip, carry_);   // the previous read's leftover comes first
    dpkt_bytes(kData, 8);
    dpkt_bytes(kSkip, kChunk - 8);
    c2h(8);
    kick(0);
    EXPECT_EQ(received(payloads.size(), 8), (std::vector<uint8_t>{0x21, 0xAB, 0xEF, 0xCD, 0x10, 0, 0, 0}));
}

// A corrupted stored header makes the check post one ',' record for the first bad packet of the word,
// before the '[' of the read, and the payloads are delivered all the same.
TEST_P(StreamTest, HeaderMismatchPostsItsRecordBeforeTheRead) {
    const uint64_t lba = 0x7FFFFFF0ull;
    const uint8_t op = 0x30;
    const std::vector<uint8_t> payloads = pattern(5 * kPayload, 9);
    arm(0);
    write_packets(lba, op, std::vector<uint8_t>(payloads.begin(), payloads.begin() + 2 * kPayload));
    kick(0);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::header_corruption;
    f.payload = {0x100};
    card().inject(f);
    write_packets(lba + 2, op, std::vector<uint8_t>(payloads.begin() + 2 * kPayload, payloads.end()));
    zero_fill(kPage - 5 * kPacket);
    flush();
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20 | 1u << 8}));

    const uint32_t tag = read_packets(0, 5, lba, op);
    EXPECT_EQ(tag, 0u);
    const uint32_t code = take_word(0);
    EXPECT_EQ(code, kCodeMismatch | 2u << 8 | tag << 16);
    const std::vector<uint32_t> body = take_body(0, 4);
    EXPECT_EQ(body, (std::vector<uint32_t>{op, (uint32_t)(lba + 2) ^ 0x100, op, (uint32_t)(lba + 2)}));
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 1u << 8}));
    EXPECT_EQ(received(0, payloads.size()), payloads);

    // Only the opcode's high nibble counts: a low-nibble difference (bit 3) passes the check.
    read_packets(0, 2, lba, op | 0x08);
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 2u << 8}));
    // Another opcode fails at the first packet; the record carries this word's tag.
    const uint32_t tag2 = read_packets(0, 1, lba, 0x40);
    EXPECT_EQ(take_word(0), kCodeMismatch | 0u << 8 | tag2 << 16);
    EXPECT_EQ(take_body(0, 4), (std::vector<uint32_t>{op, (uint32_t)lba, 0x40, (uint32_t)lba}));
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 3u << 8}));
}

// Kind-1 words: a zero fill anywhere but straight after a 55 into a partial page; a sync pad completes
// the partial chunk and adds its chunks, never past the page end; one that falls short is reported.
TEST_P(StreamTest, ZeroFillsAndSyncPads) {
    struct Case {
        const char* name;
        uint32_t page_bytes;
        uint32_t data;          // bytes written before the 55
        bool zero_before;       // a 64-byte zero fill before the data (never a sync pad)
        uint32_t between;       // data bytes written between the 55 and the kind-1 words
        uint32_t pad_bytes;     // sync-pad words for this many bytes after the 55
        bool programmed;        // the page is complete and programmed
        bool short_warning;
    };
    const Case cases[] = {
        {"partial page padded", kPage, 1000, false, 0, kPage - 1000, true, false},
        {"zero fill before data", kPage, 1000, true, 0, kPage - 1064, true, false},
        {"5000 bytes left: two words", 2 * kPage, 2 * kPage - 5000, false, 0, 5000, true, false},
        // Less than a chunk left: the word names 0 chunks and only completes the partial one.
        {"8 bytes left: a word of 0 chunks", kPage, kPage - 8, false, 0, 8, true, false},
        // The first word fills the page; the second names 0 chunks and still counts toward '-'.
        {"4200 bytes left: second word of 0 chunks", 2 * kPage, 2 * kPage - 4200, false, 0, 4200, true, false},
        {"pad clipped at the page end", kPage, 1000, false, 0, kPage - 1000 + kChunk, true, false},
        {"pad falls short", kPage, 1000, false, 0, 1024, false, true},
        // 6 chunks as a sync pad would fill the page; as a zero fill it is 6 x 8 bytes.
        {"a word between: zero fill", kPage, 1000, false, 8, kPage - 1008, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        allow_violations();
        const uint32_t page_bytes = c.page_bytes, page = 0;
        const std::vector<uint8_t> data = pattern(c.data, (uint8_t)page);
        arm(page, page_bytes);
        if (c.zero_before) zero_fill(64);
        write_data(data);
        flush();
        if (c.between) write_data(pattern(c.between, 0x55));
        sync_pads(c.pad_bytes);
        kick(0);
        // The next page's data: after a full page it lands there; after a short pad it fills this one.
        arm(page + 1);
        write_data(pattern(8, 0xEE));
        kick(0);
        EXPECT_EQ(has_violation("pktz_cmd.sync_short"), c.short_warning);
        EXPECT_FALSE(has_violation("pktz_cmd.unit"));
        std::vector<uint32_t> w = words();
        EXPECT_EQ(card().bank_completed(0, bank_of(page)), c.programmed ? 1u : 0u);
        if (!c.programmed) continue;
        const uint32_t pad_words = c.pad_bytes < 4096 ? 1 : 1 + (c.pad_bytes % 4096 ? 1 : 0);
        EXPECT_EQ(w, (std::vector<uint32_t>{(0x20 + bank_of(page)) | 1u << 8, kCodeFlushPages | pad_words << 8}));

        // The page holds [zeros], the data, then zeros to its end; read it with a zero word in front.
        std::vector<uint8_t> want(64, 0);
        if (c.zero_before) want.resize(128, 0);
        want.insert(want.end(), data.begin(), data.end());
        want.resize(64 + page_bytes, 0);
        dpkt_bytes(kZero, 64);
        read_page(page, 0, page_bytes);
        dpkt_bytes(kData, page_bytes);
        c2h(64 + page_bytes);
        kick(0);
        EXPECT_EQ(received(0, want.size()), want);
    }
}

// A kind-1 word after a 55 whose page is already full is an ordinary zero fill of count x unit x 8 bytes.
TEST_P(StreamTest, ZeroFillAfterAFullPageGoesToTheNextPage) {
    arm(0);
    write_data(pattern(kPage, 1));
    flush();
    pktz(word(kZero, 2, 8));   // 128 bytes of zeros into page 1
    arm(1);
    write_data(pattern(kPage - 128, 2));
    flush();
    kick(0);
    EXPECT_EQ(card().bank_completed(0, 0), 1u);
    EXPECT_EQ(card().bank_completed(0, 1), 1u);
    EXPECT_EQ(words().size(), 2u) << "bank counts only, no '-'";
    expect_page1_starts_with_zero_fill();
}

// A sync that has filled its page leaves the kind-1 word after it a zero fill, though it follows the
// sync's words directly: the driver aligns the next page's first packet so, and a pad of 0 bytes there
// would leave that page short of what the driver counts in it.
TEST_P(StreamTest, ZeroFillAfterASyncThatFilledItsPageGoesToTheNextPage) {
    arm(0);
    write_data(pattern(1000, 1));
    flush();
    sync_pads(kPage - 1000);
    pktz(word(kZero, 2, 8));   // 128 bytes of zeros into page 1
    arm(1);
    write_data(pattern(kPage - 128, 2));
    flush();
    kick(0);
    EXPECT_FALSE(has_violation("pktz_cmd.sync_short"));
    EXPECT_EQ(card().bank_completed(0, 0), 1u);
    EXPECT_EQ(card().bank_completed(0, 1), 1u);
    expect_page1_starts_with_zero_fill();
}

// The driver's order after a read flushed a partial page: 55, the sync pad that fills the page, then the
// next append's lead gap (a zero fill to the next packet boundary) and its packets. The gap belongs to the
// next page, so every packet sits where the driver's append point put it.
TEST_P(StreamTest, LeadGapAfterASyncPadGoesToTheNextPage) {
    const uint64_t lba = 0x40;
    const uint8_t op = 0x21;
    const std::vector<uint8_t> first = pattern(3 * kPayload, 8), second = pattern(7 * kPayload, 9);
    write_packets(lba, op, first);                          // packets 0-2: [0, 1560)
    arm(0);
    flush();
    sync_pads(kPage - 3 * kPacket);                         // one word: the partial chunk and 4 more
    zero_fill(8 * kPacket - kPage);                         // 64 bytes up to packet 8's boundary
    write_packets(lba + 8, op, second);                     // packets 8-14: [4160, 7800)
    arm(1);
    flush();
    sync_pads(2 * kPage - 15 * kPacket);                    // 392 bytes: a word of 0 chunks
    kick(0);
    EXPECT_FALSE(has_violation("pktz_cmd.sync_short"));
    EXPECT_EQ(card().bank_completed(0, 0), 1u);
    EXPECT_EQ(card().bank_completed(0, 1), 1u);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
    const std::vector<uint32_t> w = words();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), kCodeFlushPages | 2u << 8) << "the gap is no sync-pad word";

    read_packets(0, 3, lba, op);
    read_packets(8, 7, lba, op);
    for (uint32_t x : words()) EXPECT_NE(x & 0xFF, kCodeMismatch) << "header mismatch";
    EXPECT_EQ(received(0, first.size()), first);
    EXPECT_EQ(received(first.size(), second.size()), second);
}

// Zero fills repeat the pattern latched from 0x320/0x324, sync pads the one from 0x328/0x32C (the driver
// writes 0xF7 and 0xF3 bytes there; distinct bytes show the order). A sync pad of unit 0 counts toward
// '-' even when its page is already complete.
TEST_P(StreamTest, FillsRepeatTheirPatternsAndAUnitZeroPadCountsOnAFullPage) {
    reg_write(0, 0x320, 0x04030201);
    reg_write(0, 0x324, 0x08070605);
    reg_write(0, 0x328, 0x14131211);
    reg_write(0, 0x32C, 0x18171615);
    const std::vector<uint8_t> data = pattern(1000, 3);
    arm(0);
    zero_fill(64);
    write_data(data);
    flush();
    sync_pads(kPage - 1064);
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20 | 1u << 8, kCodeFlushPages | 1u << 8}));

    arm(1);
    write_data(pattern(kPage, 4));
    flush();
    pktz(0x10000001u | 1u << 3);   // a sync pad of 0 chunks: the page is full, nothing is added
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x21 | 1u << 8, kCodeFlushPages | 2u << 8}));

    std::vector<uint8_t> want;
    for (int i = 0; i < 64; ++i) want.push_back(static_cast<uint8_t>(1 + i % 8));
    want.insert(want.end(), data.begin(), data.end());
    for (size_t i = 0; want.size() < kPage; ++i) want.push_back(static_cast<uint8_t>(0x11 + i % 8));
    read_page(0, 0, kPage);
    dpkt_bytes(kData, kPage);
    c2h(kPage);
    kick(0);
    EXPECT_EQ(received(0, kPage), want);
}

// Read slots leave in fetch order: a read whose bank finishes late holds back the later read of a bank
// that finished early, and the stream still comes out in issue order.
TEST_P(StreamTest, ReadSlotsDrainInFetchOrder) {
    const std::vector<uint8_t> a = pattern(kPage, 5), b = pattern(kPage, 6), c = pattern(kPage, 7);
    arm(0);
    write_data(a);
    flush();
    arm(1);
    write_data(b);
    flush();
    kick(0);
    words();
    // Page 4 sits on bank 0 behind nothing yet: arm and request it without data, so bank 0 waits.
    arm(4);
    flush();
    read_page(4, 0, kPage);   // bank 0, behind the waiting program
    read_page(1, 0, kPage);   // bank 1, runs at once
    dpkt_bytes(kData, kPage);
    dpkt_bytes(kData, kPage);
    c2h(2 * kPage);
    kick(0);
    EXPECT_EQ(card().bank_completed(0, 1), 2u) << "bank 1 has read";
    EXPECT_EQ(words(), (std::vector<uint32_t>{}));
    EXPECT_EQ(received(0, 16), std::vector<uint8_t>(16, 0)) << "nothing delivered ahead of the first read";

    write_data(c);   // bank 0 programs page 4, then reads it
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20 | 2u << 8, kCodeC2h | 1u << 8}));
    std::vector<uint8_t> want = c;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(received(0, want.size()), want);
}

// Words the checker refuses: reserved kinds, bit 28 clear, a zero fill of units of 0 or above 512 words. Nothing of a
// refused word reaches the stream, and a refused depacketizer word still takes its tag.
TEST_P(StreamTest, RefusedWords) {
    allow_violations();
    const struct {
        uint32_t reg, value;
        const char* check;
    } cases[] = {
        {kPktzCmd, word(3, 1, 8), "pktz_cmd.kind"},
        {kPktzCmd, word(7, 1, 8), "pktz_cmd.kind"},
        {kPktzCmd, word(kZero, 1, 8) & ~0x10000000u, "pktz_cmd.fixed_bit"},
        {kPktzCmd, word(kZero, 1, 0), "pktz_cmd.sync_without_page"},   // unit 0: a sync pad, of no page
        {kPktzCmd, word(kZero, 1, 513), "pktz_cmd.unit"},
        {kDpktCmd, word(4, 1, 8), "dpkt_cmd.kind"},
        {kDpktCmd, word(kZero, 1, 8) & ~0x10000000u, "dpkt_cmd.fixed_bit"},
        {kDpktCmd, word(kZero, 1, 1023), "dpkt_cmd.unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        card().clear_violations();
        queue_reg(0, c.reg, c.value);
        if (c.reg == kDpktCmd) dpkt_words_++;
        kick(0);
        EXPECT_TRUE(has_violation(c.check));
    }
    // Nothing was emitted: a page's data still starts at its first byte, and the zeros-to-host word
    // after the refused ones carries the tag that counts them.
    arm(0);
    write_data(pattern(kPage, 4));
    flush();
    kick(0);
    EXPECT_EQ(card().bank_completed(0, 0), 1u);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
    words();
    // A packet word over the page's plain data fails its check; the record shows the page's first bytes
    // and the tag that counts the three refused words.
    read_page(0, 0, 1024);
    const uint32_t tag = dpkt_packets(0, 0x10, 1);
    dpkt_bytes(kSkip, 1024 - kPacket);
    c2h(kPayload);
    kick(0);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(take_word(0), kCodeMismatch | tag << 16);
    const std::vector<uint8_t> head = pattern(8, 4);
    auto le = [&](size_t i) {
        return uint32_t(head[i]) | uint32_t(head[i + 1]) << 8 | uint32_t(head[i + 2]) << 16 | uint32_t(head[i + 3]) << 24;
    };
    EXPECT_EQ(take_body(0, 4), (std::vector<uint32_t>{le(0), le(4), 0x10, 0}));
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 1u << 8}));
}

// Packets whose LBAs run up to 2^32 come as two runs, the second with a low word of 0 and the high part
// one up; both check clean. A run that crosses 2^32 itself is the driver's fault.
TEST_P(StreamTest, RunsSplitWhereTheLowLbaWordWraps) {
    const uint64_t lba = 0x12FFFFFFFEull;
    const std::vector<uint8_t> payloads = pattern(3 * kPayload, 2);
    arm(0);
    write_packets(lba, 0x20, std::vector<uint8_t>(payloads.begin(), payloads.begin() + 2 * kPayload));
    write_packets(lba + 2, 0x20, std::vector<uint8_t>(payloads.begin() + 2 * kPayload, payloads.end()));
    zero_fill(kPage - 3 * kPacket);
    flush();
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20 | 1u << 8}));
    read_range(0, 4 * kChunk);
    dpkt_packets(lba, 0x20, 2);
    dpkt_packets(lba + 2, 0x20, 1);
    dpkt_bytes(kSkip, 4 * kChunk - 3 * kPacket);
    c2h(3 * kPayload);
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 1u << 8}));
    EXPECT_EQ(received(0, payloads.size()), payloads);

    allow_violations();
    dpkt_packets(lba, 0x20, 3);
    kick(0);
    EXPECT_TRUE(has_violation("dpkt_cmd.lba_wrap"));
    EXPECT_FALSE(has_violation("pktz_cmd.lba_wrap"));
    write_packets(0xFFFFFFFFull, 0x20, payloads);
    kick(0);
    EXPECT_TRUE(has_violation("pktz_cmd.lba_wrap"));
}

// A pipeline reset drops a packet word left waiting for its data (the header it already wrote goes with
// the media side's buffered bytes) and restarts the depacketizer tags at 0.
TEST_P(StreamTest, PipelineResetDropsWaitingWordsAndRestartsTags) {
    queue_reg(0, kPktzLba, 77);
    queue_reg(0, kPktzOp, 0x10);
    pktz(word(kPackets, 1, kPayload / 8));   // no H2C data: waits after its header
    dpkt_bytes(kZero, 8);
    dpkt_bytes(kZero, 8);
    kick(0);
    reg_write(0, 0x84, 1);
    reg_write(0, 0x84, 0);
    bring_up();
    reg_write(0, kBankEnable, (1u << kBanks) - 1);

    const std::vector<uint8_t> data = pattern(kPage, 8);
    arm(0);
    write_data(data);
    flush();
    kick(0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20 | 1u << 8}));
    read_page(0, 0, 1024);
    const uint32_t tag = dpkt_packets(0, 0x10, 1);
    dpkt_bytes(kSkip, 1024 - kPacket);
    c2h(kPayload);
    kick(0);
    EXPECT_EQ(take_word(0), kCodeMismatch | 0u << 16) << "tag " << tag << " counted from the reset";
    take_body(0, 4);
    EXPECT_EQ(words(), (std::vector<uint32_t>{kCodeC2h | 1u << 8}));
    EXPECT_EQ(received(0, kPayload), std::vector<uint8_t>(data.begin() + 8, data.begin() + 8 + kPayload))
        << "the page starts with this data, not the dropped header";
}

INSTANTIATE_TEST_SUITE_P(Ecc, StreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ecc_on" : "ecc_off"; });

}  // namespace
