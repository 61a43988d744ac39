// The PMP frame link: building and stuffing frames into the transmit buffer and handing them to the
// byte stream, the receiver's state machine, routing through the driver's node, and the services every
// node answers (echo on port 1; address and port list on the key/value port 3).
#include "board/pmp.h"

#include <cstring>

// Bytes come in through pmp_receive, which undoes the stuffing and feeds a state machine; a frame
// whose checksum holds goes straight to pmp_route, which calls an endpoint, passes the frame to
// another link or drops it. Outgoing frames are built whole by pmp_send and drained by pmp_flush,
// which resumes where the transmit callback last refused a byte. Handlers get no copy of a frame:
// the view points into the link's receive buffer, which takes no new bytes until pmp_release.
// pmp_endpoints_init has to run before pmp_kv_init, because it wipes the endpoint table.
const pmp_address pmp_default_address = {1, {0}};

// Reads the wire form, a length byte and then the path: 02 01 04 becomes length 2 with path 1, 4.
// The length is cut to PMP_ADDRESS_MAX to keep the copy inside out->path.
static const uint8_t* view_address(const uint8_t* at, pmp_address* out) {
    memset(out, 0, sizeof(*out));
    out->length = at[0] > PMP_ADDRESS_MAX ? PMP_ADDRESS_MAX : at[0];
    memcpy(out->path, at + 1, out->length);
    return at;
}

static bool address_valid(const pmp_address* a) { return a && a->length >= 1 && a->length <= PMP_ADDRESS_MAX; }

static bool is_default_address(const uint8_t* at) { return at[0] == 1 && at[1] == 0; }

// An odd last byte counts as the low half of a word whose high half is zero. The bytes 43 21 make
// the word 0x2143 and the result 0xDEBC.
uint16_t pmp_checksum(const uint8_t* bytes, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; i += 2) {
        sum += (uint32_t)bytes[i] | (i + 1 < count ? (uint32_t)bytes[i + 1] << 8 : 0u);
        // Folding the carry in at once keeps the sum within 16 bits: even 0xFFFF + 0xFFFF =
        // 0x1FFFE folds back to 0xFFFF.
        sum = (sum & 0xFFFFu) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

const pmp_address* pmp_source_address(const pmp_node* node) {
    return node && node->address && node->address->length ? node->address : &pmp_default_address;
}

// ---- Sending ----

int pmp_flush(pmp_link* link) {
    if (!link->tx_busy) return PMP_FLUSH_DONE;
    while (link->tx_index < link->tx_length) {
        const uint8_t byte = link->tx_buffer[link->tx_index];
        // A refused byte leaves tx_index and tx_doubled as they are, so the next call goes on with
        // this same byte, even between the two copies of a doubled 0x43.
        if (link->transmit(link, &byte, 1) == 0) return PMP_FLUSH_PENDING;
        // Every 0x43 after the frame's first byte goes out twice, so a single one always starts a frame.
        if (byte == PMP_SYNC0 && link->tx_index > 0 && !link->tx_doubled) {
            link->tx_doubled = 1;
            continue;
        }
        link->tx_doubled = 0;
        ++link->tx_index;
    }
    ++link->counters.frames_sent;
    link->tx_busy = 0;
    link->tx_length = 0;
    link->tx_index = 0;
    link->tx_doubled = 0;
    return PMP_FLUSH_DONE;
}

static uint32_t put_address(uint8_t* at, const pmp_address* a) {
    at[0] = a->length;
    memcpy(at + 1, a->path, a->length);
    return 1u + a->length;
}

// PMP_SEND_OK means the frame was accepted, not that it has left: bytes the callback refuses wait
// in tx_buffer for a later pmp_flush. The payload is copied, so it may lie in a receive buffer
// that is released afterwards.
int pmp_send(pmp_link* link, const pmp_address* destination, const pmp_address* source, const uint8_t header[3],
             const uint8_t* payload, uint32_t payload_length) {
    int result = PMP_SEND_OK;
    knrv_spin_lock(link->lock);
    if (link->tx_busy) {
        result = PMP_SEND_BUSY;
    } else if (!address_valid(destination) || !address_valid(source)) {
        result = PMP_SEND_BAD_ADDRESS;
    } else if (payload_length > PMP_PAYLOAD_MAX) {
        result = PMP_SEND_TOO_LONG;
    }
    if (result != PMP_SEND_OK) {
        ++link->counters.send_errors;
        knrv_spin_unlock(link->lock);
        return result;
    }
    link->tx_busy = 1;
    knrv_spin_unlock(link->lock);

    uint8_t* f = link->tx_buffer;
    uint32_t n = 0;
    f[n++] = PMP_SYNC0;
    f[n++] = PMP_SYNC1;
    f[n++] = PMP_VERSION;
    n += put_address(f + n, destination);
    n += put_address(f + n, source);
    memcpy(f + n, header, PMP_HEADER_BYTES);
    n += PMP_HEADER_BYTES;
    f[n++] = (uint8_t)payload_length;
    if (payload_length) memcpy(f + n, payload, payload_length);
    n += payload_length;
    // The sum runs from the first sync byte to the end of the payload, before any doubling, and
    // goes out low byte first.
    const uint16_t sum = pmp_checksum(f, n);
    f[n++] = (uint8_t)sum;
    f[n++] = (uint8_t)(sum >> 8);
    link->tx_length = (uint8_t)n;
    link->tx_index = 0;
    link->tx_doubled = 0;

    knrv_spin_lock(link->lock);
    pmp_flush(link);
    knrv_spin_unlock(link->lock);
    return PMP_SEND_OK;
}

// ---- Receiving ----

void pmp_release(pmp_link* link) {
    link->rx_state = PMP_RX_SYNC;
    link->rx_stored = 0;
    link->rx_expected = 0;
    link->rx_checksum = 0;
    link->rx_escape = 0;
}

// store and resync call each other, but only one level deep: a 0x43 at position 0 is what
// PMP_RX_SYNC expects, so it cannot fail again.
static void store(pmp_link* link, uint8_t byte);

// A last stored 0x43 may be the single start byte of the next frame, paired by mistake with a stray
// 0x43 before it: it begins the new frame rather than be lost with the abandoned one.
static void resync(pmp_link* link) {
    // Read before pmp_release sets rx_stored to 0. After 43 21, a doubled 43 fails as a version,
    // but it then becomes position 0 and a following 21 completes the sync.
    const uint8_t last = link->rx_stored ? link->rx_buffer[link->rx_stored - 1] : 0;
    pmp_release(link);
    if (last == PMP_SYNC0) store(link, PMP_SYNC0);
}

// The running form of pmp_checksum: an even position adds to the low half of a word, an odd one to
// the high half. The complement is left for the final comparison.
static void add_to_checksum(pmp_link* link, uint8_t byte, uint8_t position) {
    uint32_t sum = (uint32_t)link->rx_checksum + ((position & 1u) ? (uint32_t)byte << 8 : byte);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    link->rx_checksum = (uint16_t)sum;
}

// Judges the byte that store has just put at buffer[position] and picks the next state.
// rx_expected counts down the bytes left in the current field. The view's address and payload
// pointers lead to the length bytes, not to the data behind them.
static void advance(pmp_link* link, uint8_t byte, uint8_t position) {
    uint8_t* buffer = link->rx_buffer;
    switch (link->rx_state) {
    case PMP_RX_SYNC:
        if (byte != (position == 0 ? PMP_SYNC0 : PMP_SYNC1)) {
            ++link->counters.sync_errors;
            resync(link);
        } else if (position == 1) {
            link->rx_state = PMP_RX_VERSION;
        }
        break;
    case PMP_RX_VERSION:
        if (byte != PMP_VERSION) {
            ++link->counters.version_errors;
            resync(link);
        } else {
            link->rx_state = PMP_RX_DEST_LENGTH;
        }
        break;
    case PMP_RX_DEST_LENGTH:
    case PMP_RX_SOURCE_LENGTH:
        // Zero is refused too, since the next state counts down before it compares: a count
        // starting at 0 would step past it instead of ending the field.
        if (byte < 1 || byte > PMP_ADDRESS_MAX) {
            ++link->counters.length_errors;
            resync(link);
            break;
        }
        link->rx_expected = byte;
        if (link->rx_state == PMP_RX_DEST_LENGTH) {
            link->view.destination = &buffer[position];
            link->rx_state = PMP_RX_DEST;
        } else {
            link->view.source = &buffer[position];
            link->rx_state = PMP_RX_SOURCE;
        }
        break;
    case PMP_RX_DEST:
        if (--link->rx_expected == 0) link->rx_state = PMP_RX_SOURCE_LENGTH;
        break;
    case PMP_RX_SOURCE:
        if (--link->rx_expected == 0) {
            link->rx_expected = PMP_HEADER_BYTES;
            link->view.header = &buffer[position + 1];
            link->rx_state = PMP_RX_HEADER;
        }
        break;
    case PMP_RX_HEADER:
        if (--link->rx_expected == 0) link->rx_state = PMP_RX_PAYLOAD_LENGTH;
        break;
    case PMP_RX_PAYLOAD_LENGTH:
        if (byte < 1 || byte > PMP_PAYLOAD_MAX) {
            ++link->counters.length_errors;
            resync(link);
            break;
        }
        link->rx_expected = byte;
        link->view.payload_length = &buffer[position];
        link->rx_state = PMP_RX_PAYLOAD;
        break;
    case PMP_RX_PAYLOAD:
        if (--link->rx_expected == 0) {
            link->rx_expected = PMP_CHECKSUM_BYTES;
            link->rx_state = PMP_RX_CHECKSUM;
        }
        break;
    case PMP_RX_CHECKSUM:
        if (--link->rx_expected == 0) {
            // With a running sum of 0x2143 the frame must end in BC DE, which reads as 0xDEBC.
            const uint16_t stored = (uint16_t)(buffer[position - 1] | (uint16_t)buffer[position] << 8);
            if (stored == (uint16_t)~link->rx_checksum) {
                ++link->counters.frames_received;
                // Set before routing because a handler may call pmp_release inside pmp_route;
                // setting it afterwards would close the receiver again after that release.
                link->rx_state = PMP_RX_COMPLETE;
                pmp_route(link, &link->view);
            } else {
                ++link->counters.checksum_errors;
                resync(link);
            }
        }
        break;
    default:
        break;
    }
}

static void store(pmp_link* link, uint8_t byte) {
    const uint8_t position = link->rx_stored;
    link->rx_buffer[link->rx_stored++] = byte;
    // Added before advance runs, because advance may resync and clear the sum for a new frame. The
    // last payload byte still counts, as the state changes only after it.
    if (link->rx_state != PMP_RX_CHECKSUM) add_to_checksum(link, byte, position);
    advance(link, byte, position);
    // A frame that completes exactly at PMP_FRAME_MAX is no error, and one already released has
    // rx_stored back at 0.
    if (link->rx_stored >= PMP_FRAME_MAX && link->rx_state != PMP_RX_COMPLETE) {
        ++link->counters.length_errors;
        resync(link);
    }
}

// Returns how many bytes were taken. While a finished frame waits for pmp_release the count falls
// short, and the caller has to offer the rest again. The escape flag lives in the link, so a
// doubled 0x43 may be split between two calls.
uint32_t pmp_receive(pmp_link* link, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (link->rx_state == PMP_RX_COMPLETE) {
            ++link->counters.refusals;
            return i;
        }
        const uint8_t byte = bytes[i];
        if (link->rx_escape) {
            link->rx_escape = 0;
            // A single 0x43 inside a frame abandons it: neither it nor the byte after it is kept, and no
            // counter moves.
            if (byte != PMP_SYNC0) resync(link);
            else store(link, byte);
        } else if (byte == PMP_SYNC0 && link->rx_stored > 0) {
            link->rx_escape = 1;
        } else {
            store(link, byte);
        }
    }
    return count;
}

// ---- Routing ----

int pmp_route_lookup(const pmp_node* node, const uint8_t* destination, pmp_link** out) {
    *out = nullptr;
    // For a node with path 1, 4, the destination 1, 4 is here, 1, 4, 7, 2 goes to the child with
    // port_id 7, and both 1 and 2, 4 go to the parent. A node without an address takes the first
    // path byte as a child port.
    if (is_default_address(destination)) return PMP_ROUTE_HERE;
    const uint8_t n = destination[0];
    const uint8_t a = node->address ? node->address->length : 0;
    if (n < a || (a && memcmp(destination + 1, node->address->path, a) != 0)) {
        *out = node->parent;
        return node->parent ? PMP_ROUTE_FORWARD : PMP_ROUTE_DROP;
    }
    if (n == a) return PMP_ROUTE_HERE;
    const uint8_t port = destination[1 + a];
    for (uint32_t i = 0; i < PMP_CHILD_SLOTS; ++i) {
        if (node->children[i] && node->children[i]->port_id == port) {
            *out = node->children[i];
            return PMP_ROUTE_FORWARD;
        }
    }
    return PMP_ROUTE_DROP;
}

void pmp_route(pmp_link* link, pmp_frame_view* frame) {
    pmp_link* next = nullptr;
    const int route = pmp_route_lookup(link->node, frame->destination, &next);
    if (route == PMP_ROUTE_HERE) {
        const uint8_t port = frame->header[2];
        for (uint32_t i = 0; i < PMP_ENDPOINT_SLOTS; ++i) {
            pmp_endpoint* e = &link->node->endpoints[i];
            if (e->handler && e->port == port) {
                // The handler now owns the frame and has to see that pmp_release is called. A port
                // without a handler falls through to the release below.
                e->handler(link, frame, e->user, port);
                return;
            }
        }
    } else if (route == PMP_ROUTE_FORWARD) {
        pmp_address destination, source;
        view_address(frame->destination, &destination);
        view_address(frame->source, &source);
        // Sent before the release, while the receive buffer still holds the frame. A refusal is
        // not retried: the frame is dropped and counted in the next link's send_errors.
        pmp_send(next, &destination, &source, frame->header, frame->payload_length + 1, *frame->payload_length);
    }
    pmp_release(link);
}

// ---- Services ----

uint8_t* pmp_kv_message(const pmp_frame_view* frame) {
    return *frame->payload_length < PMP_KV_HEADER_BYTES ? nullptr : frame->payload_length + 1;
}

// Sends a reply to the frame's source with the frame's ports swapped, from this node.
static void reply(pmp_link* link, pmp_frame_view* frame, uint8_t flags, const uint8_t* payload, uint32_t length) {
    if (frame->source[0] > PMP_ADDRESS_MAX) return;
    pmp_address to;
    view_address(frame->source, &to);
    // header[1] is the sender's port and header[2] the receiver's, so a request from port 4 to
    // port 3 is answered from 3 to 4, over the link it came in on.
    const uint8_t header[PMP_HEADER_BYTES] = {flags, frame->header[2], frame->header[1]};
    pmp_send(link, &to, pmp_source_address(link->node), header, payload, length);
}

void pmp_echo(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port) {
    (void)user;
    (void)port;
    reply(link, frame, frame->header[0], frame->payload_length + 1, *frame->payload_length);
    pmp_release(link);
}

// user is the key table registered by pmp_kv_init. A short, truncated or unknown message gets no
// answer. The frame is released in every case, so a key handler must not keep pointers into it.
void pmp_kv_dispatch(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port) {
    (void)port;
    pmp_kv_handler* table = (pmp_kv_handler*)user;
    uint8_t* message = pmp_kv_message(frame);
    // Only a message with the write flag is held to its length: in a read, that byte is the amount
    // asked for and may exceed the payload.
    const bool truncated =
        message && (message[PMP_KV_FLAGS] & PMP_KV_FLAG_WRITE) &&
        (uint32_t)message[PMP_KV_LENGTH] + PMP_KV_HEADER_BYTES > *frame->payload_length;
    if (message && !truncated) {
        for (uint32_t i = 0; i < PMP_KV_SLOTS; ++i) {
            if (table[i].handler && table[i].key == message[PMP_KV_KEY]) {
                table[i].handler(link, frame, message, table[i].user);
                break;
            }
        }
    }
    pmp_release(link);
}

void pmp_kv_address(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user) {
    if (message[PMP_KV_FLAGS] & PMP_KV_FLAG_WRITE) {
        pmp_kv_address_reply(link, frame, message, user);
    } else {
        pmp_kv_address_request(link, frame, message, user);
    }
}

static void clear_message_fields(uint8_t* message) {
    message[PMP_KV_LENGTH] = 0;
    message[PMP_KV_SEQUENCE] = 0;
    memset(message + PMP_KV_OFFSET, 0, 4);
}

void pmp_kv_address_request(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user) {
    (void)user;
    const pmp_address* own = link->node->address;
    clear_message_fields(message);
    message[PMP_KV_FLAGS] |= PMP_KV_FLAG_WRITE;
    uint8_t flags = 0;
    if (own && own->length) {
        uint8_t* data = message + PMP_KV_HEADER_BYTES;
        // Offers the asker this node's path extended by the link's port: path 1, 4 and port_id 7
        // give the data 03 01 04 07 and a message length of 4.
        data[0] = (uint8_t)(own->length + 1);
        memcpy(data + 1, own->path, own->length);
        data[1 + own->length] = link->port_id;
        message[PMP_KV_LENGTH] = (uint8_t)(own->length + 2);
    } else {
        flags = PMP_HEADER_NO_ADDRESS;
    }
    reply(link, frame, flags, message, message[PMP_KV_LENGTH] + PMP_KV_HEADER_BYTES);
}

void pmp_kv_address_reply(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user) {
    (void)user;
    if (frame->header[0] & PMP_HEADER_NO_ADDRESS) {
        if (link->no_address) link->no_address(link, link->address_user, message);
        return;
    }
    const uint8_t length = message[PMP_KV_LENGTH];
    const uint8_t* data = message + PMP_KV_HEADER_BYTES;
    // Ties the message length to the address's own length byte, as 4 to 03 01 04 07. A length of 1
    // with a zero byte passes and leaves the node without an address.
    if (length < 1 || length != data[0] + 1 || data[0] > PMP_ADDRESS_MAX) return;
    pmp_address* own = link->node->address;
    memset(own, 0, sizeof(*own));
    own->length = data[0];
    memcpy(own->path, data + 1, data[0]);
    if (link->address_assigned) link->address_assigned(link, own, link->address_user);
}

void pmp_kv_port_list(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user) {
    (void)user;
    uint8_t* data = message + PMP_KV_HEADER_BYTES;
    uint8_t count = 0;
    for (uint32_t i = 0; i < PMP_CHILD_SLOTS; ++i) {
        if (!link->node->children[i]) continue;
        // Ports 2 and 5 give 02 00 05 00 and a length of 4. The key, flags, sequence and offset go
        // back as they came.
        data[2 * count] = link->node->children[i]->port_id;
        data[2 * count + 1] = 0;
        ++count;
    }
    message[PMP_KV_LENGTH] = (uint8_t)(2 * count);
    reply(link, frame, 0, message, message[PMP_KV_LENGTH] + PMP_KV_HEADER_BYTES);
}

// ---- Tables ----

int pmp_endpoint_add(pmp_endpoint* endpoints, uint8_t port, pmp_port_handler handler, void* user) {
    // A null handler marks a free slot. A port already present is not refused, but pmp_route takes
    // the first match, so the later entry is not reached.
    for (uint32_t i = 0; i < PMP_ENDPOINT_SLOTS; ++i) {
        if (endpoints[i].handler) continue;
        endpoints[i].port = port;
        endpoints[i].user = user;
        endpoints[i].handler = handler;
        return 0;
    }
    return -1;
}

void pmp_endpoints_init(pmp_endpoint* endpoints) {
    memset(endpoints, 0, sizeof(pmp_endpoint) * PMP_ENDPOINT_SLOTS);
    pmp_endpoint_add(endpoints, PMP_PORT_ECHO, pmp_echo, nullptr);
}

static int kv_add(pmp_kv_handler* table, uint8_t key, pmp_kv_handler_fn handler) {
    for (uint32_t i = 0; i < PMP_KV_SLOTS; ++i) {
        if (table[i].handler) continue;
        table[i].key = key;
        table[i].user = nullptr;
        table[i].handler = handler;
        return 0;
    }
    return -1;
}

int pmp_kv_init(pmp_endpoint* endpoints, pmp_kv_handler* table) {
    for (uint32_t i = 0; i < PMP_KV_SLOTS; ++i) {
        table[i].key = 0xFF;
        table[i].user = nullptr;
        table[i].handler = nullptr;
    }
    // The table travels as the endpoint's user pointer, so it has to live as long as the endpoint
    // does.
    pmp_endpoint_add(endpoints, PMP_PORT_KV, pmp_kv_dispatch, table);
    if (kv_add(table, PMP_KEY_ADDRESS, pmp_kv_address) != 0) return -1;
    if (kv_add(table, PMP_KEY_PORT_LIST, pmp_kv_port_list) != 0) return -1;
    return 0;
}

int pmp_send_read_request(pmp_link* link, const pmp_address* destination, uint8_t key, uint8_t sequence,
                          uint32_t offset) {
    static const uint8_t header[PMP_HEADER_BYTES] = {0x00, PMP_PORT_REQUEST, PMP_PORT_KV};
    const uint8_t payload[PMP_KV_HEADER_BYTES] = {key,           0x00,
                                                  PMP_KV_READ_LENGTH, sequence,
                                                  (uint8_t)offset, (uint8_t)(offset >> 8),
                                                  (uint8_t)(offset >> 16), (uint8_t)(offset >> 24)};
    pmp_link* out = link;
    // The address 1, 0 means the node at the other end of link and needs no lookup. Otherwise the
    // route picks the link, which may differ from the one passed in, and a destination that is
    // this node itself gives PMP_SEND_BAD_ADDRESS.
    if (!(destination->length == 1 && destination->path[0] == 0)) {
        if (destination->length > PMP_ADDRESS_MAX) return PMP_SEND_BAD_ADDRESS;
        uint8_t at[1 + PMP_ADDRESS_MAX];
        at[0] = destination->length;
        memcpy(at + 1, destination->path, destination->length);
        if (pmp_route_lookup(link->node, at, &out) != PMP_ROUTE_FORWARD || !out) return PMP_SEND_BAD_ADDRESS;
    }
    return pmp_send(out, destination, pmp_source_address(link->node), header, payload, sizeof(payload));
}
