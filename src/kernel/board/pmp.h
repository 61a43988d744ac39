// The PMP frame link to the management controller: frames with their stuffing and checksum, the
// receiver, routing through the driver's node, and the echo and key/value services every node answers.
#pragma once

#include <cstdint>

#include "common/pmp_link.h"

// Frame layout.
#define PMP_SYNC0 0x43u
#define PMP_SYNC1 0x21u
#define PMP_VERSION 1u
#define PMP_HEADER_BYTES 3u
#define PMP_CHECKSUM_BYTES 2u
#define PMP_HEADER_NO_ADDRESS 0x02u   // header flags: the answering node has no address

// Ports.
#define PMP_PORT_ECHO 1u
#define PMP_PORT_KV 3u
#define PMP_PORT_REQUEST 4u
#define PMP_LINK_PORT_SMP 0xFFu

// Key/value message.
#define PMP_KV_KEY 0u
#define PMP_KV_FLAGS 1u
#define PMP_KV_LENGTH 2u
#define PMP_KV_SEQUENCE 3u
#define PMP_KV_OFFSET 4u
#define PMP_KV_HEADER_BYTES 8u
#define PMP_KV_FLAG_WRITE 0x01u       // write request; write and address answers
#define PMP_KV_READ_LENGTH 0x40u
#define PMP_KEY_ADDRESS 0u
#define PMP_KEY_PORT_LIST 3u

// Receiver states.
#define PMP_RX_SYNC 0u
#define PMP_RX_VERSION 1u
#define PMP_RX_DEST_LENGTH 2u
#define PMP_RX_DEST 3u
#define PMP_RX_SOURCE_LENGTH 4u
#define PMP_RX_SOURCE 5u
#define PMP_RX_HEADER 6u
#define PMP_RX_PAYLOAD_LENGTH 7u
#define PMP_RX_PAYLOAD 8u
#define PMP_RX_CHECKSUM 9u
#define PMP_RX_COMPLETE 10u

// pmp_send results; pmp_flush's.
#define PMP_SEND_OK 0
#define PMP_SEND_BUSY 1
#define PMP_SEND_BAD_ADDRESS 2
#define PMP_SEND_TOO_LONG 3
#define PMP_FLUSH_DONE 3
#define PMP_FLUSH_PENDING 1

// Routing.
#define PMP_ROUTE_HERE 0
#define PMP_ROUTE_FORWARD 1
#define PMP_ROUTE_DROP (-1)

// The address of the node at the other end of a link, and the source of a node without one.
extern const pmp_address pmp_default_address;

// Ones' complement of the end-around-carry sum of the bytes as 16-bit little-endian words.
uint16_t pmp_checksum(const uint8_t* bytes, uint32_t count);

int pmp_send(pmp_link* link, const pmp_address* destination, const pmp_address* source, const uint8_t header[3],
             const uint8_t* payload, uint32_t payload_length);
int pmp_flush(pmp_link* link);
uint32_t pmp_receive(pmp_link* link, const uint8_t* bytes, uint32_t count);
// Lets the receiver take the next frame.
void pmp_release(pmp_link* link);

void pmp_endpoints_init(pmp_endpoint* endpoints);
// Installs a handler on a port in the first free slot; -1 when none is free.
int pmp_endpoint_add(pmp_endpoint* endpoints, uint8_t port, pmp_port_handler handler, void* user);
int pmp_kv_init(pmp_endpoint* endpoints, pmp_kv_handler* table);

int pmp_send_read_request(pmp_link* link, const pmp_address* destination, uint8_t key, uint8_t sequence,
                          uint32_t offset);
void pmp_route(pmp_link* link, pmp_frame_view* frame);
int pmp_route_lookup(const pmp_node* node, const uint8_t* destination, pmp_link** out);

void pmp_echo(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port);
void pmp_kv_dispatch(pmp_link* link, pmp_frame_view* frame, void* user, uint8_t port);
void pmp_kv_address(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user);
void pmp_kv_address_request(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user);
void pmp_kv_address_reply(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user);
void pmp_kv_port_list(pmp_link* link, pmp_frame_view* frame, uint8_t* message, void* user);

// The node's own address as a source: {1, 0} while it has none.
const pmp_address* pmp_source_address(const pmp_node* node);
// The key/value message of a frame, or null when its payload is shorter than the message header.
uint8_t* pmp_kv_message(const pmp_frame_view* frame);
