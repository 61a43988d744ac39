// Requests to the simulated card's management controller: the hello, reads and writes by command,
// retries against the controller's answer faults, lock mode and the rail readings.
#include <cstring>
#include <vector>

#include "board/smp.h"
#include "board_rig.h"
#include "nrv-port/knrv_time.h"
#include "nrvcard/card.h"

namespace {

// Drives the requests against a simulated card and checks both what a call returns and what
// reached the FIFO data register. A test builds a CardConfig and hands it to start, which makes
// the card and runs smp_init on the channel of pipeline 0. It then injects faults or changes the
// channel's state, and often calls clear_writes so that frames_sent counts just the step under
// test. Requests run inside with_clock_running because their waits and retries depend on simulated
// time moving on.
class SmpTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
    }
    // A card with a management controller, and its master channel after smp_init.
    tessela_channel* start(const nrvcard::CardConfig& config, int expect = 0) {
        make_card(config);
        nand_dev* d = wired(0);
        int rc = -1;
        with_clock_running([&] { rc = smp_init(&d->channel); });
        // EXPECT and not ASSERT: the fatal form needs a function returning void, and this one
        // returns the channel. A wrong result is recorded and the test goes on.
        EXPECT_EQ(rc, expect);
        return &d->channel;
    }
    static nrvcard::CardConfig with_smp() {
        nrvcard::CardConfig config;
        config.smp_present = true;
        return config;
    }
    // Frames the driver started on the FIFO.
    size_t frames_sent() {
        const std::vector<uint32_t> bytes = written(SMP_REG_DATA);
        size_t n = 0;
        // A frame is recognised by 0x43 followed directly by 0x21. Testing i + 1 against the size
        // keeps an empty list out of the loop, where size() - 1 would wrap round.
        for (size_t i = 0; i + 1 < bytes.size(); ++i) n += bytes[i] == 0x43 && bytes[i + 1] == 0x21;
        return n;
    }
    uint32_t get(tessela_channel* c, const pmp_address& to, uint32_t command, uint32_t size, void* buffer) {
        uint32_t got = 0;
        with_clock_running([&] { got = smp_get(c, &to, command, 0, size, buffer); });
        return got;
    }
    // The path is one byte long, {5}. The hello in these tests hands out {5, 2}, so this node is
    // the parent of the card's own address.
    static constexpr pmp_address kNode5 = {1, {5}};
};

TEST_F(SmpTest, HelloGetsTheAddressOfTheDefaultTree) {
    tessela_channel* c = start(with_smp());
    ASSERT_EQ(c->board.smp_address.length, 2u);
    EXPECT_EQ(c->board.smp_address.path[0], 5u);
    EXPECT_EQ(c->board.smp_address.path[1], 2u);
    EXPECT_EQ(frames_sent(), 1u);
}

TEST_F(SmpTest, NoControllerMeansNoHelloAndNoTraffic) {
    // The expected result stays 0: a card without a controller is a normal card to smp_init, not a
    // failure.
    tessela_channel* c = start(nrvcard::CardConfig{});
    EXPECT_EQ(c->board.smp_address.length, 0u);
    EXPECT_TRUE(written(SMP_REG_DATA).empty());
    uint8_t buffer[64];
    EXPECT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, 31, buffer), 0u);
}

TEST_F(SmpTest, ABootLoaderControllerGivesNoAddress) {
    nrvcard::CardConfig config = with_smp();
    config.board.smp_boot_loader = true;
    tessela_channel* c = start(config, 1);
    EXPECT_EQ(c->board.smp_address.length, 0u);
    // Counted from the making of the card, with no clear_writes between, so these are the hello's
    // own frames: it uses up its attempts before smp_init returns 1.
    EXPECT_EQ(frames_sent(), SMP_ATTEMPTS);
}

TEST_F(SmpTest, ReadsDescriptorsAndBlocksInPieces) {
    nrvcard::CardConfig config = with_smp();
    config.board.smp_nodes[0].kind = 2;
    config.board.smp_nodes[0].app_version = 0x01020304;
    config.board.smp_nodes[0].rails.clear();
    // Five bytes for each of 19 rails makes 95, more than one 64-byte piece and less than two.
    for (uint8_t id = 1; id <= 19; ++id) config.board.smp_nodes[0].rails.push_back({id, 1000u * id});   // 95 bytes
    tessela_channel* c = start(config);
    uint8_t d[SMP_NODE_DESCRIPTOR_SIZE];
    ASSERT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, sizeof(d), d), SMP_NODE_DESCRIPTOR_SIZE);
    EXPECT_EQ(d[1], 2u);
    // The version 0x01020304 lies low byte first in bytes 15 to 18, so 4 comes first and 1 last.
    EXPECT_EQ(d[15], 4u);
    EXPECT_EQ(d[18], 1u);

    std::vector<uint8_t> mid(1024), rails(SMP_RAILS_READ_BYTES);
    uint32_t got = 0;
    clear_writes();
    with_clock_running([&] { got = smp_read_block(c, &kNode5, SMP_CMD_MID, 0, 1024, mid.data()); });
    EXPECT_EQ(got, 1024u);
    EXPECT_EQ(mid, card().smp_object({5}, SMP_CMD_MID, 0));
    // One frame asks for 64 bytes at most: 1024 / 64 = 16.
    EXPECT_EQ(frames_sent(), 16u);
    clear_writes();
    with_clock_running([&] { got = smp_read_block(c, &kNode5, SMP_CMD_RAILS, 0, SMP_RAILS_READ_BYTES, rails.data()); });
    // The pieces bring 64 and 31 bytes.
    EXPECT_EQ(got, 95u) << "the short second piece ends the read";
    EXPECT_EQ(frames_sent(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(rails.begin(), rails.begin() + 95), card().smp_object({5}, SMP_CMD_RAILS, 0));
}

TEST_F(SmpTest, RetriesOutlastOneBadAnswer) {
    const nrvcard::FaultKind kinds[] = {nrvcard::FaultKind::smp_drop,       nrvcard::FaultKind::smp_bad_checksum,
                                        nrvcard::FaultKind::smp_stale_sequence, nrvcard::FaultKind::smp_lone_escape,
                                        nrvcard::FaultKind::smp_long_length, nrvcard::FaultKind::smp_slow};
    for (nrvcard::FaultKind kind : kinds) {
        // Each kind gets a new card, so no fault or sequence state carries over from the one
        // before.
        tessela_channel* c = start(with_smp());
        nrvcard::Fault f;
        f.kind = kind;
        f.where.command = SMP_CMD_DESCRIPTOR;
        f.delay_us = 400000;   // slow: past one attempt's wait
        // Injected after start, so the hello has already succeeded. The fault is not sticky and
        // spoils a single answer.
        card().inject(f);
        clear_writes();
        uint8_t d[SMP_NODE_DESCRIPTOR_SIZE];
        EXPECT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, sizeof(d), d), SMP_NODE_DESCRIPTOR_SIZE) << (int)kind;
        // One frame for the spoiled attempt and one for the repeat that succeeds.
        EXPECT_EQ(frames_sent(), 2u) << (int)kind;
    }
}

TEST_F(SmpTest, AnAnswerLongerThanItsDataOrTheBufferIsNeverTaken) {
    for (uint8_t length : {uint8_t(40), uint8_t(65), uint8_t(255)}) {
        tessela_channel* c = start(with_smp());
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::smp_long_length;
        f.where.command = SMP_CMD_DESCRIPTOR;
        f.status = length;
        // Sticky, so that each retry meets the same bad length and the request has to end with 0
        // instead of recovering.
        f.sticky = true;
        card().inject(f);
        clear_writes();
        // With 255 bytes asked for, none of the three lengths exceeds the caller's buffer. The
        // refusal must therefore come from the check of the answer itself.
        uint8_t d[255];
        EXPECT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, sizeof(d), d), 0u) << (int)length;
        EXPECT_EQ(frames_sent(), SMP_ATTEMPTS) << (int)length;
    }
}

TEST_F(SmpTest, LockModeTimesOutWithoutTouchingTheFifo) {
    tessela_channel* c = start(with_smp());
    c->board.lock_mode_count = 1;
    clear_writes();
    const uint64_t before = knrv_uptime_us();
    uint8_t d[SMP_NODE_DESCRIPTOR_SIZE];
    EXPECT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, sizeof(d), d), 0u);
    // The request must wait out each attempt in full: attempts times passes times the length of a
    // pass is the least time it can take.
    EXPECT_GE(knrv_uptime_us() - before, (uint64_t)SMP_ATTEMPTS * SMP_WAIT_PASSES * SMP_WAIT_PASS_US);
    // Someone else owns the FIFO: not even the first attempt's frame may go out.
    EXPECT_TRUE(written(SMP_REG_DATA).empty());
    // Nothing was left behind to get in the way once the lock is gone.
    c->board.lock_mode_count = 0;
    EXPECT_EQ(get(c, kNode5, SMP_CMD_DESCRIPTOR, sizeof(d), d), SMP_NODE_DESCRIPTOR_SIZE);
    // The first attempt after the lock succeeds, with no retry needed.
    EXPECT_EQ(frames_sent(), 1u);
}

TEST_F(SmpTest, WritesNeedTheirAnswerAndReachTheObject) {
    tessela_channel* c = start(with_smp());
    const uint8_t state = 3;
    uint32_t wrote = 0;
    // The fourth argument is a bit mask, not an index: bit 2 selects byte 2 of the object, which
    // is the byte checked below.
    with_clock_running([&] { wrote = smp_write_block(c, &kNode5, SMP_CMD_LIGHT, 1u << 2, 1, &state); });
    EXPECT_EQ(wrote, 1u);
    EXPECT_EQ(card().smp_object({5}, SMP_CMD_LIGHT, 0)[2], 3u);

    const uint8_t limit[8] = {0x10, 0x27, 0, 0, 0xAC, 0x26, 0, 0};
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::smp_drop;
    f.where.command = SMP_CMD_POWER_LIMIT;
    f.sticky = true;
    card().inject(f);
    clear_writes();
    with_clock_running([&] { wrote = smp_write(c, &kNode5, SMP_CMD_POWER_LIMIT, 0, sizeof(limit), limit); });
    // Frames went out on each attempt, but without an answer the write still counts as 0 bytes
    // written.
    EXPECT_EQ(wrote, 0u);
    EXPECT_EQ(frames_sent(), SMP_ATTEMPTS);
}

TEST_F(SmpTest, RailReadingsKeepTheirWidth) {
    nrvcard::CardConfig config = with_smp();
    config.board.smp_nodes[0].rails = {{29, 12000}, {30, 6000}, {31, 12100}};
    tessela_channel* c = start(config);
    uint32_t mv = 0, ma = 0, mw = 0;
    bool ok = false;
    with_clock_running([&] { ok = smp_read_power(c, &kNode5, &mv, &ma, &mw); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(mv, 12000u);
    EXPECT_EQ(ma, 6000u);
    // 12000 mV x 6000 mA / 1000 = 72000 mW. Kept in 16 bits it would come out as 6464.
    EXPECT_EQ(mw, 72000u) << "not cut to 16 bits";
    int present = 0;
    clear_writes();
    with_clock_running([&] { present = smp_external_power_present(c); });
    EXPECT_EQ(present, 1);
    // The card's address is {5, 2}, so node 5 is the one node to ask, and its rail 31 reads 12100.
    EXPECT_EQ(frames_sent(), 1u) << "a two-byte address has one ancestor";
}

TEST_F(SmpTest, NoExternalPowerAndMissingReadings) {
    tessela_channel* c = start(with_smp());   // rail 31 reads 0
    // Starts at the opposite of the expected answer, so a call that gave nothing back could not
    // pass. The flag ok below does the same.
    int present = 1;
    with_clock_running([&] { present = smp_external_power_present(c); });
    EXPECT_EQ(present, 0);
    uint32_t mv = 0;
    bool ok = true;
    // A path of length 0 names no node, so no reading can be had.
    const pmp_address nowhere = {0, {0}};
    with_clock_running([&] { ok = smp_read_power(c, &nowhere, &mv, nullptr, nullptr); });
    EXPECT_FALSE(ok);
}

}  // namespace
