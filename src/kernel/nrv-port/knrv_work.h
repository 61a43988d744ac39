// One-shot deferred work run at PASSIVE in a framework work item.
#pragma once

struct knrv_work {
    void (*func)(knrv_work* work);
    void* device;   // the framework device, filled in when scheduled
};

// Runs work->func(work) once in a framework work item parented to the driver's first device. The work
// record belongs to its owner and must stay valid until the function has run. Failures are logged.
void norvan_schedule_work(knrv_work* work);
