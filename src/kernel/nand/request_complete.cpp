// Completion of retired requests. Until the issue path brings chains, resources and read retries, a
// request completes on its own: marked done, its callback run, its waiter signalled, then freed
// unless its owner keeps it.
#include <cstddef>

#include "nand/request.h"
#include "nand/request_sync.h"

static tessela_request* request_of(LIST_ENTRY* link) {
    return (tessela_request*)((char*)link - offsetof(tessela_request, queue_link));
}

bool tessela_complete_request_list(tessela_channel* channel, LIST_ENTRY* list) {
    (void)channel;
    bool freed = false;
    LIST_ENTRY finished;
    finished.Flink = finished.Blink = &finished;
    while (list->Flink != list) {
        LIST_ENTRY* link = list->Flink;
        link->Blink->Flink = link->Flink;
        link->Flink->Blink = link->Blink;
        tessela_request* request = request_of(link);
        request->flags |= TESSELA_REQ_DONE;
        if (request->callback) request->callback(request, &finished);
        if ((request->flags & TESSELA_REQ_SIGNAL) && request->ioctx) tessela_request_signal(request->ioctx);
        if (!(request->flags & TESSELA_REQ_KEEP)) {
            tessela_request_free(request);
            freed = true;
        }
    }
    return freed;
}
