// The driver's event-tracing provider: its GUID, the event descriptors of the manifest, the
// registration made once at driver entry and the per-event enabled flags the enable callback keeps.
#pragma once

#include <nt/ntddk.h>

// Provider NorvanEventDriver. The manifest in the driver file carries the same GUID.
#define KNRV_PROVIDER_NAME "NorvanEventDriver"
inline constexpr GUID knrv_provider_guid = {0x6E1F3A52, 0x9C4B, 0x4D7E, {0xA2, 0xB8, 0x5F, 0x0C, 0x13, 0xD7, 0xE9, 0x41}};

// Channels, levels, tasks, opcodes and keywords of the manifest.
#define KNRV_CHANNEL_SYSTEM 8
#define KNRV_CHANNEL_DEBUG 16
#define KNRV_TRACE_LEVEL_ERROR 2
#define KNRV_TRACE_LEVEL_WARNING 3
#define KNRV_TRACE_LEVEL_INFORMATIONAL 4
#define KNRV_TASK_FUNCTION_CALL 1
#define KNRV_TASK_WRITE_TO_LOG 2
#define KNRV_OPCODE_WRITE_TO_SYSTEM_LOG 11
#define KNRV_OPCODE_WRITE_TO_KTR_DEBUG_LOG 12
#define KNRV_OPCODE_FUNCTION_BEGIN 13
#define KNRV_OPCODE_FUNCTION_EXIT 14
#define KNRV_OPCODE_SCSI_RW 15
#define KNRV_KEYWORD_SYSTEM 0x8000000000000000ull
#define KNRV_KEYWORD_DEBUG 0x4000000000000000ull

// Message ids of the manifest's names (the message table holds their texts).
#define KNRV_MSG_LEVEL_ERROR 0x50000002u
#define KNRV_MSG_LEVEL_WARNING 0x50000003u
#define KNRV_MSG_LEVEL_INFORMATIONAL 0x50000004u
#define KNRV_MSG_CHANNEL_SYSTEM 0x90000001u
#define KNRV_MSG_CHANNEL_DEBUG 0x90000002u
#define KNRV_MSG_DEBUG_TRACE 0xB0000007u

// The events. The driver writes only 4, 5 and 6; 7 exists in the manifest for debug-trace consumers.
inline constexpr EVENT_DESCRIPTOR NRV_EVENT_INFORMATION = {
    4, 0, KNRV_CHANNEL_SYSTEM, KNRV_TRACE_LEVEL_INFORMATIONAL, KNRV_OPCODE_WRITE_TO_SYSTEM_LOG,
    KNRV_TASK_WRITE_TO_LOG, KNRV_KEYWORD_SYSTEM};
inline constexpr EVENT_DESCRIPTOR NRV_EVENT_WARNING = {
    5, 0, KNRV_CHANNEL_SYSTEM, KNRV_TRACE_LEVEL_WARNING, KNRV_OPCODE_WRITE_TO_SYSTEM_LOG,
    KNRV_TASK_WRITE_TO_LOG, KNRV_KEYWORD_SYSTEM};
inline constexpr EVENT_DESCRIPTOR NRV_EVENT_ERROR = {
    6, 0, KNRV_CHANNEL_SYSTEM, KNRV_TRACE_LEVEL_ERROR, KNRV_OPCODE_WRITE_TO_SYSTEM_LOG,
    KNRV_TASK_WRITE_TO_LOG, KNRV_KEYWORD_SYSTEM};
inline constexpr EVENT_DESCRIPTOR NRV_EVENT_DEBUG_TRACE = {
    7, 0, KNRV_CHANNEL_DEBUG, KNRV_TRACE_LEVEL_INFORMATIONAL, KNRV_OPCODE_WRITE_TO_KTR_DEBUG_LOG,
    KNRV_TASK_FUNCTION_CALL, KNRV_KEYWORD_DEBUG};

// Registers the provider unless a registration exists already. 0 or a negative error number.
int knrv_etw_register(void);
// Removes the registration (nothing when there is none) and clears every enabled flag.
void knrv_etw_unregister(void);
bool knrv_etw_registered(void);

// True when a consumer enabled the provider for this event (4, 5 or 6).
bool knrv_etw_event_enabled(const EVENT_DESCRIPTOR* event);
// Writes one of the driver's events with the text as its one data item (narrow, with its zero);
// a null text goes out as "NULL". Nothing happens unless the event is enabled.
void knrv_etw_write_text(const EVENT_DESCRIPTOR* event, const char* text);
