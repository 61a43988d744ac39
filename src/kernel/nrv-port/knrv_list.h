// Doubly linked lists of LIST_ENTRY links around a head entry, and the record that holds a link.
#pragma once

#include <cstddef>

#include <nt/ntddk.h>

#define KNRV_CONTAINER(link, type, field) ((type*)((char*)(link) - offsetof(type, field)))

inline void knrv_list_init(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool knrv_list_empty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void knrv_list_insert_after(LIST_ENTRY* where, LIST_ENTRY* entry) {
    entry->Flink = where->Flink;
    entry->Blink = where;
    where->Flink->Blink = entry;
    where->Flink = entry;
}
inline void knrv_list_push_head(LIST_ENTRY* head, LIST_ENTRY* entry) { knrv_list_insert_after(head, entry); }
inline void knrv_list_push_tail(LIST_ENTRY* head, LIST_ENTRY* entry) { knrv_list_insert_after(head->Blink, entry); }

// Unlinks the entry and leaves it an empty list of its own.
inline void knrv_list_remove(LIST_ENTRY* entry) {
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    knrv_list_init(entry);
}

inline LIST_ENTRY* knrv_list_pop_head(LIST_ENTRY* head) {
    if (knrv_list_empty(head)) return nullptr;
    LIST_ENTRY* entry = head->Flink;
    knrv_list_remove(entry);
    return entry;
}

// Moves every entry of from, in order, to the tail of to; from is left empty.
inline void knrv_list_splice_tail(LIST_ENTRY* to, LIST_ENTRY* from) {
    if (knrv_list_empty(from)) return;
    from->Flink->Blink = to->Blink;
    to->Blink->Flink = from->Flink;
    from->Blink->Flink = to;
    to->Blink = from->Blink;
    knrv_list_init(from);
}
