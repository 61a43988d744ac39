// The board-wide state of the management-controller link: the frame link over the FPGA's byte FIFO,
// the driver's routing node with its port and key/value tables, and the one pending request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv-port/knrv_sync.h"

#define PMP_ADDRESS_MAX 8u
#define PMP_PAYLOAD_MAX 72u
#define PMP_FRAME_MAX 99u   // 3 + 9 + 9 + 3 + 1 + 72 + 2
#define PMP_ENDPOINT_SLOTS 8u
#define PMP_KV_SLOTS 12u
#define PMP_CHILD_SLOTS 8u
#define PMP_KV_DATA_MAX 64u

// A path through the node tree: a node's children have its address with one byte more.
struct pmp_address {
    uint8_t length;
    uint8_t path[PMP_ADDRESS_MAX];
};

struct pmp_link;

// Where a received frame's fields sit in the link's receive buffer (the payload follows its length).
struct pmp_frame_view {
    const uint8_t* destination;   // length byte, then the bytes
    const uint8_t* source;
    uint8_t* header;              // flags, source port, destination port
    uint8_t* payload_length;
};

typedef void (*pmp_port_handler)(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port);
struct pmp_endpoint {
    uint8_t port;
    void* user;
    pmp_port_handler handler;     // null: a free slot
};

typedef void (*pmp_kv_handler_fn)(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user);
#pragma pack(push, 1)
struct pmp_kv_handler {
    uint8_t key;                  // 0xFF when free
    void* user;
    pmp_kv_handler_fn handler;
};
#pragma pack(pop)

struct pmp_node {
    pmp_address* address;         // own address; length 0 = none yet
    pmp_endpoint* endpoints;
    pmp_link* parent;
    uint8_t child_count;
    pmp_link* children[PMP_CHILD_SLOTS];
};

struct pmp_link_counters {
    uint32_t frames_received;
    uint32_t frames_sent;
    uint32_t sync_errors;
    uint32_t version_errors;
    uint32_t checksum_errors;
    uint32_t refusals;
    uint32_t length_errors;
    uint32_t send_errors;
};

typedef uint32_t (*pmp_transmit_fn)(pmp_link* link, const uint8_t* bytes, uint32_t count);

struct pmp_link {
    uint8_t port_id;              // how the other end knows this link (0xFF: the link to the SMP)
    // Receive state.
    uint8_t rx_state;
    uint8_t rx_stored;
    uint8_t rx_expected;
    uint16_t rx_checksum;
    uint8_t rx_escape;
    // Transmit state.
    uint8_t tx_busy;
    uint8_t tx_length;
    uint8_t tx_index;
    uint8_t tx_doubled;
    knrv_spinlock* lock;          // guards the transmit state
    pmp_node* node;
    pmp_frame_view view;
    pmp_link_counters counters;
    pmp_transmit_fn transmit;
    void* transmit_context;
    void* address_user;
    void (*address_assigned)(pmp_link* link, const pmp_address* address, void* user);
    void (*no_address)(pmp_link* link, void* user, uint8_t* message);
    uint8_t rx_buffer[PMP_FRAME_MAX];
    uint8_t tx_buffer[PMP_FRAME_MAX];
};

// The request pending with the SMP (one per board).
#define SMP_STATE_HELLO 1u
#define SMP_STATE_READ 2u
#define SMP_STATE_WRITE 3u
#define SMP_STATE_ANSWERED 4u

struct smp_request {
    volatile uint8_t state;       // SMP_STATE_*
    pmp_address destination;
    uint8_t command;
    uint8_t sequence;
    uint8_t answer_length;
    uint8_t answer[PMP_KV_DATA_MAX];
};

// Everything of the link in the master channel; ready is set once smp_init has laid it out.
struct smp_board {
    uint8_t ready;
    knrv_mutex mutex;             // serialises every request of the board and the whole link
    knrv_spinlock link_lock;
    pmp_link link;
    pmp_node node;
    pmp_endpoint endpoints[PMP_ENDPOINT_SLOTS];
    pmp_kv_handler kv[PMP_KV_SLOTS];
    smp_request request;
};
