// The log scan: the entry engine over the reader, the tail pass, the pre-scan and the scan driver.
#include "store/log_scan.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/attach.h"
#include "store/eb_chain.h"
#include "store/eb_index_reader.h"
#include "store/eb_opener.h"

namespace {

// Subtracting before comparing keeps a span near the top of the 64-bit range from overflowing, and
// testing lba >= base first keeps the difference from wrapping. The end is exclusive: with base
// 100 and span 16, LBA 115 is inside and 116 is not.
bool in_span(uint64_t lba, uint64_t base, uint64_t span) { return lba >= base && lba - base < span; }

const char* reader_name(const nrv_log_file* r) {
    return r && r->log && r->log->channel ? tessela_channel_name(r->log->channel) : NRV_SCAN_NO_NAME;
}

// Indexes leb_table without a range check, so an EB number that comes from the media has to pass
// nrv_log_eb_in_range first, as the tail pass and the pre-scan do.
int func_state(const nrv_log* log, uint16_t eb) { return (int)log->leb_table[eb].func_state.value; }

// A space or unknown entry returned as an entry: the reader's dump and one more reader error.
int refuse_entry(nrv_log_scan* scan, const char* format, uint8_t opcode) {
    const nv_addr at = nrv_log_file_position(&scan->reader);
    knrv_print(format, KNRV_LEVEL_ERROR, nrv_log_scan_name(scan), (int)opcode, (int)nv_addr_eb(at),
               (int)nv_addr_offset(at));
    nrv_log_file_dump(&scan->reader);
    // The count stays on the reader after this return, and nrv_log_scan_drive fails a scan whose
    // reader has a nonzero count.
    scan->reader.error_count++;
    return -KNRV_EINVAL;
}

int md_refuse_trim(nrv_log_scan* scan, const uint8_t*, nv_addr) {
    knrv_print(NRV_MSG_MD_TRIM_NOTE, KNRV_LEVEL_VERBOSE, nrv_log_scan_name(scan));
    return -KNRV_EINVAL;
}
int md_refuse_ckpt(nrv_log_scan* scan, const uint8_t*) {
    knrv_print(NRV_MSG_MD_CKPT_NOTE, KNRV_LEVEL_VERBOSE, nrv_log_scan_name(scan));
    return -KNRV_EINVAL;
}
// The data slot is reached by user packets and, through system_packet, by PPS and VSU packets, so
// either kind ends a metadata scan here.
int md_refuse_data(nrv_log_scan* scan, const uint8_t*) {
    knrv_print(NRV_MSG_MD_DATA, KNRV_LEVEL_VERBOSE, nrv_log_scan_name(scan));
    return -KNRV_EINVAL;
}

// One 0xA0 packet: its handler by the system address, then the packet is skipped unless a stream
// handler consumed it.
int system_packet(nrv_log_scan* scan, nv_addr at) {
    nrv_log_file* r = &scan->reader;
    nrv_log* log = r->log;
    const nrv_log_scan_ops* ops = scan->ops;
    const uint32_t P = log->geometry.packet_bytes;
    uint8_t header[NRV_PACKET_HEADER_BYTES];
    // The header alone decides the class. Copying does not move the reader, so the larger copies
    // below start again at the header and hand over the packet from its first byte.
    int rc = nrv_log_file_copy_out(r, header, sizeof(header));
    if (rc) return rc;
    const uint64_t lba = nrv_packet_header_decode(header).lba;
    // The log has one page buffer, which the next copied packet overwrites. A handler that needs
    // the bytes after it returns must keep its own copy.
    uint8_t* page = (uint8_t*)log->page_buffer;
    int result = 0;
    // Each test pairs the address class with its slot, so a packet whose slot is null falls
    // through the chain and reaches the plain skip at the bottom.
    if (nrv_slba_is_leb_record(lba) && ops->leb_record) {
        rc = nrv_log_file_copy_out(r, page, P);
        if (rc) return rc;
        ops->leb_record(scan, page, at);
    } else if (nrv_slba_is_pps_or_vsu(lba) && ops->data) {
        // The data and VBM handlers move the reader past the packet themselves. Falling through to
        // the skip below would pass over the following packet as well.
        return ops->data(scan, header);
    } else if (nrv_slba_is_vbm(lba) && ops->vbm_page) {
        return ops->vbm_page(scan, header);
    } else if (nrv_slba_is_atomic_note(lba) && ops->atomic_note) {
        rc = nrv_log_file_copy_out(r, page, NRV_ATOMIC_NOTE_BYTES);
        if (rc) return rc;
        result = ops->atomic_note(scan, page, at);
    } else if (nrv_slba_is_trim_note(lba) && ops->trim_note) {
        rc = nrv_log_file_copy_out(r, page, P);
        if (rc) return rc;
        result = ops->trim_note(scan, page, at);
    } else if (nrv_slba_is_erase_note(lba) && ops->erase_note) {
        rc = nrv_log_file_copy_out(r, page, P);
        if (rc) return rc;
        nrv_erase_note note{};
        nrv_erase_note_copy(page, &note, false);
        result = ops->erase_note(scan, &note);
    }
    // The skip runs even after a handler has failed, and the handler's result then wins over the
    // skip's.
    rc = nrv_log_file_skip(r, P);
    return result ? result : rc;
}

}  // namespace

bool nrv_slba_is_leb_record(uint64_t lba) { return in_span(lba, NRV_SLBA_LEB_RECORD, EB_INDEX_LEB_RECORD_SPAN); }
bool nrv_slba_is_pps_or_vsu(uint64_t lba) {
    return in_span(lba, NRV_SLBA_PPS, NRV_PPS_SPAN) || in_span(lba, NRV_SLBA_VSU_DESCRIPTORS, EB_INDEX_VSU_SPAN);
}
bool nrv_slba_is_vbm(uint64_t lba) { return in_span(lba, NRV_SLBA_VBM, EB_INDEX_VBM_SPAN); }
bool nrv_slba_is_atomic_note(uint64_t lba) { return in_span(lba, NRV_SLBA_ATOMIC_NOTE, NRV_SCAN_NOTE_SPAN); }
bool nrv_slba_is_trim_note(uint64_t lba) { return in_span(lba, NRV_SLBA_TRIM_NOTE, NRV_SCAN_NOTE_SPAN); }
bool nrv_slba_is_erase_note(uint64_t lba) { return in_span(lba, NRV_SLBA_ERASE_NOTE, NRV_SCAN_NOTE_SPAN); }

// The empty initializer leaves the other slots null, so entries of those kinds are skipped by
// size, while trim notes, checkpoint notes and data end the scan with -KNRV_EINVAL.
const nrv_log_scan_ops nrv_metadata_log_scan_ops = [] {
    nrv_log_scan_ops ops{};
    ops.trim_note = md_refuse_trim;
    ops.ckpt_begin = md_refuse_ckpt;
    ops.data = md_refuse_data;
    return ops;
}();

int nrv_log_scan_init(nrv_log_scan* scan, nrv_log* log, const nrv_log_scan_ops* ops) {
    // Clears run_ops and context too, so an owner sets them after this call. The two EB fields are
    // set after the clearing because a zero there would read as EB 0.
    memset(scan, 0, sizeof(*scan));
    scan->vbm_filter_row = NRV_EB_NONE;
    scan->filter_eb = NRV_EB_NONE;
    scan->ops = ops;
    return nrv_log_file_init(&scan->reader, log);
}

void nrv_log_scan_free(nrv_log_scan* scan) { nrv_log_file_free(&scan->reader); }

const char* nrv_log_scan_name(const nrv_log_scan* scan) { return scan ? reader_name(&scan->reader) : NRV_SCAN_NO_NAME; }

uint16_t nrv_vbm_filter_init(nrv_log_scan* scan) {
    scan->filter_active = 0;
    scan->vbm_filter_row = NRV_EB_NONE;
    return NRV_EB_NONE;
}

int nrv_vbm_filter_load(nrv_log_scan* scan, uint16_t eb) {
    // Once a row exists, a change of EB turns the filter off and records the new EB, while
    // repeated calls for the same EB change nothing.
    if (scan->vbm_filter_row == NRV_EB_NONE || scan->filter_eb == eb) return 0;
    scan->filter_active = 0;
    scan->filter_eb = eb;
    return 0;
}

// The caller positions the reader first, as nrv_log_scan_drive does with nrv_log_file_begin. Each
// turn looks at the entry under the reader, and exactly one skip or handler must then move past
// it; a handler that leaves the reader in place would be given the same entry again.
int nrv_log_scan_range(nrv_log_scan* scan, nv_addr end) {
    nrv_log_file* r = &scan->reader;
    nrv_log* log = r->log;
    tessela_channel* channel = log->channel;
    const nrv_log_scan_ops* ops = scan->ops;
    uint16_t previous = NRV_EB_NONE;
    uint8_t note[NRV_CKPT_NOTE_BYTES];
    for (;;) {
        // Checked before every entry, so that an abort request or a change of log state does not
        // have to wait for the rest of the log to be walked.
        if (log->state.value != NRV_LOG_SCANNING || channel->attach_state.value == NRV_ATTACH_ABORT_REQUESTED) {
            knrv_print(NRV_MSG_SCAN_INTERRUPTED, KNRV_LEVEL_VERBOSE);
            return -KNRV_EINTR;
        }
        uint8_t opcode = 0;
        int rc = nrv_log_get_next_entry(r, &opcode);
        if (rc) return rc;
        const nv_addr at = nrv_log_file_position(r);
        // The end is matched by equality and only at the start of an entry. An end that falls
        // inside an entry is passed over, and the walk goes on until the reader returns an error.
        if (at == end) return 0;
        const uint16_t eb = nv_addr_eb(at);
        // The filter load and the progress step happen once per change of EB. Because previous
        // starts as NRV_EB_NONE, the first EB counts too.
        if (eb != previous) {
            rc = nrv_vbm_filter_load(scan, eb);
            if (rc) return rc;
            previous = eb;
            log->progress_done++;
        }
        // Entries inside an atomic hole never reach a handler. The start offset is part of the
        // hole and the end offset is not: with a hole from 4096 to 12288 and an entry at 8192, the
        // skip is 4096 bytes and the walk resumes at 12288.
        const nrv_atomic_hole* hole = nrv_leb_atomic_hole(&log->leb_table[eb]);
        if (hole && nv_addr_offset(at) >= hole->start_offset && nv_addr_offset(at) < hole->end_offset) {
            rc = nrv_log_file_skip(r, hole->end_offset - nv_addr_offset(at));
            if (rc) return rc;
            continue;
        }
        switch (nrv_log_opcode_class(opcode)) {
        case NRV_OP_EB_OPENER:
            knrv_print(NRV_MSG_SCAN_OPENER_OFFSET, KNRV_LEVEL_ERROR, nrv_log_scan_name(scan), (int)eb,
                       (int)nv_addr_offset(at));
            return -KNRV_EINVAL;
        case NRV_OP_EB_INDEX: rc = nrv_log_file_skip(r, log->geometry.index_area); break;
        case NRV_OP_CKPT_BEGIN:
            if (ops->ckpt_begin) {
                rc = nrv_log_file_copy_out(r, note, NRV_CKPT_NOTE_BYTES);
                if (rc) return rc;
                // The reader moves past the note before the handler runs, so ckpt_begin, like
                // md_header below, finds it at the following entry and must not skip anything for
                // its own note.
                rc = nrv_log_file_skip(r, NRV_CKPT_NOTE_BYTES);
                if (rc) return rc;
                rc = ops->ckpt_begin(scan, note);
            } else {
                rc = nrv_log_file_skip(r, NRV_CKPT_NOTE_BYTES);
            }
            break;
        case NRV_OP_FORMAT_STAMP:
        case NRV_OP_PACKET_OPAQUE:
        case NRV_OP_PACKET_SINGLE: rc = nrv_log_file_skip(r, log->geometry.packet_bytes); break;
        case NRV_OP_MD_HEADER:
            if (ops->md_header) {
                rc = nrv_log_file_copy_out(r, note, NRV_CKPT_NOTE_BYTES);
                if (rc) {
                    knrv_print(NRV_MSG_SCAN_MD_HEADER, KNRV_LEVEL_VERBOSE);
                    return rc;
                }
                rc = nrv_log_file_skip(r, NRV_CKPT_NOTE_BYTES);
                if (rc) return rc;
                rc = ops->md_header(scan, note, at);
            } else {
                rc = nrv_log_file_skip(r, NRV_CKPT_NOTE_BYTES);
            }
            break;
        case NRV_OP_MD_PAGE:
            if (ops->md_page) {
                // Only the header is copied and the reader stays at the entry. The md_page handler
                // has to consume header and payload, the same amount the branch without a handler
                // skips.
                rc = nrv_log_file_copy_out(r, note, NRV_PACKET_HEADER_BYTES);
                if (rc) return rc;
                rc = ops->md_page(scan, note);
            } else {
                rc = nrv_log_file_skip(r, NRV_MD_PAGE_PAYLOAD + NRV_PACKET_HEADER_BYTES);
            }
            break;
        case NRV_OP_CKPT_END: rc = nrv_log_file_skip(r, NRV_CKPT_END_BYTES); break;
        case NRV_OP_USER:
            if (ops->data) {
                rc = nrv_log_file_copy_out(r, note, NRV_PACKET_HEADER_BYTES);
                if (rc) return rc;
                rc = ops->data(scan, note);
            } else {
                rc = nrv_log_file_skip(r, log->geometry.packet_bytes);
            }
            break;
        case NRV_OP_SYSTEM: rc = system_packet(scan, at); break;
        case NRV_OP_SPACE_PAD:
        case NRV_OP_SPACE_ZERO:
        case NRV_OP_ERASED: return refuse_entry(scan, NRV_MSG_SCAN_SPACE, opcode);
        default: return refuse_entry(scan, NRV_MSG_SCAN_UNKNOWN, opcode);
        }
        // Any nonzero handler result ends the walk, positive values included, and reaches the
        // caller unchanged.
        if (rc) return rc;
    }
}

// Looks for an erase that began and did not finish. The candidate is first the EB named by the
// append EB's opener, then every erase note met in the walk replaces it, so the last note decides.
// With an opener naming EB 7 and a later note with before 1 for EB 9, the candidate is 9; a
// further note with another before value leaves none.
int nrv_log_scan_tail(nrv_log_file* reader, uint16_t start_eb) {
    nrv_log* log = reader->log;
    tessela_channel* channel = log->channel;
    const char* name = reader_name(reader);
    uint8_t* buffer = (uint8_t*)knrv_malloc(nrv_eb_opener_buffer_bytes(channel), KNRV_TAG_LARGE);
    if (!buffer) return -KNRV_ENOMEM;
    nrv_eb_opener opener{};
    int rc = nrv_eb_opener_read(channel, buffer, log->append_eb, &opener, false);
    // Freed before rc is tested, so the failing path releases the buffer too.
    knrv_free(buffer);
    if (rc) {
        knrv_print(NRV_MSG_SCAN_LAST_OPENER, KNRV_LEVEL_ERROR, name, rc);
        return rc;
    }
    // Only a record that is an opener names an EB (an erased one decodes as EB 0).
    uint16_t pending = opener.opcode == NRV_OP_EB_OPENER ? (uint16_t)opener.eb_under_erase : (uint16_t)NRV_EB_NONE;
    // The walk begins behind the header area, because the opener there has been read separately
    // and is not one of the entries to step over.
    const nv_addr at = nv_addr_make(start_eb == NRV_EB_NONE ? log->append_eb : start_eb, log->geometry.header_area);
    rc = nrv_log_file_begin(reader, &at, 0);
    if (rc) return rc;
    reader->stop_count = 0;
    uint8_t note[NRV_NOTE_BYTES];
    for (;;) {
        uint8_t opcode = 0;
        // Any nonzero return ends the pass, errors included. The candidate is then whatever the
        // notes read so far have left.
        if (nrv_log_get_next_entry(reader, &opcode)) break;
        // The order of the tests matters: note holds valid bytes only after the copy has
        // succeeded, and only then is it decoded. A system packet that cannot be copied leaves the
        // candidate as it was.
        if (nrv_log_opcode_class(opcode) == NRV_OP_SYSTEM && nrv_log_file_copy_out(reader, note, sizeof(note)) == 0 &&
            nrv_slba_is_erase_note(nrv_packet_header_decode(note).lba)) {
            nrv_erase_note n{};
            nrv_erase_note_copy(note, &n, false);
            pending = n.before == 1 ? n.eb : (uint16_t)NRV_EB_NONE;
        }
        // Kept from before the skip so that the error message can show both where the entry was
        // and where the reader ended up.
        const nv_addr cursor = nrv_log_file_position(reader);
        rc = nrv_log_file_skip_entry(reader, opcode);
        if (rc != 0 && rc != -KNRV_ENOENT) {
            const nv_addr now = nrv_log_file_position(reader);
            knrv_print(NRV_MSG_SCAN_ADVANCE, KNRV_LEVEL_ERROR, name, (int)opcode, (int)nv_addr_eb(cursor),
                       (int)nv_addr_offset(cursor), (int)nv_addr_eb(now), (int)nv_addr_offset(now));
            return -KNRV_EIO;
        }
    }
    // The media may name an EB outside the log: no EB of the log is then under erase.
    if (!nrv_log_eb_in_range(log, pending) || func_state(log, pending) == NRV_LEB_FUNC_RETIRED) {
        // With no candidate, a count already above zero fails the pass, even a count of one.
        if (log->desc.partially_erased_ebs == 0) return 0;
        knrv_print(NRV_MSG_SCAN_TOO_MANY_CORRUPT, KNRV_LEVEL_ERROR, name);
        return -KNRV_EIO;
    }
    // An EN 1 without its EN 2: the erase was cut. A CLOSED EB leaves the chain and, its erase having
    // begun, is as corrupt as one whose erase reached it.
    if (func_state(log, pending) == NRV_LEB_FUNC_CLOSED) nrv_log_unlink_eb(log, pending);
    else if (func_state(log, pending) == NRV_LEB_FUNC_CORRUPT)
        return 0;
    // An EB already marked corrupt has returned above, so it is not counted twice. From 0 the
    // count becomes 1, the EB is marked corrupt and the pass succeeds; from 1 it becomes 2 and the
    // pass fails.
    log->desc.partially_erased_ebs++;
    if (log->desc.partially_erased_ebs < 2) {
        nrv_leb_set_func_state(pending, log, NRV_LEB_FUNC_CORRUPT);
        return 0;
    }
    knrv_print(NRV_MSG_SCAN_TOO_MANY_CORRUPT, KNRV_LEVEL_ERROR, name);
    return -KNRV_EIO;
}

int nrv_log_prescan(nrv_log_scan* scan, nv_addr start, nv_addr tail) {
    nrv_log* log = scan->reader.log;
    const char* name = nrv_log_scan_name(scan);
    // Must run before the index scan, since it can mark the first EB corrupt and change
    // log->oldest_eb, both of which are read below.
    int rc = nrv_log_scan_tail(&scan->reader, nv_addr_eb(tail));
    if (rc == 0) {
        // Only persistent trim and atomic writes need the index pass. Without either one, the tail
        // pass is the whole pre-scan.
        if (!log->desc.persistent_trim && !log->desc.atomic_writes) return 0;
        if (log->desc.fast_rescan == 0) {
            if (log->desc.atomic_writes) knrv_print(NRV_MSG_SCAN_NO_ATOMIC, KNRV_LEVEL_VERBOSE, name);
            if (log->desc.persistent_trim) knrv_print(NRV_MSG_SCAN_NO_PTRIM, KNRV_LEVEL_VERBOSE, name);
            return 0;
        }
        // The tail pass unlinks an oldest EB whose erase was cut: the chain then starts at its next.
        uint16_t first = nv_addr_eb(start);
        if (nrv_log_eb_in_range(log, first) && func_state(log, first) == NRV_LEB_FUNC_CORRUPT) first = log->oldest_eb;
        // No end position is given, so running out of log is the expected finish and -KNRV_ENOENT
        // counts as success.
        rc = nrv_index_scan(scan, first, nv_addr_make(NRV_EB_NONE, 0), false);
        if (rc == -KNRV_ENOENT) rc = 0;
    }
    if (rc) knrv_print(NRV_MSG_SCAN_PRESCAN_FAILED, KNRV_LEVEL_ERROR, name, rc);
    return rc;
}

int nrv_log_scan_drive(nrv_log_scan* scan, nv_addr start, nv_addr end, bool use_index) {
    nrv_log_file* r = &scan->reader;
    nrv_log* log = r->log;
    const char* name = nrv_log_scan_name(scan);
    nrv_vbm_filter_init(scan);
    int rc;
    // The index is used only when the caller allows it, fast_rescan is exactly 1 and persistent
    // trim is off. Otherwise the entries are walked one by one.
    if (use_index && log->desc.fast_rescan == 1 && !log->desc.persistent_trim) {
        rc = nrv_index_scan(scan, nv_addr_eb(start), end, false);
    } else {
        rc = nrv_log_file_begin(r, &start, 0);
        if (rc) knrv_print(NRV_MSG_SCAN_BEGIN_FAILED, KNRV_LEVEL_ERROR, name, rc);
        else rc = nrv_log_scan_range(scan, end);
    }
    // A partially erased EB or a reader error overrides whatever the walk returned, even success.
    // Only without them does running out of entries before end count as a normal finish.
    if (log->desc.partially_erased_ebs != 0 || r->error_count != 0) rc = -KNRV_EINVAL;
    else if (rc == -KNRV_ENOENT) rc = 0;
    // Tested after -KNRV_ENOENT has become 0, so a log that simply ran out in space padding is
    // recognised, while a failed scan never sets the flag.
    if (rc == 0 && r->last_opcode == NRV_OP_SPACE_PAD) {
        knrv_atomic_fetch_or(&log->flags, NRV_LOG_FLAG_POWER_CUT);
        knrv_print(NRV_MSG_SCAN_POWERCUT, KNRV_LEVEL_VERBOSE, name);
    }
    if (rc) knrv_print(NRV_MSG_SCAN_FAILED, KNRV_LEVEL_VERBOSE, name, rc);
    return rc;
}
