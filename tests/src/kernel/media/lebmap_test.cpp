// The LEB map against the simulated card: copies written by the sync and found again by the load, the
// header's refusals, the primary and shadow logic with damaged copies, writes cut off part way, rewrite
// and compaction, export and import, and the reserve status.
#include <gtest/gtest.h>

#include "lebmap_rig.h"

#include "media/lebmap_internal.h"
#include "nrv-port/knrv_params.h"

namespace {

using engine_rig::Buffer;

// Whole days since the Unix epoch, with the remainder dropped: 172,799 seconds gives day 1. The
// export test compares it with the write day in the summary.
uint32_t lebmap_get_day() { return (uint32_t)(lebmap_unix_time() / 86400); }

// Adds no set-up to the rig, so a test here that needs copies on the card makes the first sync
// itself. Tests that want a filled log use Loaded.
class Lebmap : public LebmapRigTest {};

TEST_F(Lebmap, ASyncedMapIsFoundAgainWithItsRetirements) {
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
    EXPECT_EQ(map->valid[0], 1);
    EXPECT_EQ(map->valid[1], 1);
    EXPECT_EQ(ch->lebmap_pending, 0);
    // The header (512 + 32,872 bytes) does not fit a bank page of 12,288: the log starts on page 3.
    EXPECT_EQ(lebmap_mel_first_page(ch, 0), 3u);
    // The second argument packs bank and pad as bank * 8 + pad, so 2 is bank 0, pad 2.
    EXPECT_EQ(retire(5, 2), 1);
    EXPECT_EQ(retire(6, 8 * 2 + 1), 1);  // bank 2, pad 1
    EXPECT_EQ(retire(9, 0), 1);
    ASSERT_EQ(sync(), 0);
    // Taken before the reload, so the comparisons below set what the card gives back against what
    // memory held when it was written.
    const auto before = rows();
    const auto log = mel_bytes();

    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(mel_bytes(), log);
    // The three retirements went out in a single sync: three entities, but only one page of log,
    // from page 3 to page 4.
    EXPECT_EQ(map->entity_count, 3u);
    EXPECT_EQ(map->copy[0].next_page, 4u) << "one write group after the header pages";
    EXPECT_EQ(map->copy[1].next_page, 4u);
    EXPECT_EQ(ch->lebmap_pending, 0);
}

// A map with something in its log, synced to both copies, and what a load must rebuild from it.
class Loaded : public LebmapRigTest {
protected:
    void SetUp() override {
        LebmapRigTest::SetUp();
        // A fatal assertion in the base set-up returns from that function only. Without this check
        // the syncs below would run on a rig that is not fully built.
        if (HasFatalFailure()) return;
        // The first sync lays down both copies with no retirements yet; the second adds the two
        // made in between. The saved rows, log and headers therefore describe a map of two
        // entities.
        ASSERT_EQ(sync(), 0);
        ASSERT_EQ(retire(5, 2), 1);
        ASSERT_EQ(retire(6, 8 * 3 + 4), 1);
        ASSERT_EQ(sync(), 0);
        expected = rows();
        log = mel_bytes();
        headers[0] = header_image(0);
        headers[1] = header_image(1);
    }
    // A header as the sync wrote it, one field changed.
    std::vector<uint8_t> patched(uint32_t copy, uint32_t at, uint32_t value) {
        // Works on a copy, so one case's change never leaks into the next. The offset is in bytes
        // and the value replaces four of them.
        auto header = headers[copy];
        std::memcpy(header.data() + at, &value, 4);
        return header;
    }
    // The saved log ends without an end entity, so one is added here. Its count is read from the
    // live map at the time of the call, not from the state saved in SetUp.
    std::vector<uint8_t> stream_with_end() { return mel::join({log, mel::end((uint32_t)map->entity_count)}); }
    std::vector<RowState> expected;
    std::vector<uint8_t> log;
    std::vector<uint8_t> headers[2];
};

// The same field is changed in both copies, so neither can stand in for the other and the result
// is the verdict on that field alone. Versions 5 and 6 must load the same rows; a geometry or
// magic mismatch makes the header count as no copy at all, which ends in -2.
TEST_F(Loaded, HeaderRefusals) {
    const struct {
        const char* name;
        uint32_t at, value;
        int result;
        const char* message;
    } cases[] = {
        {"version 4", LEBMAP_HDR_VERSION, 4, -22, nullptr},
        {"version 5", LEBMAP_HDR_VERSION, 5, 0, nullptr},
        {"version 6", LEBMAP_HDR_VERSION, 6, 0, nullptr},
        {"banks", LEBMAP_HDR_BANKS, 5, -2, "geometry mismatch num banks 5 != 4"},
        {"planes", LEBMAP_HDR_PLANES, 2, -2, "geometry mismatch num planes 2 != 1"},
        {"pads", LEBMAP_HDR_CHIPS_PER_BANK, 10, -2, "geometry mismatch chips_per_bank 10 != 8"},
        {"EB count", LEBMAP_HDR_EBS, 32, -2, "geometry mismatch num blocks 32 != 16"},
        {"magic", LEBMAP_HDR_MAGIC, 0x12345678, -2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header0 = patched(0, c.at, c.value), header1 = patched(1, c.at, c.value);
        write_raw_copy(0, header0, stream_with_end());
        write_raw_copy(1, header1, stream_with_end());
        // The counts below are exact, so messages from earlier cases have to go: the "no LEB map
        // found" of the banks case would otherwise make the planes case count 2.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(reload(), c.result);
        if (c.message) {
            EXPECT_EQ(logged(c.message), 2u) << "stored value first, once per copy";
        }
        if (c.result == 0) {
            EXPECT_EQ(rows(), expected);
        }
        if (c.result == -2) {
            EXPECT_EQ(logged("no LEB map found"), 1u);
        }
    }
}

// Each copy undamaged, or damaged one way; the load falls back to the other copy, or fails with the
// message when both are gone.
TEST_F(Loaded, DamagedCopiesFallBackToTheOtherOrFailTheLoad) {
    // The kinds fall into three groups: stale, no_end, too_large, too_small and bad_count alter
    // the log in damaged_stream; bad_magic to wrong_shadow alter the header in lay; erased leaves
    // nothing to read.
    enum Damage { none, stale, erased, bad_magic, copies_outside, named_twice, masks_worn, wrong_shadow, no_end, too_large, too_small, bad_count };
    // Builds the log for one kind of damage. The made-up entity has a 2-byte id and a 2-byte size,
    // padded with zeros to 8 bytes, and only the size lies: 5000 is over the limit, and 2 is less
    // than the id and size themselves take. Header damage falls through to the sound stream.
    auto damaged_stream = [&](Damage d) {
        std::vector<uint8_t> entity;
        mel::put16(entity, 0x0777);
        mel::put16(entity, d == too_large ? 5000u : 2u);
        entity.resize(8, 0);
        if (d == no_end) return log;
        if (d == too_large || d == too_small) return mel::join({log, entity, mel::end(map->entity_count)});
        // The entities are intact and only the count is absurd. The load must not take the huge
        // number for a newer, longer map and prefer this copy.
        if (d == bad_count) return mel::join({log, mel::end(0x90000000u)});
        // Written before the last retirement reached it.
        if (d == stale)
            return mel::join({std::vector<uint8_t>(log.begin(), log.end() - MEL_RETIRE_PADS_BYTES), mel::end(map->entity_count - 1)});
        return stream_with_end();
    };
    // Puts one copy on the card with the chosen damage. An erased copy gets no write after the
    // erase, so its EB stays blank.
    auto lay = [&](uint32_t copy, Damage d, const std::vector<uint8_t>& header) {
        if (d == erased) {
            ASSERT_EQ(tessela_sync_erase(ch, (uint16_t)map->copy[copy].eb, nullptr, 0), 0);
            return;
        }
        auto h = header;
        // The copies sit in EBs 0 and 1, so "other" is this copy's own EB number; written into the
        // field for its partner, it makes both fields name one EB. The masks hold two plane words
        // per bank, which puts bank 3 at words 6 and 7, bytes 24 and 28. 0x1F leaves five good
        // pads.
        const uint32_t bad = 0x12345678u, other = copy ? 1u : 0u, elsewhere = 9u, mask_at_floor = 0x1Fu;
        if (d == bad_magic) std::memcpy(h.data() + LEBMAP_HDR_MAGIC, &bad, 4);
        if (d == copies_outside) std::memcpy(h.data() + (copy ? LEBMAP_HDR_COPY0 : LEBMAP_HDR_COPY1), &bad, 4);
        // Both copies in one EB: each write of one would overwrite or erase the other.
        if (d == named_twice) std::memcpy(h.data() + (copy ? LEBMAP_HDR_COPY0 : LEBMAP_HDR_COPY1), &other, 4);
        // Plane masks no copy is written with: bank 3, whose first page carries the log, at the pad floor.
        if (d == masks_worn)
            for (uint32_t plane = 0; plane < 2; ++plane)
                std::memcpy(h.data() + LEBMAP_HDR_PLANE_MASKS + 4 * (2 * 3 + plane), &mask_at_floor, 4);
        // Used on copy 1: the header still names its own EB, 1, as the shadow but gives EB 9 as
        // the primary. It is sound by itself and only contradicts the primary.
        if (d == wrong_shadow) {
            std::memcpy(h.data() + LEBMAP_HDR_COPY0, &elsewhere, 4);
            std::memcpy(h.data() + LEBMAP_HDR_COPY1, &other, 4);
        }
        write_raw_copy(copy, h, damaged_stream(d));
    };
    const struct {
        const char* name;
        Damage copy0, copy1;
        int result;
        const char* message;
    } cases[] = {
        {"both sound", none, none, 0, nullptr},
        {"primary stale", stale, none, 0, "map sizes differ, selected 1"},
        {"shadow stale", none, stale, 0, "map sizes differ, selected 0"},
        {"primary erased", erased, none, 0, "is *not* primary, assuming primary @ 0 is corrupted"},
        {"primary's magic", bad_magic, none, 0, "is *not* primary"},
        {"primary names a copy outside the map", copies_outside, none, 0, "is *not* primary"},
        {"primary names its own EB as the shadow", named_twice, none, 0, "is *not* primary"},
        {"shadow names its own EB as the primary", none, named_twice, 0, "points to invalid shadow LEB @ 1"},
        {"primary's plane masks leave a bank at the pad floor", masks_worn, none, 0, "is *not* primary"},
        {"shadow's plane masks leave a bank at the pad floor", none, masks_worn, 0, "points to invalid shadow LEB @ 1"},
        {"shadow erased", none, erased, 0, "points to invalid shadow LEB @ 1"},
        {"shadow names other copies", none, wrong_shadow, 0, "disagree as to LEB block locations"},
        {"primary's log torn before its end", no_end, none, 0, "map sizes differ, selected 1"},
        {"shadow's end count damaged", none, bad_count, 0, "map sizes differ, selected 0"},
        {"primary's entity too large", too_large, none, 0, "impossibly large entity"},
        {"primary's entity too small", too_small, none, 0, "impossibly small entity"},
        {"both erased", erased, erased, -2, "no LEB map found"},
        {"both logs torn", no_end, no_end, -5, "failed to read either copy of the LEB map"},
        {"both entities too large", too_large, too_large, -22, "error loading mel from any valid lebmap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from two sound, freshly written copies, whatever the case before left
        // on the card.
        ASSERT_EQ(lebmap_rewrite_copies(ch), 0);
        ASSERT_EQ(map->valid[0] + map->valid[1], 2);
        // Read after the rewrite, so the damage is applied to the headers now on the card and not
        // to those saved in SetUp.
        const auto header0 = header_image(0), header1 = header_image(1);
        lay(0, c.copy0, header0);
        lay(1, c.copy1, header1);
        // A rewrite gives a copy a new header id, so unchanged ids after the load show that
        // nothing was written.
        const int16_t ids[2] = {map->rows[0].header_id, map->rows[1].header_id};
        nrvplat::clear_debug_capture();
        EXPECT_EQ(reload(), c.result);
        EXPECT_EQ(ch->blank_media, c.result == -2 ? 1u : 0u) << "only a load that finds no copy marks the media blank";
        if (c.copy0 == none && c.copy1 == none) {
            EXPECT_EQ(map->rows[0].header_id, ids[0]) << "equal counts rewrite nothing";
            EXPECT_EQ(map->rows[1].header_id, ids[1]);
        }
        if (c.message) {
            // At least once, not exactly once: a case checks that the load took this path, not how
            // often it reported it.
            EXPECT_GE(logged(c.message), 1u);
        }
        if (c.result != 0) {
            // A map that could not be loaded starts again from an empty one.
            lebmap_reset(ch);
            // The same steps as SetUp, so that the saved rows and log are again what the next case
            // must find. The checks after the loop's continue do not apply to a load that failed.
            ASSERT_EQ(sync(), 0);
            ASSERT_EQ(retire(5, 2), 1);
            ASSERT_EQ(retire(6, 8 * 3 + 4), 1);
            ASSERT_EQ(sync(), 0);
            continue;
        }
        EXPECT_EQ(rows(), expected);
        EXPECT_EQ(mel_bytes(), log);
        // Whatever was damaged has been laid down again: both copies load on their own.
        ASSERT_EQ(reload(), 0);
        EXPECT_EQ(map->valid[0] + map->valid[1], 2);
        EXPECT_EQ(rows(), expected);
    }
}

// The error counters a failed replay had already added go with it: the totals come from the copy that
// loaded, once.
TEST_F(Loaded, AFailedReplayLeavesNoErrorCountsBehind) {
    // A well-formed counter entity: id and size in 4 bytes, zeros up to byte 12, then the three
    // counts, 24 bytes in all.
    std::vector<uint8_t> counters;
    mel::put16(counters, MEL_ERROR_COUNTERS);
    mel::put16(counters, MEL_ERROR_COUNTERS_BYTES);
    counters.resize(12, 0);
    for (uint32_t v : {3u, 5u, 7u}) mel::put32(counters, v);
    std::vector<uint8_t> too_large;
    mel::put16(too_large, 0x0777);
    // One byte over the limit, the smallest size that must be refused.
    mel::put16(too_large, MEL_MAX_ENTITY_BYTES + 1);
    too_large.resize(8, 0);
    // The two retirements and the counter entity make 3. Both copies state this count, so it gives
    // no reason to pass over the first one.
    const uint32_t count = (uint32_t)map->entity_count + 1;
    // The counters stand ahead of the oversized entity, so a replay of this copy has already added
    // them when it stops.
    write_raw_copy(0, headers[0], mel::join({log, counters, too_large, mel::end(count)}));
    write_raw_copy(1, headers[1], mel::join({log, counters, mel::end(count)}));
    // Starting from zero makes a double replay visible: it would leave 6, 10 and 14 in place of 3,
    // 5 and 7.
    ch->ecc_sbeu = 0;
    ch->ecc_sbeu_f = 0;
    ch->ecc_mbeu = 0;
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(map->valid[0] + map->valid[1], 2);
    EXPECT_EQ(ch->ecc_sbeu, 3u);
    EXPECT_EQ(ch->ecc_sbeu_f, 5u);
    EXPECT_EQ(ch->ecc_mbeu, 7u);
    EXPECT_EQ(map->error_counter_entities, 1u);
}

// A write of the map cut off after any number of media operations (every later program and erase
// lost, as when the power goes) leaves one copy to load: the old map or the new one, never neither.
TEST_F(Loaded, ASyncCutOffAtAnyWriteLeavesACopyToLoad) {
    // Static, because the hook below is a lambda without captures and could not reach an ordinary
    // local. It keeps its value between runs in one process, hence the assignment that follows.
    static uint32_t reason_seen;
    reason_seen = 0;
    map->log_write_mode = [](tessela_channel*, uint32_t reason) { reason_seen = reason; };
    allow_violations();
    for (int force = 0; force < 2; ++force) {
        bool finished = false;
        // Allows one more media operation each round until a sync gets through without the hook
        // reporting a reason. The limit of 40 keeps a sync that never completes from looping for
        // ever; the check after the loop then fails.
        for (uint64_t ops = 0; !finished && ops < 40; ++ops) {
            SCOPED_TRACE(std::string(force ? "rewrite" : "append") + " cut after " + std::to_string(ops) + " operations");
            // Builds the old map, with one retirement on the card, and the new one, with two more
            // only in memory. Both go out in the same sync, so a load that shows just one of them
            // matches neither set of rows.
            lebmap_reset(ch);
            ASSERT_EQ(retire(5, 2), 1);
            ASSERT_EQ(sync(), 0);
            const auto old_rows = rows();
            ASSERT_EQ(retire(6, 8 * 3 + 4), 1);
            ASSERT_EQ(retire(7, 1), 1);
            const auto new_rows = rows();
            std::vector<int> faults;
            // Both kinds have to fail, and stay failed, to act like lost power: with programs
            // alone failing, a later erase could still wipe an EB, and a fault that was not sticky
            // would let the writes resume.
            for (auto kind : {nrvcard::FaultKind::program_failure, nrvcard::FaultKind::erase_failure}) {
                nrvcard::Fault f;
                f.kind = kind;
                f.sticky = true;
                f.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
                f.when.media_ops = ops;
                faults.push_back(card().inject(f));
            }
            // Cleared right before the sync under test; a reason left from the previous round
            // would keep "finished" from ever becoming true.
            reason_seen = 0;
            // The sync returns 0 even when the faults strike. The cut shows only through the
            // reason passed to the hook.
            ASSERT_EQ(sync(force), 0);
            // The faults go before the reload, which has to write the lost copy back.
            for (int id : faults) card().clear_fault(id);
            finished = reason_seen == 0;
            if (!finished) {
                EXPECT_EQ(reason_seen, LEBMAP_REDUCED_WRITE_REASON);
            }
            ASSERT_EQ(reload(), 0);
            const auto loaded = rows();
            EXPECT_TRUE(loaded == old_rows || loaded == new_rows);
            // With no write lost, the old map is no longer an acceptable answer.
            if (finished) {
                EXPECT_EQ(loaded, new_rows);
            }
            EXPECT_EQ(map->valid[0] + map->valid[1], 2) << "the load lays a lost copy down again";
        }
        EXPECT_TRUE(finished);
    }
}

// Two pads lost in each bank of EB 0 shrink the bank page from 12,288 to 8,192 bytes. The header
// of 33,384 bytes then needs five pages where three were enough, and the log moves from page 3 to
// page 5. The load must work out the same layout to find it.
TEST_F(Loaded, AWornCopyEbCarriesItsHeaderOverMorePages) {
    for (uint32_t bank = 0; bank < 4; ++bank)
        for (uint32_t pad : {0u, 5u}) ASSERT_EQ(retire(0, bank * 8 + pad), 1);
    knrv_mutex_lock(&map->mutex);
    ASSERT_EQ(lebmap_rewrite_copies(ch), 0);
    knrv_mutex_unlock(&map->mutex);
    EXPECT_EQ(tessela_leb_bank_page_bytes(ch, 0, 0), 8192u) << "six good pads";
    EXPECT_EQ(lebmap_mel_first_page(ch, 0), 5u);
    const auto before = rows();
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(rows(), before);
    // 0xFF without bit 0 and bit 5, the two retired pads.
    EXPECT_EQ(map->rows[0].plane_mask[3][0], 0xDEu);
    EXPECT_EQ(map->valid[0] + map->valid[1], 2);
}

TEST_F(Loaded, TheProbeLooksNoFurtherThanItsLimit) {
    // Wipes the old copies, so a probe of the low EBs finds nothing; the forced sync then writes
    // the map to EBs 4 and 5.
    for (uint16_t eb = 0; eb < 2; ++eb) ASSERT_EQ(tessela_sync_erase(ch, eb, nullptr, 0), 0);
    lebmap_clear_reserved(ch);
    map->copy[0] = {4, 0, 0};
    map->copy[1] = {5, 0, 0};
    ASSERT_EQ(sync(1), 0);
    const int32_t saved = nrv_param_tessela_max_ebmap_probe;
    // A limit of 4 covers EBs 0 to 3 and stops just short of the first copy.
    nrv_param_tessela_max_ebmap_probe = 4;
    // An EXPECT, not an ASSERT: the parameter is global, and leaving the test here would skip the
    // line that restores it.
    EXPECT_EQ(reload(), -2);
    nrv_param_tessela_max_ebmap_probe = saved;
    ASSERT_EQ(reload(), 0) << "16 EBs are probed whole";
    EXPECT_EQ(map->copy[0].eb, 4u);
    // The contents are the same but the copies have moved, so the expected statuses of the four
    // EBs are changed to match.
    expected[0].status = expected[1].status = LEBMAP_ROW_NORMAL;
    expected[4].status = expected[5].status = LEBMAP_ROW_COPY;
    EXPECT_EQ(rows(), expected);
}

TEST_F(Loaded, CopyWritesRefuseWhatWouldLoseTheMap) {
    // With copy 1 invalid, copy 0 is the only good one left, and writing it would mean erasing it
    // first.
    map->valid[1] = 0;
    nrvplat::clear_debug_capture();
    EXPECT_EQ(lebmap_write_copy(map, ch, 0), -30);
    EXPECT_EQ(logged("too few valid copies of EB map -- not erasing"), 1u);
    // Restored so that the next refusal comes from the pad floor and not from the count of valid
    // copies.
    map->valid[1] = 1;
    map->rows[1].good_mask[2] = 0x1F;  // five good pads: the floor
    EXPECT_EQ(lebmap_write_copy(map, ch, 1), -28);
    EXPECT_EQ(logged("LEB map copy 1 has failed itself out of existence"), 1u);
    // The worn mask is still in place, yet the result changes to -22: a copy with no EB is refused
    // as such, before wear matters.
    map->copy[1].eb = LEBMAP_NO_COPY_EB;
    EXPECT_EQ(lebmap_write_copy(map, ch, 1), -22);
    EXPECT_EQ(logged("LEB map copy 1 is not valid"), 1u);
}

TEST_F(Loaded, ACopyThatFillsItsEbIsLaidDownDenselyAgain) {
    const uint32_t pages = tessela_leb_pages(ch, 0);
    uint32_t wrapped = 0;
    // The log already starts some pages into the EB, so one append per page of the EB is enough to
    // run past its end.
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t before = map->copy[0].next_page;
        ASSERT_EQ(lebmap_add_error_counters(ch, i + 1, 1, 0, 0), 0);
        ASSERT_EQ(map->valid[0] + map->valid[1], 2);
        // Appends only move the next page forward; a drop means the copy was erased and its log
        // packed together from the start.
        if (map->copy[0].next_page < before) ++wrapped;
    }
    EXPECT_EQ(wrapped, 1u) << "one rewrite when the EB filled";
    EXPECT_LT(map->copy[0].next_page, lebmap_mel_first_page(ch, 0) + 10);
    const auto log = mel_bytes();
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(mel_bytes(), log);

    // Compaction: nothing to do for a copy well inside its EB, a rewrite for one marked.
    const uint32_t next = map->copy[1].next_page;
    // The call returns 0 whether or not it does anything, so the next page and the header id are
    // what tell the two cases apart.
    EXPECT_EQ(lebmap_compact(ch, 1), 0);
    EXPECT_EQ(map->copy[1].next_page, next);
    map->needs_rewrite[1] = 1;
    const int16_t id = map->rows[1].header_id;
    EXPECT_EQ(lebmap_compact(ch, 1), 0);
    EXPECT_NE(map->rows[1].header_id, id);
    EXPECT_EQ(map->needs_rewrite[1], 0);
}

// The buffer starts with a 4-byte size, the caller's room on the way in and the suggested room on
// the way out, and the answer itself begins at byte 8. The 0xEE filling shows any byte written
// past it.
TEST_F(Loaded, ExportGivesTheSummaryAndTheLog) {
    const uint32_t needed = LEBMAP_EXPORT_HEADER_BYTES + (uint32_t)log.size();
    std::vector<uint8_t> answer(8 + needed + 16, 0xEE);
    // One byte short must be refused. The size handed back is 4,096 more than needed, though the
    // exact size is accepted further down.
    uint32_t size = needed - 1;
    std::memcpy(answer.data(), &size, 4);
    EXPECT_EQ(lebmap_export(ch, answer.data()), -28);
    std::memcpy(&size, answer.data(), 4);
    EXPECT_EQ(size, needed + 4096);

    std::strcpy(ch->board.serial_text, "SN-4711");
    size = needed;
    std::memcpy(answer.data(), &size, 4);
    ASSERT_EQ(lebmap_export(ch, answer.data()), 0);
    const uint8_t* summary = answer.data() + 8;
    auto word = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, summary + at, 4);
        return v;
    };
    EXPECT_EQ(word(LEBMAP_EXP_LENGTH), needed);
    EXPECT_EQ(word(LEBMAP_EXP_TOTAL_PADS), 8u);
    EXPECT_EQ(word(LEBMAP_EXP_PLANES), 1u);
    EXPECT_EQ(word(LEBMAP_EXP_BANKS), 4u);
    EXPECT_EQ(word(LEBMAP_EXP_EBS), 16u);
    EXPECT_EQ(word(LEBMAP_EXP_FORMAT), 3u);
    EXPECT_EQ(word(LEBMAP_EXP_WRITE_DAY), lebmap_get_day());
    EXPECT_STREQ((const char*)summary + LEBMAP_EXP_SERIAL, "SN-4711");
    EXPECT_EQ(word(LEBMAP_EXP_COPY0), 0u);
    EXPECT_EQ(word(LEBMAP_EXP_COPY1), 1u);
    EXPECT_EQ(std::vector<uint8_t>(summary + LEBMAP_EXPORT_HEADER_BYTES, summary + needed), log);
    EXPECT_EQ(answer[8 + needed], 0xEE) << "nothing beyond the answer";
}

// Only copy 0 is valid when the image comes: both copies must carry it afterwards, or the stale one
// wins the next load's tie.
TEST_F(Loaded, AnImportReachesBothCopiesEvenWithOneOfThemInvalid) {
    // Erasing EB 1 and clearing its flag keep card and memory in step: copy 1 is gone in both.
    ASSERT_EQ(tessela_sync_erase(ch, 1, nullptr, 0), 0);
    map->valid[1] = 0;
    std::vector<uint8_t> image(LEBMAP_IMAGE_BYTES);
    // 31 is odd, so the bytes take all 256 values before they repeat (7, 38, 69, ...), and an
    // image stored at a small shift would not compare equal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = (uint8_t)(i * 31 + 7);
    knrv_mutex_lock(&map->mutex);
    EXPECT_EQ(lebmap_import(ch, image.data()), 0);
    knrv_mutex_unlock(&map->mutex);
    EXPECT_EQ(map->valid[0] + map->valid[1], 2);
    ASSERT_EQ(reload(), 0);
    for (uint32_t c = 0; c < 2; ++c) {
        const auto header = header_image(c);
        // The image is the tail of the header, from LEBMAP_HDR_IMAGE to its end, and each copy is
        // read from the card by itself.
        EXPECT_EQ(std::vector<uint8_t>(header.begin() + LEBMAP_HDR_IMAGE, header.end()), image) << "copy " << c;
    }
    // The import replaces the image only; the retirements in the log survive it.
    EXPECT_EQ(rows(), expected);
}

TEST_F(Loaded, ClearedCopiesGoToTheFirstEbsAtTheNextSync) {
    lebmap_clear_reserved(ch);
    EXPECT_EQ(map->copy[0].eb, LEBMAP_NO_COPY_EB);
    EXPECT_EQ(ch->lebmap_pending, 1);
    // Set back by hand, so the copy status checked below can only have come from the sync.
    map->rows[0].status = map->rows[1].status = LEBMAP_ROW_NORMAL;
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
    EXPECT_EQ(map->rows[0].status, LEBMAP_ROW_COPY);
    EXPECT_EQ(map->rows[1].status, LEBMAP_ROW_COPY);
    EXPECT_EQ(ch->lebmap_pending, 0);
}

// The rig has 16 EBs of 4 banks with 8 pads, 512 pads in all. Setting two masks to 0x3F in each of
// the 13 EBs 2 to 14 takes 4 pads from each, 52 together, a little over 10 %.
TEST_F(Lebmap, ReserveStatus) {
    uint32_t pct = 0;
    EXPECT_EQ(lebmap_good_pad_pct(ch, &pct), 0);
    EXPECT_EQ(pct, 100u);
    // 10 % of all pads gone from ordinary EBs, with a reserve of 10 %.
    for (uint32_t eb = 2; eb < 15; ++eb) map->rows[eb].good_mask[0] = map->rows[eb].good_mask[1] = 0x3F;
    ch->reserve = 1000;
    EXPECT_EQ(lebmap_good_pad_pct(ch, &pct), 0);
    EXPECT_EQ(pct, 100u);
    ch->reserve = 0;
    EXPECT_EQ(lebmap_good_pad_pct(ch, &pct), 0);
    // 460 * 100 / 512 gives 89: the product comes before the division, and the fraction is
    // dropped.
    EXPECT_EQ(pct, (16 * 32 - 13 * 4) * 100u / (16 * 32));
    map->rows[15].status = LEBMAP_ROW_RETIRED;  // a retired EB counts no good pads
    EXPECT_EQ(lebmap_good_pad_pct(ch, &pct), 0);
    // The retired EB leaves the good pads but not the total: 428 * 100 / 512 gives 83.
    EXPECT_EQ(pct, (15 * 32 - 13 * 4) * 100u / (16 * 32));
    // The result pointer is optional; a caller may want the return value alone.
    EXPECT_EQ(lebmap_good_pad_pct(ch, nullptr), 0);
    // An empty map has no pads to take a percentage of, so the call answers -2. The count is put
    // back before the fixture is torn down.
    map->eb_count = 0;
    EXPECT_EQ(lebmap_good_pad_pct(ch, &pct), -2);
    map->eb_count = 16;
}

}  // namespace
