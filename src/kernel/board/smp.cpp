// Requests to the management controller over the PMP link: the link's set-up and the hello that gets
// the driver its address, reads and writes by command with retries, and the FIFO transport.
#include "board/smp.h"

#include <cstring>

#include "board/board.h"
#include "board/pmp.h"
#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// Carries one exchange at a time with the management controller, polling the FIFO from the thread
// that asked. Requests made on a pipeline go to its master, whose mutex, link and single request
// record are shared. A request fills that record and sends a frame; smp_wait_reply then moves
// bytes both ways until smp_answer_match, reached through pmp_receive, marks the record answered.
// smp_init has to run first, because the hello, reads and writes refuse to start until it sets
// ready. In lock mode nothing is sent and the attempts run out by sleeping.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

static uint32_t fifo_status(const tessela_channel* channel) {
    return bar_read32(bar_reg(channel->window, SMP_REG_STATUS), channel->window);
}

static bool address_empty(const pmp_address* a) { return !a || a->length == 0 || a->length > PMP_ADDRESS_MAX; }

// In lock mode someone else owns the FIFO: no byte of ours may go in or come out.
static bool locked(tessela_channel* master) { return knrv_atomic_load(&master->board.lock_mode_count) > 0; }

// ---- FIFO transport ----

uint32_t smp_transmit(pmp_link* link, const uint8_t* bytes, uint32_t count) {
    const tessela_channel* channel = (const tessela_channel*)link->transmit_context;
    uint32_t sent = 0;
    // Stops at a full FIFO instead of waiting for room: asked for 50 bytes with room for 20, it
    // returns 20. smp_wait_reply calls pmp_flush later, while tx_busy is set and the FIFO has
    // room.
    while (sent < count && !(fifo_status(channel) & SMP_STATUS_TX_FULL)) {
        knrv_reg_write32(channel->window->window_page + SMP_REG_DATA, bytes[sent]);
        ++sent;
    }
    return sent;
}

// Takes at most PMP_FRAME_MAX bytes per call, so a controller that keeps sending can neither
// overrun the stack buffer nor hold the caller here. The status is read before each data read, and
// what is left over waits for the next call.
uint32_t smp_drain_rx(tessela_channel* channel) {
    tessela_channel* master = master_of(channel);
    uint8_t bytes[PMP_FRAME_MAX];
    uint32_t count = 0;
    while (count < PMP_FRAME_MAX && !(fifo_status(master) & SMP_STATUS_RX_EMPTY)) {
        bytes[count++] = (uint8_t)bar_read32(bar_reg(master->window, SMP_REG_DATA), master->window);
    }
    // Bytes refused while a frame is held are lost; the sender's retry makes up for them.
    if (count) pmp_receive(&master->board.smp.link, bytes, count);
    return count;
}

// ---- Answers ----

static bool same_address(const uint8_t* at, const pmp_address* a) {
    // The frame stores a length byte and then the path. Comparing the length first keeps a shorter
    // or longer address with the same leading bytes from matching.
    return at[0] == a->length && memcmp(at + 1, a->path, a->length) == 0;
}

// Completes the pending request when source address, command and sequence all agree with the
// record. The state decides the rest: a read takes the data, a write needs only the write flag in
// the answer. Once the state is answered, a duplicate matches neither branch and changes nothing.
static void smp_answer_match(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port) {
    (void)port;
    smp_request* request = (smp_request*)user;
    const uint8_t* message = pmp_kv_message(frame);
    if (message && same_address(frame->source, &request->destination) &&
        message[PMP_KV_KEY] == request->command && message[PMP_KV_SEQUENCE] == request->sequence) {
        const uint8_t length = message[PMP_KV_LENGTH];
        if (request->state == SMP_STATE_READ) {
            // A length byte beyond the answer buffer or the frame's data is a malformed answer.
            if (length <= PMP_KV_DATA_MAX && (uint32_t)length + PMP_KV_HEADER_BYTES <= *frame->payload_length) {
                request->answer_length = length;
                // The data must be copied before pmp_release, since the message lies inside the
                // held frame.
                memcpy(request->answer, message + PMP_KV_HEADER_BYTES, length);
                request->state = SMP_STATE_ANSWERED;
            }
        } else if (request->state == SMP_STATE_WRITE && (message[PMP_KV_FLAGS] & PMP_KV_FLAG_WRITE)) {
            request->state = SMP_STATE_ANSWERED;
        }
    }
    // Released on every path, matched or not; while a frame stays held, newly received bytes are
    // refused.
    pmp_release(link);
}

// Ends the hello's wait by marking the request state that smp_hello passed as user. The address is
// not stored here: smp_init looks for it in board.smp_address, to which node.address points.
static void smp_hello_done(pmp_link* link, const pmp_address* address, void* user) {
    (void)link;
    (void)address;
    *(volatile uint8_t*)user = SMP_STATE_ANSWERED;
}

// ---- Set-up ----

int smp_init(tessela_channel* channel) {
    smp_board* smp = &channel->board.smp;
    knrv_mutex_init(&smp->mutex);
    pmp_endpoints_init(smp->endpoints);
    if (pmp_kv_init(smp->endpoints, smp->kv) != 0) {
        knrv_print(SMP_MSG_KV_INIT, KNRV_LEVEL_ERROR, controller_name(channel));
        return 1;
    }
    // A zero length means no address yet. The test at the end of smp_init relies on this, so an
    // address from an earlier set-up must not survive.
    memset(&channel->board.smp_address, 0, sizeof(channel->board.smp_address));
    memset(&smp->node, 0, sizeof(smp->node));
    smp->node.address = &channel->board.smp_address;
    smp->node.endpoints = smp->endpoints;
    smp->node.parent = &smp->link;

    pmp_link* link = &smp->link;
    memset(link, 0, sizeof(*link));
    knrv_spin_lock_init(&smp->link_lock);
    link->lock = &smp->link_lock;
    link->port_id = PMP_LINK_PORT_SMP;
    link->node = &smp->node;
    link->transmit = smp_transmit;
    link->transmit_context = channel;

    memset(&smp->request, 0, sizeof(smp->request));
    // Four consecutive ports share one handler and one request record. Which port an answer used
    // makes no difference, as smp_answer_match ignores it.
    for (uint8_t port = PMP_PORT_REQUEST; port < PMP_PORT_REQUEST + 4; ++port) {
        pmp_endpoint_add(smp->endpoints, port, smp_answer_match, &smp->request);
    }
    // Must be set before smp_hello, which returns -1 while ready is zero.
    smp->ready = 1;

    const uint32_t features = bar_read32(bar_reg(channel->window, BOARD_REG_FEATURES), channel->window);
    if (!(features & BOARD_FEATURE_SMP)) return 0;
    // A lost bus reads all ones: bit 28 then says nothing, and every hello attempt could only time out.
    if (features == BOARD_LOST_BUS) return 1;
    smp_hello(channel);
    // Success is judged by the address itself, not by the hello's return value.
    return channel->board.smp_address.length ? 0 : 1;
}

// Asks for the driver's address with up to 12 attempts. Each unanswered attempt sleeps 13 x 20 ms
// = 260 ms, so a silent controller costs the caller a little over 3 seconds, with the mutex held
// throughout.
int smp_hello(tessela_channel* channel) {
    tessela_channel* master = master_of(channel);
    smp_board* smp = &master->board.smp;
    if (!smp->ready) return -1;
    static const uint8_t header[PMP_HEADER_BYTES] = {0x00, PMP_PORT_KV, PMP_PORT_KV};
    static const uint8_t payload[PMP_KV_HEADER_BYTES] = {PMP_KEY_ADDRESS, 0x00, PMP_KV_READ_LENGTH, 0, 0, 0, 0, 0};
    knrv_mutex_lock(&smp->mutex);
    smp->request.state = SMP_STATE_HELLO;
    // The user pointer is set before the callback and cleared after it, so smp_hello_done is never
    // installed with a null target.
    smp->link.address_user = (void*)&smp->request.state;
    smp->link.address_assigned = smp_hello_done;
    int result = -1;
    for (uint32_t attempt = 0; attempt < SMP_ATTEMPTS && result != 0; ++attempt) {
        if (!locked(master)) {
            pmp_send(&smp->link, &pmp_default_address, pmp_source_address(&smp->node), header, payload,
                     sizeof(payload));
        }
        if (smp_wait_reply(master) == 1) result = 0;
    }
    // Removed before the mutex is released; otherwise a late address answer would mark the next
    // caller's read or write as answered.
    smp->link.address_assigned = nullptr;
    smp->link.address_user = nullptr;
    knrv_mutex_unlock(&smp->mutex);
    return result;
}

// ---- Waiting ----

int smp_wait_reply(tessela_channel* channel) {
    // The caller must hold the SMP mutex and have set the request state before sending, because
    // this loop watches the one shared record.
    tessela_channel* master = master_of(channel);
    smp_board* smp = &master->board.smp;
    for (uint32_t pass = 0; pass < SMP_WAIT_PASSES; ++pass) {
        // In lock mode only sleep, so the request times out. Bounded, so a receive FIFO that never
        // runs dry cannot hold the caller in one pass.
        for (uint32_t turn = 0; turn < SMP_WAIT_TURNS && !locked(master); ++turn) {
            const uint32_t drained =
                (fifo_status(master) & SMP_STATUS_RX_EMPTY) ? 0 : smp_drain_rx(master);
            // Flushing is tried even when bytes were just drained, so a long incoming stream does
            // not hold back the rest of an outgoing frame. A turn that neither drained nor flushed
            // ends the pass.
            if (!(fifo_status(master) & SMP_STATUS_TX_FULL) && smp->link.tx_busy) {
                pmp_flush(&smp->link);
            } else if (!drained) {
                break;
            }
            if (smp->request.state == SMP_STATE_ANSWERED) return 1;
        }
        // Also reached when lock mode stopped the turns or the last one broke out, both of which
        // bypass the check inside the loop.
        if (smp->request.state == SMP_STATE_ANSWERED) return 1;
        knrv_delay_us(SMP_WAIT_PASS_US);
    }
    return 0;
}

// ---- Requests ----

// Starts a request under the mutex: a fresh destination, the command and the state.
static void request_begin(smp_request* request, const pmp_address* destination, uint32_t command, uint8_t state) {
    memset(&request->destination, 0, sizeof(request->destination));
    request->destination.length = destination->length;
    // Copies by the destination's own length without a check. The public reads and writes have
    // already refused lengths of 0 or above PMP_ADDRESS_MAX through usable().
    memcpy(request->destination.path, destination->path, destination->length);
    request->command = (uint8_t)command;
    request->state = state;
    request->answer_length = 0;
}

// One read of at most 64 bytes with up to 12 attempts under one sequence; the bytes copied out.
static uint32_t read_piece(tessela_channel* master, const pmp_address* destination, uint32_t command,
                           uint32_t offset, uint32_t size, uint8_t* buffer) {
    smp_board* smp = &master->board.smp;
    smp_request* request = &smp->request;
    knrv_mutex_lock(&smp->mutex);
    // Raised once per piece, not per attempt: repeated reads ask for the same data, so a late
    // answer to an earlier attempt is as good as one to the latest.
    ++request->sequence;
    request_begin(request, destination, command, SMP_STATE_READ);
    uint32_t result = 0;
    for (uint32_t attempt = 0; attempt < SMP_ATTEMPTS && result == 0; ++attempt) {
        if (!locked(master)) {
            pmp_send_read_request(&smp->link, destination, (uint8_t)command, request->sequence, offset);
        }
        if (smp_wait_reply(master) != 1) continue;
        // The request does not carry the size, so the answer may be longer than wanted: with size
        // 4 and a 20-byte answer, 4 bytes are copied and 4 is returned.
        result = request->answer_length < size ? request->answer_length : size;
        memcpy(buffer, request->answer, result);
        // An answer without data counts as a failed attempt: wait for another.
        if (result == 0) request->state = SMP_STATE_READ;
    }
    knrv_mutex_unlock(&smp->mutex);
    return result;
}

static bool usable(tessela_channel* master, const pmp_address* destination) {
    return master->board.smp.ready && !address_empty(destination);
}

// A single piece with no follow-up. Sizes up to 255 are accepted, but an answer holds at most 64
// bytes, so longer data needs smp_read_block.
uint32_t smp_get(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                 uint32_t size, void* buffer) {
    tessela_channel* master = master_of(channel);
    if (!buffer || size == 0 || !usable(master, destination)) return 0;
    return read_piece(master, destination, command, offset, size > 255 ? 255 : size, (uint8_t*)buffer);
}

uint32_t smp_read_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                        uint32_t size, void* buffer) {
    tessela_channel* master = master_of(channel);
    if (!buffer || !usable(master, destination)) return 0;
    uint32_t done = 0;
    while (done < size) {
        const uint32_t n = size - done < PMP_KV_DATA_MAX ? size - done : PMP_KV_DATA_MAX;
        const uint32_t got = read_piece(master, destination, command, offset + done, n, (uint8_t*)buffer + done);
        done += got;
        // A short piece marks the end of the data. Reading 640 bytes from a 150-byte table gets
        // 64, 64 and 22, then stops with 150. The mutex is free between pieces, so other requests
        // may run in the middle of a block.
        if (got < n) break;
    }
    return done;
}

static uint32_t write_piece(tessela_channel* master, const pmp_address* destination, uint32_t command,
                            uint32_t offset, uint32_t size, const uint8_t* data) {
    static const uint8_t header[PMP_HEADER_BYTES] = {0x00, PMP_PORT_REQUEST, PMP_PORT_KV};
    smp_board* smp = &master->board.smp;
    smp_request* request = &smp->request;
    // Anything beyond 64 bytes is cut off; the returned count tells the caller how much was taken.
    const uint32_t n = size < PMP_KV_DATA_MAX ? size : PMP_KV_DATA_MAX;
    uint8_t payload[PMP_KV_HEADER_BYTES + PMP_KV_DATA_MAX];
    payload[PMP_KV_KEY] = (uint8_t)command;
    payload[PMP_KV_FLAGS] = PMP_KV_FLAG_WRITE;
    payload[PMP_KV_LENGTH] = (uint8_t)n;
    // The offset goes out lowest byte first: 576 (0x240) becomes 0x40, 0x02, 0, 0.
    for (uint32_t i = 0; i < 4; ++i) payload[PMP_KV_OFFSET + i] = (uint8_t)(offset >> (8 * i));
    memcpy(payload + PMP_KV_HEADER_BYTES, data, n);
    uint32_t result = 0;
    knrv_mutex_lock(&smp->mutex);
    for (uint32_t attempt = 0; attempt < SMP_ATTEMPTS && result == 0; ++attempt) {
        // Every attempt has its own sequence, so a late answer to an earlier one cannot complete it.
        request_begin(request, destination, command, SMP_STATE_WRITE);
        payload[PMP_KV_SEQUENCE] = ++request->sequence;
        if (!locked(master)) {
            pmp_send(&smp->link, destination, pmp_source_address(&smp->node), header, payload,
                     n + PMP_KV_HEADER_BYTES);
        }
        // All or nothing: n once acknowledged, otherwise 0. A timed-out attempt may still have
        // reached the controller, so the same bytes can arrive more than once, and 0 does not
        // prove that nothing was written.
        if (smp_wait_reply(master) == 1) result = n;
    }
    knrv_mutex_unlock(&smp->mutex);
    return result;
}

uint32_t smp_write(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                   uint32_t size, const void* data) {
    tessela_channel* master = master_of(channel);
    if (!data || size == 0 || !usable(master, destination)) return 0;
    return write_piece(master, destination, command, offset, size, (const uint8_t*)data);
}

uint32_t smp_write_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                         uint32_t size, const void* data) {
    tessela_channel* master = master_of(channel);
    if (!data || !usable(master, destination)) return 0;
    uint32_t done = 0;
    while (done < size) {
        const uint32_t n = size - done < PMP_KV_DATA_MAX ? size - done : PMP_KV_DATA_MAX;
        const uint32_t wrote = write_piece(master, destination, command, offset + done, n, (const uint8_t*)data + done);
        // Pieces already acknowledged stay written; the return value says where a caller could
        // resume.
        if (wrote == 0) break;
        done += wrote;
    }
    return done;
}

// ---- Rail readings ----

static uint32_t record_value(const uint8_t* record) {
    // Byte 0 is the record's id and the value follows, lowest byte first: 31, 0xE0, 0x2E, 0, 0 is
    // rail 31 at 0x2EE0 = 12000.
    return (uint32_t)record[1] | (uint32_t)record[2] << 8 | (uint32_t)record[3] << 16 | (uint32_t)record[4] << 24;
}

int smp_external_power_present(tessela_channel* channel) {
    tessela_channel* master = master_of(channel);
    const pmp_address* own = &master->board.smp_address;
    uint8_t rails[SMP_RAILS_READ_BYTES];
    // Walks from the nearest ancestor to the root by shortening the driver's own address: length 3
    // asks nodes of length 2, then 1. The test on own->length stops lengths 0 and 1 before the
    // first read; without it, 0 - 1 would wrap to 255.
    for (uint8_t length = (uint8_t)(own->length - 1); own->length > 1 && length >= 1; --length) {
        pmp_address node = *own;
        node.length = length;
        const uint32_t got = smp_read_block(master, &node, SMP_CMD_RAILS, 0, sizeof(rails), rails);
        // Counts whole records only: 64 bytes received give 12 records, and the last 4 bytes are
        // ignored. A failed read gives 0 and the walk moves on to the next ancestor.
        for (uint32_t at = 0; at + SMP_RECORD_BYTES <= got; at += SMP_RECORD_BYTES) {
            if (rails[at] == SMP_RAIL_EXTERNAL_MV && record_value(rails + at) > SMP_EXTERNAL_POWER_MIN_MV) return 1;
        }
    }
    return 0;
}

bool smp_read_power(tessela_channel* channel, const pmp_address* destination, uint32_t* voltage_mv,
                    uint32_t* current_ma, uint32_t* power_mw) {
    uint8_t rails[SMP_RAILS_READ_BYTES];
    const uint32_t got = smp_read_block(channel, destination, SMP_CMD_RAILS, 0, sizeof(rails), rails);
    // Zero stands for a rail that was not reported, so a failed read and a true reading of 0 look
    // alike to the caller.
    uint32_t voltage = 0, current = 0;
    for (uint32_t at = 0; at + SMP_RECORD_BYTES <= got; at += SMP_RECORD_BYTES) {
        if (rails[at] == SMP_RAIL_12V_MV) voltage = record_value(rails + at);
        if (rails[at] == SMP_RAIL_12V_MA) current = record_value(rails + at);
    }
    // In 64 bits until the division: 12 V at 40 A is beyond 32 bits as mV x mA.
    const uint64_t power = (uint64_t)current * voltage / 1000u;
    const uint32_t power32 = power > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)power;
    // The outputs are filled even when the result is false. With all three null nothing is asked,
    // and the result is true.
    bool all = true;
    if (voltage_mv) {
        *voltage_mv = voltage;
        all = all && voltage != 0;
    }
    if (current_ma) {
        *current_ma = current;
        all = all && current != 0;
    }
    if (power_mw) {
        *power_mw = power32;
        all = all && power32 != 0;
    }
    return all;
}
