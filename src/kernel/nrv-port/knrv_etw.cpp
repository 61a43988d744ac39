// The event-tracing provider: one registration per loaded driver, and the enabled flags that the
// enable callback keeps per event so that knrv_print can test them at any level.
#include "nrv-port/knrv_etw.h"

#include "nrv-port/knrv_errno.h"

// Keeps one event-tracing registration and turns consumers' enable notifications into a flag per
// written event. The kernel calls the enable callback, which recomputes the flags; writers test a
// flag before sending a text. The handle is plain static state, so callers must keep registering
// and unregistering from overlapping.
#define KNRV_FIRST_WRITTEN_EVENT 4
#define KNRV_WRITTEN_EVENTS 3

static REGHANDLE knrv_etw_handle;
static LONG knrv_etw_enabled[KNRV_WRITTEN_EVENTS];

// Order must follow the ids 4, 5, 6: the callback fills flags by position here, while
// knrv_etw_event_enabled finds them by id.
static const EVENT_DESCRIPTOR* const knrv_etw_events[KNRV_WRITTEN_EVENTS] = {
    &NRV_EVENT_INFORMATION, &NRV_EVENT_WARNING, &NRV_EVENT_ERROR};

// With level 3 and no keywords, warning (3) and error (2) match but information (4) does not.
static bool knrv_etw_matches(const EVENT_DESCRIPTOR* event, UCHAR level, ULONGLONG any, ULONGLONG all) {
    // A consumer level of 0 takes every level, a match-any of 0 every keyword.
    const bool level_ok = level == 0 || event->Level <= level;
    const bool any_ok = any == 0 || (event->Keyword & any) != 0;
    const bool all_ok = (event->Keyword & all) == all;
    return level_ok && any_ok && all_ok;
}

static void knrv_etw_enable_callback(const GUID* source, ULONG control, UCHAR level, ULONGLONG any, ULONGLONG all,
                                     EVENT_FILTER_DESCRIPTOR* filter, PVOID context) {
    (void)source;
    (void)filter;
    (void)context;
    // Other control codes, such as a capture-state request, leave the flags as they are.
    if (control != EVENT_CONTROL_CODE_ENABLE_PROVIDER && control != EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        return;
    }
    for (int i = 0; i < KNRV_WRITTEN_EVENTS; i++) {
        const bool on = control == EVENT_CONTROL_CODE_ENABLE_PROVIDER &&
                        knrv_etw_matches(knrv_etw_events[i], level, any, all);
        InterlockedExchange(&knrv_etw_enabled[i], on ? 1 : 0);
    }
}

int knrv_etw_register(void) {
    if (knrv_etw_handle != 0) {
        return 0;
    }
    REGHANDLE handle = 0;
    const NTSTATUS status = EtwRegister(&knrv_provider_guid, knrv_etw_enable_callback, nullptr, &handle);
    if (!NT_SUCCESS(status)) {
        return knrv_ntstatus_to_errno(status);
    }
    // The callback can run before EtwRegister returns, so flags may be set while the handle is
    // still 0; knrv_etw_write_text therefore checks both.
    knrv_etw_handle = handle;
    return 0;
}

void knrv_etw_unregister(void) {
    if (knrv_etw_handle == 0) {
        return;
    }
    EtwUnregister(knrv_etw_handle);
    knrv_etw_handle = 0;
    // Flags left set would make knrv_print_trace, which tests only them, keep formatting texts.
    for (LONG& flag : knrv_etw_enabled) {
        InterlockedExchange(&flag, 0);
    }
}

bool knrv_etw_registered(void) { return knrv_etw_handle != 0; }

bool knrv_etw_event_enabled(const EVENT_DESCRIPTOR* event) {
    // Id 5 gives slot 1; id 7 gives 3, out of range, and counts as disabled.
    const int i = (int)event->Id - KNRV_FIRST_WRITTEN_EVENT;
    if (i < 0 || i >= KNRV_WRITTEN_EVENTS) {
        return false;
    }
    return __atomic_load_n(&knrv_etw_enabled[i], __ATOMIC_SEQ_CST) != 0;
}

void knrv_etw_write_text(const EVENT_DESCRIPTOR* event, const char* text) {
    if (knrv_etw_handle == 0 || !knrv_etw_event_enabled(event)) {
        return;
    }
    static const char missing[] = "NULL";
    if (text == nullptr) {
        text = missing;
    }
    // Counts the terminating zero too: "ab" gives 3.
    ULONG size = 1;
    while (text[size - 1] != '\0') {
        size++;
    }
    EVENT_DATA_DESCRIPTOR data = {};
    data.Ptr = (ULONGLONG)(ULONG_PTR)text;
    data.Size = size;
    EtwWrite(knrv_etw_handle, event, nullptr, 1, &data);
}
