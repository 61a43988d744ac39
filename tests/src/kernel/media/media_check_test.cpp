// The format-time checks of an EB on the simulated card: the bank read check, the erase and program
// verifications with the pads they find, and the recording of failed pads in the map.
#include "lebmap_rig.h"

#include "media/media_services.h"
#include "nrv-port/knrv_errno.h"

namespace {

constexpr uint16_t kEb = 6;

class MediaCheckTest : public LebmapRigTest {
protected:
    void SetUp() override {
        LebmapRigTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(tessela_sync_erase(ch, kEb, nullptr, 0), 0);
        buf = std::make_unique<engine_rig::Buffer>(tessela_leb_bank_page_bytes(ch, kEb, 0));
    }
    void TearDown() override {
        buf.reset();
        LebmapRigTest::TearDown();
    }
    static bool has(const uint8_t* mask, uint32_t i) { return mask[i / 8] >> (i % 8) & 1u; }
    static void put(uint8_t* mask, uint32_t i) { mask[i / 8] = (uint8_t)(mask[i / 8] | 1u << (i % 8)); }
    // Pad positions of a bank (one plane): bank x total pads + pad.
    uint32_t pos(uint32_t bank, uint32_t pad) const { return bank * ch->geometry.total_pads + pad; }
    // Pad 2 of bank 0 keeps the page written before a failed erase.
    void leave_pad_unerased() {
        const uint32_t bytes = tessela_leb_bank_page_bytes(ch, kEb, 0);
        engine_rig::Buffer data(bytes);
        for (uint32_t i = 0; i < bytes; ++i) data.data()[i] = (uint8_t)(i * 5);
        ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(kEb, 0), data.data(), bytes), 0);
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::erase_failure;
        f.where.bank = 0;
        f.where.pad = 2;
        card().inject(f);
        uint8_t mask[NRV_PAD_FAILURE_MASK_BYTES];
        EXPECT_NE(tessela_sync_erase(ch, kEb, mask, 0), 0);
        EXPECT_TRUE(has(mask, pos(0, 2)));
    }
    std::unique_ptr<engine_rig::Buffer> buf;   // the card reaches only buffers it has addresses for
    uint32_t counts[480] = {};
    uint8_t found[NRV_PAD_FAILURE_MASK_BYTES] = {};
    uint8_t to_test[NRV_PAD_FAILURE_MASK_BYTES] = {};
};

TEST_F(MediaCheckTest, EraseVerifyFindsThePadThatDidNotEraseAndSkipsBanksWithoutPadsToTest) {
    put(to_test, pos(0, 2));
    EXPECT_EQ(mediacheck_erase_verify_eb(ch, buf->data(), kEb, to_test, counts, found), 0) << "an erased EB";
    leave_pad_unerased();
    uint8_t bank1[NRV_PAD_FAILURE_MASK_BYTES] = {};
    put(bank1, pos(1, 2));
    EXPECT_EQ(mediacheck_erase_verify_eb(ch, buf->data(), kEb, bank1, counts, found), 0) << "bank 0 is not read";
    EXPECT_EQ(mediacheck_erase_verify_eb(ch, buf->data(), kEb, to_test, counts, found), -KNRV_EAGAIN);
    for (uint32_t i = 0; i < 480; ++i) EXPECT_EQ(has(found, i), i == pos(0, 2)) << "pad " << i;
    EXPECT_GT(counts[pos(0, 2)], 0u);
    EXPECT_EQ(counts[pos(0, 1)], 0u);
}

TEST_F(MediaCheckTest, ProgramVerifyWritesZerosAndAFailedProgramEndsIt) {
    put(to_test, pos(0, 3));
    EXPECT_EQ(mediacheck_program_verify_eb(ch, buf->data(), kEb, to_test, counts, found), 0);
    // The EB is left programmed: bank 0's first page holds zeros, bank 1's is untouched.
    EXPECT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(kEb, 0), buf->data(), (uint32_t)buf->size(), 0), 0);
    EXPECT_EQ(buf->data()[0], 0);
    EXPECT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(kEb, tessela_leb_page_offset(ch, kEb, 1)), buf->data(),
                                (uint32_t)buf->size(), 0),
              0);
    EXPECT_EQ(buf->data()[0], 0xFF);
    ASSERT_EQ(tessela_sync_erase(ch, kEb, nullptr, 0), 0);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::program_failure;
    f.where.bank = 0;
    f.where.pad = 3;
    card().inject(f);
    EXPECT_LT(mediacheck_program_verify_eb(ch, buf->data(), kEb, to_test, counts, found), 0);
    EXPECT_NE(mediacheck_verify_id(1), mediacheck_verify_id(2));
    EXPECT_NE(mediacheck_verify_id(0), 0u);
}

TEST_F(MediaCheckTest, TheBankReadCheckMarksEveryPadOfABankItCannotRead) {
    EXPECT_EQ(mediacheck_read_eb_pads(ch, kEb, buf->data(), found), 0);
    for (uint32_t i = 0; i < 480; ++i) EXPECT_FALSE(has(found, i)) << "an erased EB reads";
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::bit_flips;
    f.where.bank = 1;
    f.count = 200;
    f.sticky = true;
    card().inject(f);
    EXPECT_EQ(mediacheck_read_eb_pads(ch, kEb, buf->data(), found), 0);
    for (uint32_t i = 0; i < 480; ++i)
        EXPECT_EQ(has(found, i), i >= pos(1, 0) && i < pos(2, 0)) << "pad " << i;
}

TEST_F(MediaCheckTest, RecordingAChipFailureRetiresPadsThenTheEb) {
    EXPECT_EQ(lebmap_record_chip_failure(ch, kEb, nullptr), 1) << "no failed pads";
    EXPECT_EQ(lebmap_record_chip_failure(ch, 9999, nullptr), -KNRV_EINVAL);
    map->defer = 1;   // syncs held back, as the format holds them
    nrv_leb_mark_bad_pad(ch, kEb, pos(0, 4), NRV_PAD_CHECK_FAILURE);
    EXPECT_EQ(lebmap_record_chip_failure(ch, kEb, nullptr), 1);
    EXPECT_EQ(map->rows[kEb].good_mask[0] >> 4 & 1u, 0u);
    eb_reset_row(ch, kEb);
    // Bank 1 down to the floor: the EB leaves service.
    for (uint32_t pad = 0; pad < ch->geometry.total_pads; ++pad) nrv_leb_mark_bad_pad(ch, kEb, pos(1, pad), 0xA0);
    EXPECT_EQ(lebmap_record_chip_failure(ch, kEb, nullptr), 0);
    EXPECT_EQ(map->rows[kEb].status, LEBMAP_ROW_RETIRED);
    map->defer = 0;
}

}  // namespace
