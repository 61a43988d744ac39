// The library's register drivers against the simulated card: the XSVF player on the card's JTAG port and
// the option-ROM reader on its serial EEPROM. A scripted control device answers the register controls
// by reading and writing the card's BAR, as the driver's register controls do.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <vector>

#include "card_bar.h"
#include "nrv/hw.h"
#include "qrn_groups.h"
#include "qrn_handle.h"
#include "scripted_card.h"
#include "xsvf.h"

using namespace hxl;

namespace {

constexpr uint32_t register_page = 0x8000;

// SetUp builds the card from what configure_card leaves, then opens a library handle whose
// register controls land in that card. The counters let tests measure work in register accesses.
class CardRegisters : public testing::Test {
protected:
    // Change the card's configuration before it is built.
    virtual void configure_card(CardBarConfig& config) { (void)config; }
    void SetUp() override {
        CardBarConfig config;
        configure_card(config);
        make_card(config);
        serve_registers();
    }
    // The handle goes first, then the scripted device whose handlers call card(), and the card
    // last. The violations are read before the card is freed, so a test also fails when its
    // accesses broke the card's protocol.
    void TearDown() override {
        hxl_destroy(&handle_, nullptr);
        cards_.reset();
        if (card_object_) {
            EXPECT_EQ(card_object_->violations(), 0u);
        }
        card_object_.reset();
    }
    void make_card(const CardBarConfig& config) { card_object_ = std::make_unique<CardBar>(config); }
    CardBar& card() { return *card_object_; }
    void serve_registers() {
        cards_ = std::make_unique<ScriptedCards>();
        ScriptedDevice& device = cards_->add("vrc0");
        // The handlers look the card up through card() on each request, so a test can replace it
        // with make_card while the handle stays open.
        device.on(NRV_IOCTL_REG_WRITE, [this](ScriptedDevice::Request& r) {
            hw_access_record record{};
            if (!r.read_record(&record, sizeof(record))) return -14;
            card().write32(record.offset, static_cast<uint32_t>(record.value));
            ++writes_;
            return 0;
        });
        device.on(NRV_IOCTL_REG_READ, [this](ScriptedDevice::Request& r) {
            hw_access_record record{};
            if (!r.read_record(&record, sizeof(record))) return -14;
            record.value = card().read32(record.offset);
            ++reads_;
            // One read of this register yields two EEPROM bytes, so 28 bytes count as 14.
            if (record.offset == register_page + 0x1404) ++eeprom_words_;
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
        ASSERT_EQ(hxl_qrn_create_by_index(0, &handle_, nullptr), HXL_SUCCESS);
        card_ = as_qrn_handle(handle_);
    }

    hxl_handle* handle_ = nullptr;
    qrn_handle* card_ = nullptr;
    std::unique_ptr<ScriptedCards> cards_;
    std::unique_ptr<CardBar> card_object_;
    std::atomic<int> writes_{0}, reads_{0}, eeprom_words_{0};
};

// ---- XSVF ---------------------------------------------------------------------------------------------

constexpr uint8_t XCOMPLETE = 0, XTDOMASK = 1, XSIR = 2, XSDR = 3, XRUNTEST = 4, XREPEAT = 7, XSDRSIZE = 8,
                  XSDRTDO = 9, XSTATE = 18, XENDDR = 20, XCOMMENT = 22, XWAIT = 23;

std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
void append(std::vector<uint8_t>& out, std::initializer_list<std::vector<uint8_t>> parts) {
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
}

class Xsvf : public CardRegisters {
protected:
    void configure_card(CardBarConfig& config) override { config.jtag_idcode = kIdcode; }
    static constexpr uint32_t kIdcode = 0x1234ABCDu;

    void SetUp() override {
        CardRegisters::SetUp();
        // A failed ASSERT only returns from the function it stands in, so a failure in the base
        // SetUp must be looked for here before card_ is used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(card_->register_window_open(nullptr), HXL_SUCCESS);
        context_ = std::make_unique<xsvf_context>();
        memset(context_.get(), 0, sizeof(*context_));
        context_->window = card_->register_window_get();
        context_->tap_state = xsvf_reset;
        context_->end_ir_state = xsvf_idle;
        context_->end_dr_state = xsvf_idle;
    }
    void TearDown() override {
        if (card_ != nullptr) card_->register_window_close();
        CardRegisters::TearDown();
    }
    // The loop the player leaves to its user: commands until XCOMPLETE or the first error.
    int32_t play(const std::vector<uint8_t>& stream) {
        // The context keeps raw pointers into the stream, and tests look at them after play
        // returns, so the bytes are held in the fixture.
        data_ = stream;
        context_->position = data_.data();
        context_->end = data_.data() + data_.size();
        // Nothing here clears complete: after a stream that reached XCOMPLETE a caller must zero
        // it, or the next call returns 0 without running anything.
        while (!context_->complete) {
            if (context_->position >= context_->end) return xsvf_error_unknown;
            context_->command = *context_->position++;
            // Checked before the table is indexed. Reserved numbers inside the table, such as 5,
            // pass here and get their error from the table's entry.
            if (context_->command >= xsvf_command_count) return xsvf_error_unsupported;
            const int32_t code = xsvf_command_table[context_->command](context_.get());
            if (code != 0) return code;
        }
        return 0;
    }
    // Loads the IDCODE instruction and sets a 32-bit shift with an all-ones mask.
    static std::vector<uint8_t> select_idcode() {
        // XSDRSIZE has to come before XTDOMASK, because the mask has no length of its own: 32 bits
        // mean that 4 mask bytes follow.
        std::vector<uint8_t> s = {XSTATE, 0, XSIR, 8, 0x01, XSDRSIZE};
        append(s, {be32(32), {XTDOMASK}, be32(0xFFFFFFFF)});
        return s;
    }

    std::unique_ptr<xsvf_context> context_;
    std::vector<uint8_t> data_;
};

TEST_F(Xsvf, AGoodStreamReadsTheDevicesIdcodeAndLoadsItsUserRegister) {
    std::vector<uint8_t> s = select_idcode();
    // XSDRTDO carries the bits to shift in, then the bits expected back; the comment's text ends
    // at its zero byte.
    append(s, {{XCOMMENT, 'i', 'd', 0}, {XSDRTDO}, be32(0), be32(kIdcode)});
    // The user instruction: a value shifted in (its TDO not compared), then read back.
    append(s, {{XSIR, 8, 0x02, XTDOMASK}, be32(0), {XSDR}, be32(0xC0FFEE11), {XTDOMASK}, be32(0xFFFFFFFF)});
    append(s, {{XSDRTDO}, be32(0), be32(0xC0FFEE11), {XCOMPLETE}});
    EXPECT_EQ(play(s), 0);
    EXPECT_EQ(context_->tdo_captured.length, 4);
    uint32_t captured = 0;
    for (int i = 0; i < 4; ++i) captured = captured << 8 | context_->tdo_captured.value[i];
    EXPECT_EQ(captured, 0xC0FFEE11u);
    EXPECT_EQ(context_->tap_state, xsvf_idle);
    EXPECT_EQ(context_->error, 0);
}

// A JTAG port reaches reset from any state within five clocks with TMS high, so the real state
// does not matter: the stream left the port in reset, yet DRSHIFT is passed as the current state.
// One TMS write and six clocks of two writes make 13.
TEST_F(Xsvf, ResetIsSixClocksWithTmsHighFromAnyState) {
    EXPECT_EQ(play({XSTATE, 6, XSTATE, 0, XCOMPLETE}), 0);  // to DRPAUSE, then back
    const int before = writes_;
    uint8_t state = xsvf_drshift;
    EXPECT_EQ(xsvf_goto_state(&state, xsvf_reset, context_.get()), 0);
    EXPECT_EQ(state, xsvf_reset);
    EXPECT_EQ(writes_ - before, 1 + 12);  // TMS once, two TCK writes per clock
}

// State 7 is DREXIT2, which is refused as a target, and 16 lies past the sixteen TAP states 0 to
// 15. The refused streams need no XCOMPLETE because the error ends play.
TEST_F(Xsvf, IllegalStatesAreRefusedWithoutAClock) {
    ASSERT_EQ(play({XSTATE, 1, XCOMPLETE}), 0);
    context_->complete = 0;
    const int before = writes_;
    EXPECT_EQ(play({XSTATE, 7}), xsvf_error_illegal_state);
    EXPECT_EQ(play({XSTATE, 16}), xsvf_error_illegal_state);
    EXPECT_EQ(play({XENDDR, 2}), xsvf_error_illegal_state);
    EXPECT_EQ(writes_, before);
    EXPECT_EQ(context_->error, xsvf_error_illegal_state);
    // A pause re-entered leaves and comes back: six clocks.
    ASSERT_EQ(play({XSTATE, 6, XCOMPLETE}), 0);
    const int paused = writes_;
    uint8_t state = xsvf_drpause;
    EXPECT_EQ(xsvf_goto_state(&state, xsvf_drpause, context_.get()), 0);
    // The way back to the pause runs through exit 2, update, select, capture and exit 1. TMS is
    // written for each clock here, so a clock costs three writes.
    EXPECT_EQ(writes_ - paused, 6 * 3);
    EXPECT_EQ(card().read32(register_page + 0x810) & 1, 1u);
}

TEST_F(Xsvf, AWrongIdcodeFailsAtOnceOrAfterItsRetries) {
    std::vector<uint8_t> s = select_idcode();
    // Flipping bit 4 turns the last byte expected from 0xCD into 0xDD, so a single wrong bit has
    // to fail the compare. No XREPEAT came before, so the first mismatch is final.
    append(s, {{XSDRTDO}, be32(0), be32(kIdcode ^ 0x10)});
    int before = reads_;
    EXPECT_EQ(play(s), xsvf_error_tdo_mismatch);
    EXPECT_EQ(reads_ - before, 32);  // one shift: a TDO read per bit

    // Three retries with a run-test time: four shifts in all, each wait a quarter longer.
    context_->complete = 0;
    std::vector<uint8_t> r = select_idcode();
    append(r, {{XREPEAT, 3, XRUNTEST}, be32(100), {XSDRTDO}, be32(0), be32(kIdcode ^ 0x10)});
    before = reads_;
    EXPECT_EQ(play(r), xsvf_error_max_retries);
    // XREPEAT counts the retries after the first shift: 3 gives four shifts and 128 TDO reads. The
    // result also changes from a mismatch to exhausted retries.
    EXPECT_EQ(reads_ - before, 4 * 32);
    EXPECT_EQ(context_->error, xsvf_error_max_retries);

    // Without a run-test time each retry goes through the end state with no wait.
    context_->complete = 0;
    std::vector<uint8_t> n = select_idcode();
    append(n, {{XREPEAT, 3, XRUNTEST}, be32(0), {XSDRTDO}, be32(0), be32(kIdcode ^ 0x10)});
    before = reads_;
    EXPECT_EQ(play(n), xsvf_error_max_retries);
    EXPECT_EQ(reads_ - before, 4 * 32);
}

TEST_F(Xsvf, TruncatedDataFailsWithErrorOneAndReadsNothingPastTheEnd) {
    const std::vector<uint8_t> good = [] {
        std::vector<uint8_t> s = select_idcode();
        append(s, {{XSDRTDO}, be32(0), be32(kIdcode), {XCOMPLETE}});
        return s;
    }();
    ASSERT_EQ(play(good), 0);
    // Every cut short of the last command byte ends in error 1.
    for (size_t cut = 1; cut + 1 < good.size(); ++cut) {
        context_->complete = 0;
        context_->tap_state = xsvf_reset;
        std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(play(part), xsvf_error_unknown) << cut;
        EXPECT_LE(context_->position, context_->end) << cut;
    }
    // An unterminated comment is truncated data as well.
    context_->complete = 0;
    EXPECT_EQ(play({XCOMMENT, 'a', 'b'}), xsvf_error_unknown);
}

TEST_F(Xsvf, OverlongShiftsAndReservedCommandsAreRefused) {
    std::vector<uint8_t> s = {XSDRSIZE};
    // The limit is 56000 bits, or 7000 bytes; one bit more would need a 7001st byte.
    append(s, {be32(56001)});
    EXPECT_EQ(play(s), xsvf_error_overflow);
    context_->complete = 0;
    std::vector<uint8_t> ok = {XSDRSIZE};
    append(ok, {be32(56000), {XCOMPLETE}});
    EXPECT_EQ(play(ok), 0);
    EXPECT_EQ(context_->shift_bytes, 7000);
    context_->complete = 0;
    EXPECT_EQ(play({5}), xsvf_error_unsupported);
    EXPECT_STREQ(xsvf_error_texts[xsvf_error_overflow], "ERROR:  Data overflows allocated MAX_LEN buffer size");
    EXPECT_STREQ(xsvf_command_names[23], "XWAIT");
    EXPECT_STREQ(xsvf_state_names[1], "RUNTEST/IDLE");
}

// The switch lies between 49 and 50 microseconds. Below it the time is spent as one TCK clock per
// microsecond, two writes each, so 49 gives 98 writes; at 50 the port is written just once.
TEST_F(Xsvf, ShortWaitsAreClocksAndLongerOnesOneLowEdge) {
    const int before = writes_;
    int16_t reported = 0;
    xsvf_wait(49, context_->window, nullptr, &reported, 0);
    EXPECT_EQ(writes_ - before, 49 * 2);
    const int mid = writes_;
    xsvf_wait(50, context_->window, nullptr, &reported, 0);
    EXPECT_EQ(writes_ - mid, 1);
}

TEST_F(Xsvf, AWaitAnswersZeroAlsoWhenItsWaitStateCannotBeReached) {
    // From RESET: DREXIT2 is refused without a clock, the 10 us are still waited (ten clocks), then
    // one clock reaches RUN-TEST/IDLE.
    std::vector<uint8_t> s = {XWAIT, 7, 1};
    append(s, {be32(10), {XCOMPLETE}});
    const int before = writes_;
    EXPECT_EQ(play(s), 0);
    EXPECT_EQ(context_->error, 0);
    // Ten clocks take 20 writes, and the step to idle takes one TMS write and two TCK writes: 23.
    EXPECT_EQ(writes_ - before, 10 * 2 + 3);
    EXPECT_EQ(context_->tap_state, xsvf_idle);
}

// The value counts up as one big-endian number under the address mask: 0x00FF + 0x0001 = 0x0100.
// The low four bits of the next data, 0xA, then fill the four masked bits of byte 0, which turns
// 0x01 into 0xA1.
TEST(XsvfIncrement, AddsTheAddressMaskAndPlacesTheNextDataBits) {
    xsvf_lenval tdi{}, next{}, address{}, data{};
    tdi.length = next.length = address.length = data.length = 2;
    tdi.value[0] = 0x00, tdi.value[1] = 0xFF;
    address.value[0] = 0x00, address.value[1] = 0x01;  // +1 with a carry into the first byte
    data.value[0] = 0xF0, data.value[1] = 0x00;        // the data bits are the high nibble of byte 0
    next.length = 1;
    next.value[0] = 0x0A;
    xsvf_sdr_increment(&tdi, &next, &address, &data);
    EXPECT_EQ(tdi.value[1], 0x00);
    EXPECT_EQ(tdi.value[0], 0xA1);
}

// ---- Option ROM ---------------------------------------------------------------------------------------

std::vector<uint8_t> option_rom(uint16_t signature, uint16_t blocks, uint32_t magic) {
    // The version block's 24 bytes lie right behind the length the header gives in 512-byte
    // blocks: three blocks put it at byte 1536 of 1560.
    std::vector<uint8_t> image(uint32_t{blocks} * 512 + 24, 0);
    auto put16 = [&](size_t at, uint16_t v) { memcpy(image.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { memcpy(image.data() + at, &v, 4); };
    put16(0, signature);
    put16(2, blocks);
    put32(4, 0x0EF1);
    const size_t v = size_t{blocks} * 512;
    put32(v, magic);
    put32(v + 4, 4);
    put32(v + 8, 17);
    put32(v + 12, 203);
    put32(v + 16, 0xBEEF);
    return image;
}

class OptionRom : public CardRegisters {
protected:
    void configure_card(CardBarConfig& config) override {
        config.firmware_kind = 3;
        config.optrom_base = base_;
        config.optrom_image = image_;
    }
    // Left empty because the card can be built only once a test has chosen its ROM; each test
    // calls start first.
    void SetUp() override {}
    // Base and image must be stored before the base SetUp runs, since that calls configure_card,
    // which reads them. An ASSERT inside only leaves the inner call, hence the HasFatalFailure
    // checks in the tests.
    void start(uint32_t base, std::vector<uint8_t> image) {
        base_ = base;
        image_ = std::move(image);
        CardRegisters::SetUp();
    }
    uint32_t u32(uint32_t id) {
        uint32_t v = 0;
        EXPECT_TRUE(card_->cache_get_u32(id, &v)) << id;
        return v;
    }

    uint32_t base_ = 0;
    std::vector<uint8_t> image_;
};

TEST_F(OptionRom, TheVersionBlockIsReadFromTheDefaultPlace) {
    start(0xCAFECAFEu, option_rom(0xAA55, 3, 0xEF10B001u));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(card_->fetch_group(28, nullptr), HXL_SUCCESS);
    EXPECT_EQ(eeprom_words_, 14 + 12);  // the 28 header bytes, then the 24 of the version block
    // 0xCAFECAFE is not used as an address: the reader falls back to 0x1E00000 and caches that as
    // the base.
    EXPECT_EQ(u32(attr::optrom_base_addr), 0x1E00000u);
    EXPECT_EQ(u32(attr::optrom_current_major_ver), 4u);
    EXPECT_EQ(u32(attr::optrom_current_minor_ver), 17u);
    EXPECT_EQ(u32(attr::optrom_current_micro_ver), 203u);
    EXPECT_EQ(u32(attr::optrom_current_revision), 0xBEEFu);
    const char* text = "";
    EXPECT_TRUE(card_->cache_get_string(attr::optrom_current_version, &text));
    EXPECT_STREQ(text, "4.17.203");
    uint8_t flag = 9;
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_enabled, &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_base_supported, &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(card_->register_window_get(), nullptr);  // the reader closed the window it opened
}

// Only 16 bytes fit below 4 GiB from 0xFFFFFFF0, so the last 12 of the 28 header bytes and the
// whole version block, 512 bytes on, lie above it. An address sum kept in 32 bits would wrap to
// the bottom of the EEPROM.
TEST_F(OptionRom, ARomAtTheTopOfTheAddressSpaceIsReadPastIt) {
    // The header's last words and the version block lie beyond 4 GiB of byte addresses.
    start(0xFFFFFFF0u, option_rom(0xAA55, 1, 0xEF10B001u));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(card_->fetch_group(28, nullptr), HXL_SUCCESS);
    EXPECT_EQ(eeprom_words_, 14 + 12);
    EXPECT_EQ(u32(attr::optrom_base_addr), 0xFFFFFFF0u);
    EXPECT_EQ(u32(attr::optrom_current_minor_ver), 17u);
    EXPECT_EQ(u32(attr::optrom_current_revision), 0xBEEFu);
}

TEST_F(OptionRom, ADisabledRomAndAForeignBlock) {
    // With the signature's bytes swapped the fetch still succeeds: the ROM is recorded as disabled
    // and its base is kept.
    start(0x40000, option_rom(0x55AA, 1, 0xEF10B001u));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(card_->fetch_group(28, nullptr), HXL_SUCCESS);
    uint8_t flag = 9;
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_enabled, &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(u32(attr::optrom_base_addr), 0x40000u);

    // The first fetch left an enabled flag of 0 in the cache; without this step the check that the
    // flag is missing would find it.
    card_->clear_cache();
    image_ = option_rom(0xAA55, 1, 0xEF10B002u);
    make_card([this] {
        CardBarConfig c;
        configure_card(c);
        return c;
    }());
    EXPECT_EQ(card_->fetch_group(28, nullptr), HXL_SUCCESS);
    uint32_t major = 0;
    EXPECT_FALSE(card_->cache_get_u32(attr::optrom_current_major_ver, &major));
    // A foreign magic is no error either: the version and the enabled flag are left out rather
    // than stored as zero, while the supported flag is still stored.
    EXPECT_FALSE(card_->cache_get_u8(attr::optrom_enabled, &flag));
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_base_supported, &flag));
}

TEST_F(OptionRom, NoBaseOrNoInterfaceStoresBothFlagsAsZero) {
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(card_->fetch_group(28, nullptr), HXL_SUCCESS);
    uint8_t enabled = 9, supported = 9;
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_enabled, &enabled));
    EXPECT_TRUE(card_->cache_get_u8(attr::optrom_base_supported, &supported));
    // Both are unsigned, so a sum of zero means that both are zero; starting at 9 shows that both
    // were written.
    EXPECT_EQ(enabled + supported, 0);
    uint32_t base = 0;
    EXPECT_FALSE(card_->cache_get_u32(attr::optrom_base_addr, &base));
}

}  // namespace
