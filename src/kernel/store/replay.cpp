// Replay at attach: end search, checkpoint search, the replay handlers and the recovery itself.
#include "store/replay.h"

#include <cstring>

#include "common/channel.h"
#include "nand/chan_cmd.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/atomic_note.h"
#include "store/attach.h"
#include "store/bdev.h"
#include "store/checkpoint.h"
#include "store/mblk.h"
#include "store/ptrim.h"
#include "store/bio.h"
#include "store/eb_chain.h"
#include "store/erase_count.h"
#include "store/mdmap.h"
#include "store/rebuild_map.h"
#include "store/validity_map.h"


namespace {

// These three are handed by address as the void* argument of nrv_mdtree_add and nrv_mdtree_update,
// so they have to be objects and not literals. File scope keeps the addresses good across the
// calls, and since the casts drop the const, nothing may write through them.
const uint32_t kClassUser = NRV_INVAL_REPLAY_USER;
const uint32_t kClassSystem = NRV_INVAL_REPLAY_SYSTEM;
const uint32_t kClassTrim = NRV_INVAL_REPLAY_TRIM;

const char* log_name(const nrv_log* log) {
    return log && log->channel ? tessela_channel_name(log->channel) : NRV_SCAN_NO_NAME;
}

// A half-open range: NRV_SLBA_INDEX_CHUNKS itself belongs to it, the LBA NRV_INDEX_CHUNK_LBAS
// further on does not. The end search and the atomic scan both look through such packets as
// bookkeeping of the EB instead of taking them for data.
bool is_index_chunk(uint64_t lba) {
    return lba >= NRV_SLBA_INDEX_CHUNKS && lba - NRV_SLBA_INDEX_CHUNKS < NRV_INDEX_CHUNK_LBAS;
}

// Reads the header at the reader's position. A failed copy is not reported as an error: the caller
// gets the all-ones LBA and classifies that.
uint64_t header_lba(nrv_log_file* r) {
    uint8_t h[NRV_PACKET_HEADER_BYTES];
    if (nrv_log_file_copy_out(r, h, sizeof(h))) return ~0ull;
    return nrv_packet_header_decode(h).lba;
}

// Classifies the entries of the reader's EB (and, with stop_count left, nothing further) into the end
// search's kind, position and class.
void classify_eb(nrv_log_file* r, uint16_t eb, nv_addr* end, uint8_t* end_class, int* kind) {
    // The kind reached so far is the state each entry is judged against, so a later entry can
    // replace what an earlier one said, while the first user entry ends the search at once. A read
    // error, the end of the log or an entry of another EB also ends it, and the results up to
    // there stand. Example: a checkpoint end, an index chunk and an EB index in that order still
    // give NRV_END_CHECKPOINT_END with class NRV_OP_CKPT_END.
    for (;;) {
        uint8_t opcode = 0;
        if (nrv_log_get_next_entry(r, &opcode)) return;
        const nv_addr at = nrv_log_file_position(r);
        if (nv_addr_eb(at) != eb) return;
        const uint8_t cls = nrv_log_opcode_class(opcode);
        switch (cls) {
        case NRV_OP_CKPT_END: *kind = NRV_END_CHECKPOINT_END; *end = at; *end_class = cls; break;
        // A checkpoint that was begun but not ended leaves this kind behind. For a header or page
        // entry the class then makes the recovery look for the begin note.
        case NRV_OP_CKPT_BEGIN:
        case NRV_OP_MD_HEADER:
        case NRV_OP_MD_PAGE: *kind = NRV_END_IN_CHECKPOINT; *end = at; *end_class = cls; break;
        case NRV_OP_USER: *kind = NRV_END_DATA; *end = at; *end_class = cls; return;
        case NRV_OP_SYSTEM: {
            const bool chunk = is_index_chunk(header_lba(r));
            // Index chunks behind a checkpoint end or a format stamp do not undo it: kind and *end
            // stay, so nrv_log_find_end can still copy the end note from *end. Another system
            // packet in that place means the log went on, and the kind becomes NRV_END_DATA.
            if (*kind == NRV_END_CHECKPOINT_END && chunk) *end_class = NRV_OP_CKPT_END;
            else if (*kind == NRV_END_FORMAT_STAMP && chunk) *end_class = NRV_OP_FORMAT_STAMP;
            else if (*kind == NRV_END_CHECKPOINT_END || *kind == NRV_END_FORMAT_STAMP) {
                *kind = NRV_END_DATA;
                *end_class = cls;
            } else {
                *kind = NRV_END_SYSTEM;
                *end_class = cls;
            }
            break;
        }
        // The kind is left alone, so an EB with nothing but its index keeps NRV_END_NONE and sends
        // nrv_log_find_end to the previous EB.
        case NRV_OP_EB_INDEX:
            *end_class = *kind == NRV_END_CHECKPOINT_END ? (uint8_t)NRV_OP_CKPT_END : cls;
            break;
        case NRV_OP_FORMAT_STAMP: *kind = NRV_END_FORMAT_STAMP; *end = at; *end_class = cls; break;
        default: *end_class = cls; break;
        }
        if (nrv_log_file_skip_entry(r, opcode)) return;
    }
}

nrv_bdev* scan_bdev(nrv_log_scan* scan) { return nrv_log_bdev(scan->reader.log); }

// Applies a signed sector change to the VSU accounting. -KNRV_ENXIO counts as success, so it does
// not stop a replay; other negative results are logged with the caller's format, which must take a
// name and an int.
int account(nrv_bdev* bdev, uint64_t lba, uint64_t count, int64_t change, const char* format) {
    if (change == 0) return 0;
    const int rc = nrv_vsu_account(bdev, lba, count, change, false);
    if (rc < 0 && rc != -KNRV_ENXIO) {
        knrv_print(format, KNRV_LEVEL_ERROR, log_name(&bdev->log), rc);
        return rc;
    }
    return 0;
}

int replay_data(nrv_log_scan* scan, const uint8_t* header) {
    nrv_log_file* r = &scan->reader;
    // The position must be taken before the stream is read: nrv_replay_packet_stream moves the
    // reader past the run, while the map needs the address of its first packet. A count of 0 means
    // that not even the first packet was usable, and nothing is added.
    const nv_addr at = nrv_log_file_position(r);
    uint32_t count = 0;
    int rc = nrv_replay_packet_stream(r, &count, header);
    if (rc || count == 0) return rc;
    // No persisted VBM exists yet, so the filter never turns on: the whole run is added.
    return nrv_replay_add_run(r->log, at, nrv_packet_header_decode(header).lba, count);
}

// Moves the reader over a run without mapping it. The count is dropped; what matters is that the
// next entry read is the one behind the run.
int replay_skip_stream(nrv_log_scan* scan, const uint8_t* header) {
    uint32_t count = 0;
    return nrv_replay_packet_stream(&scan->reader, &count, header);
}

// A LEB record names its EB in the low 16 bits of the header LBA. It matters only while that EB is
// in the erased state; for an EB that is closed, corrupt, retired or useless the record changes
// nothing.
int replay_leb_record(nrv_log_scan* scan, const uint8_t* record, nv_addr at) {
    nrv_log* log = scan->reader.log;
    tessela_channel* channel = log->channel;
    const uint16_t eb = (uint16_t)(nrv_packet_header_decode(record).lba & 0xFFFF);
    if (eb >= channel->geometry.num_erase_blocks) return -KNRV_EINVAL;
    const int state = (int)knrv_atomic_load(&log->leb_table[eb].func_state.value);
    switch (state) {
    case NRV_LEB_FUNC_ERASED: {
        // The offset becomes a packet index inside the EB that holds the record, not the EB it
        // describes. With a header area of 8192 and packets of 4096 bytes, offset 20480 is packet
        // (20480 - 8192) / 4096 = 3. An offset inside the header area would wrap the unsigned
        // subtraction, hence the test.
        const uint32_t offset = nv_addr_offset(at);
        if (offset >= log->geometry.header_area)
            nrv_log_note_replace(log, eb, nv_addr_eb(at), (offset - log->geometry.header_area) / log->geometry.packet_bytes);
        if (eb_info* info = tessela_eb_info(channel, eb)) {
            knrv_atomic_store(&info->erase_count, nrv_get32(record + NRV_LEB_REC_OFF_ERASE_COUNT));
            info->write_time = nrv_get32(record + NRV_LEB_REC_OFF_WRITE_TIME);
        }
        return 0;
    }
    case NRV_LEB_FUNC_CLOSED:
    case NRV_LEB_FUNC_CORRUPT:
    case NRV_LEB_FUNC_RETIRED:
    case NRV_LEB_FUNC_USELESS: return 0;
    // An unexpected state is logged and the record dropped; returning 0 lets the replay go on.
    default:
        knrv_print(NRV_MSG_RP_STRANGE_STATE, KNRV_LEVEL_VERBOSE, log_name(log), nrv_leb_func_state_name(state));
        return 0;
    }
}

// One trim entry: true in *applied when it removed something (or the rsort took it).
int trim_entry(nrv_bdev* bdev, const nrv_trim_entry* e, uint64_t position, nv_addr at, bool* applied) {
    // The trim goes to whichever structure holds the user mappings at this moment: the rmap, else
    // the rsort, else the trees. The caller has already resolved position, so e->position serves
    // here only to tell a tagged entry from an untagged one.
    nrv_log* log = &bdev->log;
    int64_t change = 0;
    *applied = false;
    if (log->rmap) {
        nrv_mdtree_range range{e->first, e->count};
        if (e->position) {
            change = -(int64_t)nrv_rmap_trim_before(log->rmap, &range, position);
            *applied = change != 0;
        } else {
            // Without a tag the note's own position is the tag: everything before it goes.
            change = -(int64_t)nrv_rmap_trim_before(log->rmap, &range, position);
            *applied = change != 0;
        }
        return account(bdev, e->first, e->count, change, NRV_MSG_RP_TRIM_VSU);
    }
    if (log->rsort) {
        // The rsort only records the trim. How many sectors it removes is not known until the runs
        // are resolved, so nothing is accounted here and *applied is set to keep the note's packet
        // valid. An untagged entry is filed under the note's own EB and packet, a tagged one under
        // its position.
        nrv_mdtree_range range{e->first, e->count};
        const uint32_t packet = (nv_addr_offset(at) - log->geometry.header_area) / log->geometry.packet_bytes;
        const int rc = e->position ? nrv_rsort_add_trim_at(log->rsort, &range, position)
                                   : nrv_rsort_add(log->rsort, &range, true, nv_addr_eb(at), packet);
        if (rc == 0) {
            *applied = true;
            return 0;
        }
        // The rsort did not take the entry. Its contents are converted into the trees first, and
        // the trim then falls through to the tree update below, which needs the older mappings in
        // place to remove them.
        const int converted = nrv_replay_finish_rebuild_map(bdev);
        if (converted) return converted;
    }
    nrv_mdtree_range range{e->first, e->count};
    // The tree reports how many sectors it removed as a positive number, so the accounting below
    // gets it negated.
    uint64_t removed = 0;
    int rc = nrv_mdtree_update(bdev->mdtree, &range, position, &removed, (void*)&kClassTrim);
    if (rc) {
        knrv_print(NRV_MSG_RP_TRIM_FAILED, KNRV_LEVEL_ERROR, log_name(log), rc);
        return rc;
    }
    *applied = removed != 0;
    return account(bdev, e->first, e->count, -(int64_t)removed, NRV_MSG_RP_TRIM_VSU);
}

// Applies the entries of a trim note one by one and stops at the first error. The note's packet is
// marked valid only when at least one entry took effect, so a note that removed nothing does not
// count as live data.
int replay_trim_note(nrv_log_scan* scan, const uint8_t* note, nv_addr at) {
    nrv_bdev* bdev = scan_bdev(scan);
    nrv_log* log = scan->reader.log;
    const uint32_t P = log->geometry.packet_bytes;
    // One entry more than the quotient, so that a remainder dropped by the division cannot leave
    // the array short. The parser learns the bound through max_entries.
    const uint32_t max = P / sizeof(nrv_trim_entry) + 1;
    nrv_trim_note t{};
    t.entries = (nrv_trim_entry*)knrv_malloc(max * sizeof(nrv_trim_entry), KNRV_TAG_SMALL);
    if (!t.entries) return -KNRV_ENOMEM;
    t.max_entries = max;
    int rc = trim_note_from_media(&t, note, P);
    const uint16_t eb = nv_addr_eb(at);
    const uint32_t packet = (nv_addr_offset(at) - log->geometry.header_area) / P;
    // The note's own place in the log, made of its EB's sequence and its packet index. It stands
    // in for entries whose position is 0, so such an entry affects only what was written before
    // the note.
    const uint64_t own = nrv_log_pos_make(log->leb_table[eb].sequence, packet);
    bool any = false;
    for (uint32_t i = 0; rc == 0 && i < t.count; i++) {
        bool applied = false;
        const uint64_t position = t.entries[i].position ? t.entries[i].position : own;
        rc = trim_entry(bdev, &t.entries[i], position, at, &applied);
        any |= applied;
    }
    knrv_free(t.entries);
    if (rc == 0 && any) nrv_log_mark_valid(log, 1, eb, packet, 1);
    return rc;
}

// Finishes an erase that was cut. nrv_reclaim_eb writes a note with before set ahead of the erase
// and a second one after it; a before note for an EB that is still corrupt means the erase has to
// be run again. A note that does not match all three conditions is passed over with 0.
int replay_erase_note(nrv_log_scan* scan, const nrv_erase_note* note) {
    nrv_log* log = scan->reader.log;
    tessela_channel* channel = log->channel;
    const char* name = log_name(log);
    const uint16_t eb = note->eb;
    if (note->before != 1 || !nrv_log_eb_in_range(log, eb) ||
        knrv_atomic_load(&log->leb_table[eb].func_state.value) != NRV_LEB_FUNC_CORRUPT)
        return 0;
    knrv_print(NRV_MSG_RP_REERASE, KNRV_LEVEL_VERBOSE, name, (int)eb);
    // The erase count, write time and plane masks come out of the note, because the EB's own
    // contents are about to be erased. They are put in place before the erase.
    if (eb_info* info = tessela_eb_info(channel, eb)) {
        knrv_atomic_store(&info->erase_count, note->erase_count);
        info->write_time = note->write_time;
    }
    if (lebmap_row* row = lebmap_get_row(channel, eb)) {
        // The note stores the masks flat, TESSELA_MAX_PLANES per bank: bank 2, plane 1 is at 2 *
        // TESSELA_MAX_PLANES + 1. The bank sizes are computed from the row, so that call has to
        // follow the copying of the bank's masks.
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; b++) {
            for (uint32_t l = 0; l < TESSELA_MAX_PLANES; l++) row->plane_mask[b][l] = note->masks[b * TESSELA_MAX_PLANES + l];
            eb_compute_bank_sizes(channel, b, eb, row);
        }
    }
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES] = {};
    const int erased = tessela_sync_erase(channel, eb, mask, 0);
    // Counted down before the result is looked at, since the EB leaves the partially erased state
    // either way: it ends up erased or retired.
    log->desc.partially_erased_ebs--;
    // An EB that did not erase still holds what the cut left: it must not be appended to.
    if (erased < 0) {
        knrv_print(NRV_MSG_RP_REERASE_FAILED, KNRV_LEVEL_ERROR, name, (int)eb, erased);
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_RETIRED);
        return 0;
    }
    nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_ERASED);
    if (lebmap_row* row = lebmap_get_row(channel, eb)) row->flags &= (uint8_t)~LEBMAP_ROW_HEADER_BAD;
    eb_reset_row(channel, eb);
    return 0;
}

// Takes the note into a local buffer before applying it. The apply has to happen in the pre-scan,
// because nrv_replay_packet_stream cuts runs at an atomic hole and must find the holes in place
// when the main pass reads the data.
int prescan_atomic_note(nrv_log_scan* scan, const uint8_t* note, nv_addr) {
    nrv_log* log = scan->reader.log;
    if (!log->desc.atomic_writes) return 0;
    uint8_t n[NRV_ATOMIC_NOTE_BYTES];
    const int rc = nrv_atomic_note_copy(n, note);
    return rc ? rc : nrv_atomic_note_apply(log, n);
}

// With persistent trim the VBM packets are mapped during the pre-scan, ahead of the main pass;
// without it the reader merely steps over them. No rebuild map has been chosen at that point, so
// the runs go straight into the trees.
int prescan_vbm(nrv_log_scan* scan, const uint8_t* header) {
    if (scan->reader.log->desc.persistent_trim) return replay_data(scan, header);
    return replay_skip_stream(scan, header);
}

// Entry point for a whole run handed over by the scan; it joins the same path as runs read packet
// by packet. The class argument is ignored, as nrv_replay_add_run decides from the LBA whether the
// run is user data.
int run_add(nrv_log_scan* scan, nv_addr at, uint8_t, uint64_t lba, uint32_t count) {
    return nrv_replay_add_run(scan->reader.log, at, lba, count);
}

// Converting here and again at the end of the recovery does no harm: the second call finds both
// map pointers null and returns 0.
int run_finish(nrv_log_scan* scan) { return nrv_replay_finish_rebuild_map(scan_bdev(scan)); }

void banner(const char* name, const char* const* lines) {
    for (; *lines; lines++) knrv_print(NRV_MSG_RP_BANNER, KNRV_LEVEL_VERBOSE, name, *lines);
}

const char* const kBannerPowerCut[] = {
    "************************************************************",
    "*** possible unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.                       ***",
    "************************************************************", nullptr};
const char* const kBannerForced[] = {
    "***************************************************", "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***", "***************************************************",
    nullptr};
const char* const kBannerUnclean[] = {
    "***************************************************", "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***", "***************************************************",
    nullptr};

}  // namespace

// The handlers of the main pass. Metadata pages are stepped over, because the trees are rebuilt
// from the data packets and not from an old checkpoint. Handlers not set here stay null through
// the value initialisation.
const nrv_log_scan_ops nrv_replay_scan_ops = [] {
    nrv_log_scan_ops ops{};
    ops.trim_note = replay_trim_note;
    ops.data = replay_data;
    ops.leb_record = replay_leb_record;
    ops.md_page = replay_skip_stream;
    ops.erase_note = replay_erase_note;
    return ops;
}();

// The handlers of the pre-scan. Atomic notes and VBM pages are dealt with here and have no handler
// in the main table, so each is applied once.
const nrv_log_scan_ops nrv_prescan_ops = [] {
    nrv_log_scan_ops ops{};
    ops.atomic_note = prescan_atomic_note;
    ops.vbm_page = prescan_vbm;
    return ops;
}();

const nrv_log_scan_run_ops nrv_replay_run_ops = {run_add, run_finish};

// Finds what the log ends with, looking at the append EB and, if that tells nothing, at the one
// before it. It returns 0 with *kind set, and for a complete checkpoint also fills note, which
// must have room for NRV_CKPT_END_NOTE_BYTES. An end that cannot be determined is -KNRV_ENOENT;
// read errors come back as they are.
int nrv_log_find_end(nrv_log_file* r, nv_addr* end, uint8_t* note, uint8_t* end_class, int* kind) {
    nrv_log* log = r->log;
    *end = nv_addr_make(NRV_EB_NONE, 0);
    *kind = NRV_END_NONE;
    *end_class = 0;
    if (!nrv_log_eb_in_range(log, log->append_eb)) return -KNRV_ENOENT;
    nv_addr at = nv_addr_make(log->append_eb, log->geometry.header_area);
    int rc = nrv_log_file_begin(r, &at, 0);
    if (rc) return rc;
    r->stop_count = 0;
    classify_eb(r, log->append_eb, end, end_class, kind);
    // A cut right after a new EB was opened leaves it without a telling entry, and the end of the
    // log is then in the EB before it. One step back is enough here; the oldest EB has no
    // predecessor to look at.
    if (*kind == NRV_END_NONE && log->append_eb != log->oldest_eb) {
        const uint16_t prev = log->leb_table[log->append_eb].prev_eb;
        if (prev == NRV_EB_NONE) return -KNRV_ENOENT;
        at = nv_addr_make(prev, log->geometry.header_area);
        rc = nrv_log_file_begin(r, &at, 0);
        if (rc) return rc;
        r->stop_count = 0;
        classify_eb(r, prev, end, end_class, kind);
    }
    if (*kind == NRV_END_CHECKPOINT_END) {
        // The classification left the reader behind the end note, possibly past index chunks, so
        // it is set back to *end before the copy.
        rc = nrv_log_file_begin(r, end, 0);
        if (rc == 0) rc = nrv_log_file_copy_out(r, note, NRV_CKPT_END_NOTE_BYTES);
        return rc;
    }
    return *kind == NRV_END_NONE ? -KNRV_ENOENT : 0;
}

// Walks the chain from newest to oldest but reads each EB front to back, and returns the first
// begin note met. Its position becomes the end of the replay. -KNRV_ENOENT means there is none
// before older user data or the end of the chain; -KNRV_EINVAL means an entry whose size is
// unknown, which leaves no way to find the next one.
int nrv_log_find_checkpoint(nrv_log_file* r, uint16_t start_eb, nv_addr* position) {
    nrv_log* log = r->log;
    // Every EB of the chain back from the start may hold the begin note: an unfinished checkpoint
    // can reach back over any number of EBs, never past the data written before it.
    uint32_t walked = 0;
    // The walked count bounds the loop, so a damaged chain whose prev_eb links form a circle still
    // ends. An EB that cannot be opened is passed over and the walk goes on with its predecessor.
    for (uint16_t eb = start_eb; nrv_log_eb_in_range(log, eb) && walked <= log->eb_count;
         eb = log->leb_table[eb].prev_eb, walked++) {
        nv_addr at = nv_addr_make(eb, log->geometry.header_area);
        if (nrv_log_file_begin(r, &at, 0)) continue;
        r->stop_count = 0;
        bool user_data = false;
        for (;;) {
            uint8_t opcode = 0;
            if (nrv_log_get_next_entry(r, &opcode)) break;
            const nv_addr here = nrv_log_file_position(r);
            if (nv_addr_eb(here) != eb) break;
            if (opcode == NRV_OP_CKPT_BEGIN) {
                *position = here;
                return 0;
            }
            // Only remembered, not acted on at once: user packets may share the EB with a begin
            // note that follows them. For an EB holding user data and then the begin note, the
            // note is still found.
            if (nrv_log_opcode_class(opcode) == NRV_OP_USER) user_data = true;
            uint32_t length = 0;
            if (nrv_log_entry_size(r, opcode, &length)) {
                knrv_print(NRV_MSG_RP_UNKNOWN_ENTRY, KNRV_LEVEL_ERROR, log_name(log), (unsigned)opcode, (int)eb,
                           (int)nv_addr_offset(here));
                return -KNRV_EINVAL;
            }
            if (nrv_log_file_skip(r, length)) break;
        }
        // User data without a begin note behind it is older than the checkpoint, so going further
        // back could only find the begin of an earlier one.
        if (user_data) return -KNRV_ENOENT;
        if (eb == log->oldest_eb) break;
    }
    return -KNRV_ENOENT;
}

// Counts how many packets from the reader's position on form one run: same EB, same class, side by
// side, LBAs rising by one. The reader must stand on the packet whose header is passed in, and
// afterwards stands behind the run, often on the next entry. The end of the log is a normal end of
// the run and gives 0; on another error *count still holds the packets accepted before it.
int nrv_replay_packet_stream(nrv_log_file* r, uint32_t* count, const uint8_t* header) {
    nrv_log* log = r->log;
    const char* name = log_name(log);
    const uint32_t P = log->geometry.packet_bytes;
    const nrv_packet_header h = nrv_packet_header_decode(header);
    const uint8_t cls = nrv_log_opcode_class(h.opcode);
    uint64_t range_end = 0;
    *count = 0;
    if (cls == NRV_OP_USER) {
        range_end = NRV_USER_LBA_END;
    } else if (cls == NRV_OP_SYSTEM) {
        if (h.lba >= NRV_SLBA_VSU_DESCRIPTORS && h.lba - NRV_SLBA_VSU_DESCRIPTORS < EB_INDEX_VSU_SPAN)
            range_end = NRV_SLBA_VSU_DESCRIPTORS + EB_INDEX_VSU_SPAN;
        else if (nrv_slba_is_vbm(h.lba)) range_end = NRV_SLBA_PPS;
        else if (nrv_slba_is_pps_or_vsu(h.lba)) range_end = NRV_SLBA_PPS + NRV_PPS_SPAN;
        else {
            knrv_print(NRV_MSG_RP_UNKNOWN_SLBA, KNRV_LEVEL_ERROR, name, (unsigned long long)h.lba);
            return -KNRV_EINVAL;
        }
    } else if (cls == NRV_OP_MD_PAGE) {
        // A metadata page has a fixed length and counts as one unit. -KNRV_ENOENT from the skip is
        // accepted, since the page may be the last thing in the log.
        const int rc = nrv_log_file_skip(r, NRV_MD_STREAM_BYTES);
        if (rc && rc != -KNRV_ENOENT) {
            knrv_print(NRV_MSG_RP_STREAM_ERROR, KNRV_LEVEL_ERROR, name, rc);
            return rc;
        }
        *count = 1;
        return 0;
    } else {
        knrv_print(NRV_MSG_RP_UNKNOWN_TYPE, KNRV_LEVEL_ERROR, name, (unsigned)h.opcode);
        return -KNRV_EINVAL;
    }
    const nv_addr start = nrv_log_file_position(r);
    const uint16_t eb = nv_addr_eb(start);
    // The range end limits the run only when it is nearer than NRV_STREAM_LIMIT; otherwise the
    // limit is left open. A run starting 10 LBAs below range_end gets limit 10 and so ends on the
    // last LBA of the range.
    uint64_t limit = range_end > h.lba && range_end - h.lba < NRV_STREAM_LIMIT ? range_end - h.lba : ~0ull;
    const uint32_t first = (nv_addr_offset(start) - log->geometry.header_area) / P;
    // Packets in an atomic hole must not be mapped, so the run stops in front of it. A run
    // starting at packet 40 with a hole at packet 48 gets limit 8 and covers packets 40 to 47; a
    // hole at packet 40 gives limit 0 and an empty run. A hole that begins before the run does not
    // change the limit.
    if (const nrv_atomic_hole* hole = nrv_leb_atomic_hole(&log->leb_table[eb]))
        if (hole->first_packet >= first && hole->first_packet - first < limit) limit = hole->first_packet - first;
    uint64_t lba = h.lba;
    int rc = 0;
    while (*count < limit) {
        // The skip comes before the count: a packet is accepted only once the reader got past its
        // whole length, so one cut off by the end of the log is left out.
        rc = nrv_log_file_skip(r, P);
        if (rc) break;
        // A packet whose tail reached a page that was never written is not replayed.
        if (nrv_log_file_page_erased(r, P)) break;
        (*count)++;
        if (*count >= limit) break;
        // Remembered before asking for the next entry, because that call may move the reader over
        // padding; comparing the two positions afterwards shows whether it did.
        const nv_addr next_at = nrv_log_file_position(r);
        uint8_t opcode = 0;
        rc = nrv_log_get_next_entry(r, &opcode);
        if (rc) break;
        // A run's packets lie side by side: space the reader passed over (a sync pad) ends it.
        if (nrv_log_file_position(r) != next_at) break;
        if (nv_addr_eb(nrv_log_file_position(r)) != eb || nrv_log_opcode_class(opcode) != cls) break;
        uint8_t next[NRV_PACKET_HEADER_BYTES];
        rc = nrv_log_file_copy_out(r, next, sizeof(next));
        if (rc) break;
        // The header has only been copied, not consumed, so an entry that does not continue the
        // run is still there for the caller to read as the start of the next one.
        if (nrv_packet_header_decode(next).lba != lba + 1) break;
        lba++;
    }
    if (rc == -KNRV_ENOENT) rc = 0;
    if (rc) knrv_print(NRV_MSG_RP_STREAM_ERROR, KNRV_LEVEL_ERROR, name, rc);
    return rc;
}

// Enters a run of count packets starting at address at. User runs go to the rmap or rsort while
// one is active and return from there, without the accounting and valid marking below; system runs
// go straight to the trees.
int nrv_replay_add_run(nrv_log* log, nv_addr at, uint64_t lba, uint32_t count) {
    nrv_bdev* bdev = nrv_log_bdev(log);
    const uint16_t eb = nv_addr_eb(at);
    const uint32_t packet = (nv_addr_offset(at) - log->geometry.header_area) / log->geometry.packet_bytes;
    const bool user = lba < NRV_USER_LBA_END;
    if (user && log->rmap) return nrv_rmap_set_run(log->rmap, lba, count, eb, packet);
    if (user && log->rsort) {
        nrv_mdtree_range range{lba, count};
        if (nrv_rsort_add(log->rsort, &range, false, eb, packet) == 0) return 0;
        // When the rsort refuses the run, everything collected so far is converted into the trees,
        // and this run is added behind it. The order matters, as the run is newer than what was
        // collected. From then on log->rsort is null and later runs take the tree path directly.
        const int converted = nrv_replay_finish_rebuild_map(bdev);
        if (converted) return converted;
    }
    nrv_mdtree_range range{lba, count};
    uint64_t change = 0;
    int rc = nrv_mdtree_add(bdev->mdtree, &range, nrv_gpkt_make(log, eb, packet), &change,
                            (void*)(user ? &kClassUser : &kClassSystem));
    if (rc) return rc;
    if (change) {
        rc = nrv_vsu_account(bdev, lba, count, (int64_t)change, false);
        if (rc < 0 && rc != -KNRV_ENXIO) {
            knrv_print(NRV_MSG_RP_VSU, KNRV_LEVEL_ERROR, log_name(log), rc);
            return rc;
        }
    }
    // Marks the packets only after the tree has accepted the mapping, so a failed add leaves none
    // marked. Positive results are folded to 0, because callers treat a non-zero value as an
    // error.
    rc = nrv_log_mark_valid(log, 1, eb, packet, count);
    return rc < 0 ? rc : 0;
}

namespace {

// The first entry of eb ends the backward scan when it is a checkpoint entry or an atomic-write note:
// what lies before it is no part of a write cut at the log's end. 1 to end, 0 to go on, or an error.
int atomic_scan_stops_at(nrv_log_file* r, uint16_t eb) {
    // Works on the caller's reader and leaves it reading forward inside this EB, so the caller has
    // to begin its backward scan anew afterwards. An EB without entries does not stop the scan.
    nv_addr at = nv_addr_make(eb, r->log->geometry.header_area);
    int rc = nrv_log_file_begin(r, &at, 0);
    if (rc) return rc;
    r->stop_count = 0;
    uint8_t opcode = 0;
    rc = nrv_log_get_next_entry(r, &opcode);
    if (rc == -KNRV_ENOENT) return 0;
    if (rc) return rc;
    if (nv_addr_eb(nrv_log_file_position(r)) != eb) return 0;
    const uint8_t cls = nrv_log_opcode_class(opcode);
    if (cls == NRV_OP_CKPT_BEGIN || cls == NRV_OP_MD_HEADER || cls == NRV_OP_MD_PAGE || cls == NRV_OP_CKPT_END)
        return 1;
    return cls == NRV_OP_SYSTEM && nrv_slba_is_atomic_note(header_lba(r)) ? 1 : 0;
}

}  // namespace

// Reads backward from the end of the log and collects the unbroken tail of atomic packets, which
// then becomes one atomic note that is applied at once. Only the EB of *end is used. No atomic
// packet at the tail gives 0 and changes nothing.
int nrv_log_scan_atomic(nrv_log_scan* scan, nrv_log_file* r, nv_addr* end) {
    nrv_log* log = r->log;
    const char* name = log_name(log);
    (void)scan;
    uint16_t eb = nv_addr_eb(*end);
    if (eb == NRV_EB_NONE) return 0;
    // The backward scan starts at the EB's index offset and so covers the packets in front of the
    // index; the 1 passed to nrv_log_file_begin selects this direction, where the forward scans
    // pass 0.
    nv_addr at = nv_addr_make(eb, nrv_eb_index_offset(log->channel, eb));
    int rc = nrv_log_file_begin(r, &at, 1);
    if (rc) {
        knrv_print(NRV_MSG_SCAN_BEGIN_FAILED, KNRV_LEVEL_ERROR, name, rc);
        return rc;
    }
    nv_addr newest = nv_addr_make(NRV_EB_NONE, 0), oldest = newest;
    for (;;) {
        uint8_t opcode = 0;
        rc = nrv_log_get_next_entry(r, &opcode);
        if (rc == -KNRV_ENOENT) {
            rc = 0;
            break;
        }
        if (rc) {
            knrv_print(NRV_MSG_RP_ATOMIC_STREAM, KNRV_LEVEL_ERROR, name, rc);
            return rc;
        }
        const nv_addr pos = nrv_log_file_position(r);
        // The reader has crossed into an older EB. The entry it stands on is not judged yet: the
        // EB is checked from its front first, and the scan then starts over at that EB's index
        // offset.
        if (nv_addr_eb(pos) != eb) {
            eb = nv_addr_eb(pos);
            const int stop = atomic_scan_stops_at(r, eb);
            if (stop < 0) return stop;
            if (stop) break;
            at = nv_addr_make(eb, nrv_eb_index_offset(log->channel, eb));
            rc = nrv_log_file_begin(r, &at, 1);
            if (rc) return rc;
            continue;
        }
        const uint8_t cls = nrv_log_opcode_class(opcode);
        if (cls == NRV_OP_CKPT_BEGIN || cls == NRV_OP_MD_HEADER || cls == NRV_OP_MD_PAGE || cls == NRV_OP_CKPT_END)
            break;
        if (cls != NRV_OP_USER && cls != NRV_OP_SYSTEM) continue;
        uint8_t h[NRV_PACKET_HEADER_BYTES];
        rc = nrv_log_file_copy_out(r, h, sizeof(h));
        if (rc) {
            knrv_print(NRV_MSG_RP_ATOMIC_COPY, KNRV_LEVEL_ERROR, name, rc);
            return rc;
        }
        // The header carries the whole opcode; the reader hands back its class.
        if (nrv_packet_header_decode(h).opcode & NRV_OP_ATOMIC_BIT) {
            // Going backward, the first atomic packet met is the newest and the last one met the
            // oldest. With packets 93, 94 and 95 atomic and 92 plain user data, newest ends as 95
            // and oldest as 93.
            if (nv_addr_eb(newest) == NRV_EB_NONE) newest = pos;
            oldest = pos;
            continue;
        }
        // A plain user packet, or a system packet that is no index chunk, was completed before the
        // atomic tail began and ends it. Index chunks may lie between the packets of one write and
        // are passed over.
        if (cls == NRV_OP_USER || !is_index_chunk(nrv_packet_header_decode(h).lba)) break;
    }
    if (nv_addr_eb(newest) == NRV_EB_NONE) return 0;
    rc = nrv_atomic_note_build(log, oldest, newest);
    if (rc == 0) rc = nrv_atomic_note_apply(log, log->atomic_note);
    return rc;
}

// Decides where the main pass collects user mappings. Refusing is no failure: with both map
// pointers left null, nrv_replay_add_run and trim_entry work on the trees directly, and the same
// happens when an allocation fails. At most one of the two maps is set.
void nrv_replay_choose_rebuild_map(nrv_bdev* bdev, bool format_stamp_end, int method) {
    nrv_log* log = &bdev->log;
    nrv_mdtree* map = bdev->mdtree;
    const uint64_t c = map->capacity + 2;
    if (method == NRV_REBUILD_DIRECT) return;
    // The recovery gave the map empty trees just before (the user trees are empty).
    const bool lo_empty = map->range_count > 0;
    if (method == NRV_REBUILD_RMAP ||
        (method == NRV_REBUILD_CHOOSE && map->range_count == 2 && lo_empty)) {
        // The rmap takes 4 bytes per sector, so (c * 4) >> 20 is its size in MiB. For c =
        // 100000000 that is 381, plus 1 gives 382, below the limit of 3100. When one of these
        // conditions rules the rmap out, the rsort is not tried instead.
        if (method == NRV_REBUILD_CHOOSE &&
            (((c * 4) >> 20) + 1 >= NRV_RMAP_MEMORY_LIMIT_MIB || log->desc.sparse_format || format_stamp_end ||
             log->max_gpkt >= NRV_RMAP_GPKT_LIMIT))
            return;
        // These conditions bind a forced rmap too: its elements are 32 bits wide and cannot hold a
        // larger packet address.
        if (!lo_empty || log->max_gpkt >= NRV_RMAP_GPKT_LIMIT) return;
        nrv_rmap* rmap = nullptr;
        if (nrv_rmap_create(log, c, &rmap) == 0) log->rmap = rmap;
        return;
    }
    if (!lo_empty) return;
    // An entry is 16 bytes and the sort keeps an input and an output array, so one MiB has room
    // for 1048576 / 32 = 32768 entries. A limit of 64 MiB would thus allow 2097152 entries.
    const uint64_t limit = (uint64_t)NRV_RSORT_MEMORY_LIMIT_MIB * NRV_RSORT_ENTRIES_PER_MIB;
    // Without being forced, the rsort is used only if it has room for an entry per sector, capped
    // at NRV_RSORT_MAX_SECTORS, and the log does not end in a format stamp.
    if (method == NRV_REBUILD_CHOOSE &&
        (limit < (c < NRV_RSORT_MAX_SECTORS ? c : NRV_RSORT_MAX_SECTORS) || format_stamp_end))
        return;
    if (log->max_gpkt >= NRV_RSORT_GPKT_LIMIT) return;
    nrv_rsort* rsort = nullptr;
    // A forced sort without a memory limit takes room for the device's sectors.
    const int rc = nrv_rsort_create(log, bdev, limit ? limit : c, &rsort);
    if (rc) {
        knrv_print(NRV_MSG_RP_RSORT, KNRV_LEVEL_VERBOSE, rc);
        return;
    }
    log->rsort = rsort;
}

// Loads what the rmap or rsort collected into the trees and destroys the map, also when the
// conversion fails. Calling it with no map active returns 0. Failures are turned into -KNRV_EIO,
// which the scan loops cannot confuse with the -KNRV_ENOENT that marks the end of the log.
int nrv_replay_finish_rebuild_map(nrv_bdev* bdev) {
    nrv_log* log = &bdev->log;
    nrv_mdtree* map = bdev->mdtree;
    const uint64_t c = map->capacity + 2;
    // A conversion that stopped part way left mappings out of the trees: the replay cannot succeed, and
    // the error is not one on which an index scan falls back to reading the EB again.
    int rc = 0;
    if (nrv_rmap* rmap = log->rmap) {
        // The pointer is cleared before the conversion, so code that looks at log->rmap from here
        // on goes to the trees and does not reach a map about to be destroyed.
        log->rmap = nullptr;
        rc = nrv_rmap_to_tree(rmap, c, map->ranges[0].tree);
        nrv_rmap_destroy(rmap);
    }
    if (nrv_rsort* rsort = log->rsort) {
        log->rsort = nullptr;
        // With three ranges the user LBAs are split over two trees and the second begins at
        // ranges[1].start. Otherwise a null tree and a start of 0 tell the rsort that there is
        // only the low one.
        const bool three = map->range_count == 3;
        int sorted = nrv_rsort_sort(rsort);
        if (sorted == 0)
            sorted = nrv_rsort_to_trees(rsort, map->ranges[0].tree, three ? map->ranges[1].tree : nullptr,
                                        three ? map->ranges[1].start : 0);
        nrv_rsort_destroy(rsort);
        if (rc == 0) rc = sorted;
    }
    if (rc == 0) return 0;
    knrv_print(NRV_MSG_RP_CONVERT_FAILED, KNRV_LEVEL_ERROR, log_name(log), rc);
    return -KNRV_EIO;
}

namespace {

// The checkpoint ending in end_eb as the map, the per-EB state and the validity map; the append point
// moves to the end of that EB, so the next append opens a new one. Anything that fails leaves no
// block of the load behind, and the replay follows.
// The per-EB fields the info records overwrite and the replay does not reset: a replay that finds the
// loaded newest LEB records counts each of its own as replacing itself.
struct leb_saved {
    gpkt last_leb_record;
    int32_t valid_count_at_close;
    uint64_t vbm_persist_marks;
};

// Returns 0 with the map in place and the append point set, or an error after undoing its own
// changes, in which case the caller goes on with a full replay. This must run before the replay
// resets the LEB state.
int load_checkpoint(nrv_bdev* bdev, nrv_log_file* r, const uint8_t* note, uint16_t end_eb) {
    nrv_log* log = &bdev->log;
    tessela_channel* channel = log->channel;
    leb_saved* saved = (leb_saved*)knrv_malloc(sizeof(leb_saved) * log->eb_count, KNRV_TAG_LARGE);
    if (!saved) return -KNRV_ENOMEM;
    // saved is indexed from 0 while leb_table is indexed by the absolute EB number: with first_eb
    // 4, saved[0] belongs to EB 4. The restore loop below uses the same shift.
    for (uint32_t i = 0; i < log->eb_count; i++) {
        const nrv_leb_info* t = &log->leb_table[log->first_eb + i];
        saved[i] = {t->last_leb_record, t->valid_count_at_close, t->vbm_persist_marks};
    }
    int rc = nrv_metadata_load(bdev, r, note, end_eb);
    if (rc == 0 && !log->vmap)
        rc = nrv_validity_map_open(&log->vmap, (uint64_t)channel->geometry.num_erase_blocks * log->vbits_per_eb, log);
    if (rc == 0) rc = nrv_ptrim_load(log, 1);
    if (rc == 0) {
        // A cut right after the next EB's opener leaves that EB as the log's append EB with nothing
        // after the opener (the end search looked past it): the appends go on after it, not in the
        // note's EB, which the log already holds as closed.
        const uint16_t ap_eb = nrv_log_eb_in_range(log, log->append_eb) ? log->append_eb : end_eb;
        const uint32_t end = tessela_leb_size(channel, ap_eb);
        knrv_print(NRV_MSG_RP_APPEND_POINT, KNRV_LEVEL_VERBOSE, log_name(log), (int)ap_eb, (int)end);
        nrv_log_set_recovered_append_point(log, nv_addr_make(ap_eb, end));
        knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_MD_RESTORED);
        knrv_free(saved);
        return 0;
    }
    for (uint32_t i = 0; i < log->eb_count; i++) {
        nrv_leb_info* t = &log->leb_table[log->first_eb + i];
        t->last_leb_record = saved[i].last_leb_record;
        t->valid_count_at_close = saved[i].valid_count_at_close;
        t->vbm_persist_marks = saved[i].vbm_persist_marks;
    }
    knrv_free(saved);
    // The validity map goes as well, so that the replay creates an empty one: it does so only when
    // log->vmap is null. The trees are detached before the blocks they refer to are dropped.
    if (log->vmap) nrv_validity_map_destroy(&log->vmap);
    mdtree_detach(bdev->mdtree);
    mblk_drop_all(log);
    return rc;
}

}  // namespace

int nrv_log_recover(nrv_bdev* bdev, uint32_t flags) { return nrv_log_recover_with(bdev, flags, NRV_REBUILD_CHOOSE); }

// Brings the log to a usable state at attach. A log ending in a complete checkpoint is loaded from
// it; otherwise, or if that load fails, the chain is replayed: end search, empty trees, atomic
// tail, pre-scan, main pass, conversion of the rebuild map, append point. The method picks the
// rebuild map and has no effect on the checkpoint path.
int nrv_log_recover_with(nrv_bdev* bdev, uint32_t flags, int method) {
    nrv_log* log = &bdev->log;
    tessela_channel* channel = log->channel;
    const char* name = log_name(log);
    // A leaf entry keeps 34 bits of packet address: a geometry past it cannot be mapped at all.
    if (log->max_gpkt >> NRV_LEAF_GPKT_BITS) {
        knrv_print(NRV_MSG_RP_GPKT_WIDE, KNRV_LEVEL_ERROR, name, (unsigned long long)log->max_gpkt);
        knrv_print(NRV_MSG_RP_UNABLE, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    nrv_log_scan* scan = (nrv_log_scan*)knrv_malloc(sizeof(nrv_log_scan), KNRV_TAG_SMALL);
    uint8_t* note = (uint8_t*)knrv_malloc(NRV_CKPT_END_NOTE_BYTES, KNRV_TAG_SMALL);
    if (!scan || !note) {
        knrv_free(scan);
        knrv_free(note);
        return -KNRV_ENOMEM;
    }
    int rc = nrv_log_scan_init(scan, log, &nrv_replay_scan_ops);
    if (rc) {
        knrv_free(scan);
        knrv_free(note);
        return rc;
    }
    scan->run_ops = &nrv_replay_run_ops;
    scan->context = bdev;
    nrv_log_file* r = &scan->reader;
    nv_addr end_at = 0;
    uint8_t end_class = 0;
    int kind = 0;
    const int found = nrv_log_find_end(r, &end_at, note, &end_class, &kind);
    // The short way out needs all of this: no forced rescan, a clean end search, a checkpoint end
    // as the last thing, no EB with a cut erase, and a load that works. The load stands last in
    // the condition, so it is not attempted when one of the others fails.
    if (!(flags & NRV_ATTACH_FORCE_RESCAN) && found == 0 && kind == NRV_END_CHECKPOINT_END &&
        log->desc.partially_erased_ebs == 0 && load_checkpoint(bdev, r, note, nv_addr_eb(end_at)) == 0) {
        nrv_log_scan_free(scan);
        knrv_free(scan);
        knrv_free(note);
        return 0;
    }
    nv_addr replay_end = nv_addr_make(NRV_EB_NONE, 0);
    // A log ending in a format stamp holds no data that a shutdown could have cut, so it is
    // replayed even under NRV_ATTACH_CLEAN_ONLY.
    const bool fresh = end_class == NRV_OP_FORMAT_STAMP;
    // Runs once; each break leaves with rc set and reaches the shared cleanup below, which frees
    // the scan and the note.
    do {
        if (!fresh && (flags & NRV_ATTACH_CLEAN_ONLY)) {
            rc = -KNRV_EAGAIN;
            break;
        }
        if (log->desc.cache_format && (flags & NRV_ATTACH_NO_AUTO_CACHE)) {
            knrv_print(NRV_MSG_RP_AUTO_CACHE, KNRV_LEVEL_VERBOSE, name);
            rc = -KNRV_EAGAIN;
            break;
        }
        // The replay may begin only from the starting or the loading state; the 2 is the number of
        // states listed after it.
        if (!knrv_state_set(&channel->attach_state, NRV_ATTACH_REPLAYING, 2, NRV_ATTACH_STARTING, NRV_ATTACH_LOADING)) {
            rc = -KNRV_EINVAL;
            break;
        }
        // The log ends in or right behind a checkpoint, or its end could not be read. If the begin
        // note is found, the replay stops there, because what follows it is the checkpoint and not
        // new data. This also covers a complete checkpoint that was not loaded, for example under
        // a forced rescan.
        if ((found != 0 && found != -KNRV_ENOENT) || end_class == NRV_OP_MD_HEADER || end_class == NRV_OP_MD_PAGE ||
            end_class == NRV_OP_CKPT_END) {
            knrv_print(NRV_MSG_RP_SCAN_CKPT, KNRV_LEVEL_VERBOSE, name, (unsigned)log->append_eb);
            nv_addr begin = 0;
            const int c = nrv_log_find_checkpoint(r, log->append_eb, &begin);
            if (c == 0) {
                replay_end = begin;
            } else if (c == -KNRV_ENOENT) {
                // The begin note lies before the EBs looked at, or was never written: what the whole
                // chain holds is still the newest data, the checkpoint's entries are stepped over.
                knrv_print(NRV_MSG_RP_NO_CKPT_REPLAY, KNRV_LEVEL_VERBOSE, name);
            } else {
                knrv_print(NRV_MSG_RP_NO_CKPT, KNRV_LEVEL_ERROR, name);
                rc = -KNRV_EIO;
                break;
            }
        }
        if (fresh && log->desc.partially_erased_ebs) banner(name, kBannerPowerCut);
        else if (!fresh && (flags & NRV_ATTACH_FORCE_RESCAN)) banner(name, kBannerForced);
        else if (!fresh) banner(name, kBannerUnclean);
        // The trees must exist before the pre-scan, which already adds VBM runs to them when
        // persistent trim is on.
        rc = mdtree_init_empty(bdev->mdtree);
        if (rc) break;
        nrv_log_reset_all_lebs(log);
        nv_addr start = nv_addr_make(log->oldest_eb, log->geometry.header_area);
        nrv_state_assign(&log->state, NRV_LOG_SCANNING);
        // An atomic write can have been cut only if the log ends in data, so the tail is searched
        // in that case or when a rescan is forced, and not behind a checkpoint end. It has to come
        // before the main pass, which would otherwise map the packets of the unfinished write.
        if (log->desc.atomic_writes && kind != NRV_END_CHECKPOINT_END &&
            (kind == NRV_END_DATA || (flags & NRV_ATTACH_FORCE_RESCAN))) {
            nv_addr at = end_at;
            rc = nrv_log_scan_atomic(scan, r, &at);
            if (rc) {
                knrv_print(NRV_MSG_RP_ATOMIC_FAILED, KNRV_LEVEL_ERROR, name, rc);
                break;
            }
        }
        // Created ahead of the pre-scan, since adding a run marks its packets valid.
        if (!log->vmap) {
            rc = nrv_validity_map_create(&log->vmap, (uint64_t)channel->geometry.num_erase_blocks * log->vbits_per_eb, log);
            if (rc) {
                knrv_print(NRV_MSG_RP_VB_INIT, KNRV_LEVEL_VERBOSE, name, rc);
                break;
            }
        }
        scan->ops = &nrv_prescan_ops;
        rc = nrv_log_prescan(scan, start, replay_end);
        // Restored before rc is looked at, so the scan leaves this step with the replay handlers
        // whether the pre-scan worked or not.
        scan->ops = &nrv_replay_scan_ops;
        if (rc) {
            knrv_print(NRV_MSG_RP_PRESCAN, KNRV_LEVEL_VERBOSE, name, rc);
            break;
        }
        // The pre-scan's tail pass unlinks an oldest EB whose erase was cut: the replay starts after it.
        start = nv_addr_make(log->oldest_eb, log->geometry.header_area);
        // The handlers of the main pass store erase counts as they meet them, so forgetting the
        // old ones has to come before it and filling in the rest after it.
        nrv_log_forget_erase_counts(log);
        nrv_replay_choose_rebuild_map(bdev, fresh, method);
        rc = nrv_log_scan_drive(scan, start, replay_end, true);
        // Runs even when the scan failed, so that no rebuild map stays behind in the log. The
        // scan's own error takes precedence over one from the conversion.
        const int converted = nrv_replay_finish_rebuild_map(bdev);
        if (rc == 0) rc = converted;
        nrv_log_fill_erase_counts(channel);
        if (rc) break;
        // Where the cut left the append EB's last page is not known: the next append opens a new EB.
        const uint32_t ap = tessela_leb_size(channel, log->append_eb);
        nrv_log_set_recovered_append_point(log, nv_addr_make(log->append_eb, ap));
        // A channel that refused the append point failed the log: nothing could be written.
        if (knrv_atomic_load(&log->state.value) == NRV_LOG_UNRECOVERABLE_ERROR) {
            rc = -KNRV_EIO;
            break;
        }
        knrv_print(NRV_MSG_RP_DONE, KNRV_LEVEL_VERBOSE, name, fresh ? "fresh format" : "unclean shutdown",
                   (int)log->append_eb, (int)ap);
    } while (false);
    if (rc) knrv_print(NRV_MSG_RP_UNABLE, KNRV_LEVEL_ERROR, name);
    nrv_log_scan_free(scan);
    knrv_free(scan);
    knrv_free(note);
    return rc;
}
