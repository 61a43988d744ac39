// Child lists: identification descriptions compared whole, scans, present and missing reports, and the
// relations a bus-relations request answers when it reaches the framework.
#include "framework.h"
#include "nrvplat/kernel.h"

namespace nrvkmdf::detail {
namespace {

// The bus-relations request being answered on this thread: its own scan must not ask for another one.
thread_local ChildList* t_answering = nullptr;

ChildList* list_of(WDFCHILDLIST h, const char* routine) { return as<ChildList>(h, Kind::childlist, routine); }

// Every description in a list has the one size fixed by its configuration. Checking it here lets
// find compare, and the add routine copy, that many bytes.
bool description_ok(ChildList* cl, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id, const char* routine) {
    if (!id || id->IdentificationDescriptionSize != cl->config.IdentificationDescriptionSize) {
        misuse(routine, "identification description of the wrong size");
        return false;
    }
    return true;
}

// The comparison covers the header and any padding too, so a caller has to fill padding
// consistently or the same child looks like a new one.
ChildList::Entry* find(ChildList* cl, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(id);
    for (auto& e : cl->entries)
        if (e.description.size() == id->IdentificationDescriptionSize &&
            std::memcmp(e.description.data(), bytes, e.description.size()) == 0)
            return &e;
    return nullptr;
}

// Called with the list's lock held; the request itself goes out on the PnP thread. A change while a
// bus-relations request is on its way is in that request's answer and asks for no other.
void changed_locked(ChildList* cl, bool* invalidate) {
    // Inside a scan a change is just noted; the outermost WdfChildListEndScan turns all of them
    // into at most one request.
    if (cl->scan_depth > 0) {
        cl->changed = true;
        return;
    }
    cl->changed = false;
    *invalidate = !cl->device->relations_open;
}

}  // namespace

void childlist_invalidate(ChildList* cl) {
    if (t_answering == cl) return;  // this answer is being computed now and will include the change
    Device* d = cl->device;
    // The device can go away or stop before the PnP thread gets to this, so both conditions are
    // tested there and not at the time of posting.
    pnp_post([d] {
        if (object_live(d) && d->started) pnp_query_bus_relations(d);
    });
}

// Runs the driver's scan first, then copies the present children into the device's relations and
// completes the request.
NTSTATUS relations_reached_framework(Device* d, IRP* irp) {
    ChildList* cl = d->child_list;
    if (cl) {
        // The previous value is put back afterwards, so a nested answer for another list does not
        // lose the outer one.
        ChildList* outer = t_answering;
        t_answering = cl;
        // Called without the list's lock, because the scan and report routines it is expected to
        // use take that lock themselves.
        if (cl->config.EvtChildListScanForChildren) cl->config.EvtChildListScanForChildren((WDFCHILDLIST)cl);
        t_answering = outer;
        std::lock_guard lk(cl->mu);
        // Cleared under the same lock as the copy below: a change before this point is in the
        // answer, and a later one asks for a new request.
        d->relations_open = false;
        d->relations.clear();
        for (auto& e : cl->entries)
            if (e.present) d->relations.push_back(e.description);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The children are handed over in the device's relations, so the request itself carries no
    // data.
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace nrvkmdf::detail

using namespace nrvkmdf::detail;

extern "C" {

void WdfChildListBeginScan(WDFCHILDLIST ChildList) {
    auto* cl = list_of(ChildList, "WdfChildListBeginScan");
    if (!cl) return;
    std::lock_guard lk(cl->mu);
    // Scans nest. Only the outermost one clears the marks; an inner one would otherwise wipe out
    // what the outer scan has reported so far.
    if (cl->scan_depth++ == 0)
        for (auto& e : cl->entries) e.reported = false;
}

void WdfChildListEndScan(WDFCHILDLIST ChildList) {
    auto* cl = list_of(ChildList, "WdfChildListEndScan");
    if (!cl) return;
    bool invalidate = false;
    {
        std::lock_guard lk(cl->mu);
        if (cl->scan_depth == 0) {
            misuse("WdfChildListEndScan", "no scan is open");
            return;
        }
        // An inner end proves nothing missing, since the outer scan may still report more
        // children.
        if (--cl->scan_depth > 0) return;
        // A scan reports every child that exists: those it did not report are gone.
        for (auto& e : cl->entries)
            if (e.present && !e.reported) {
                // The entry stays in the list, marked absent. If A and B were present and the scan
                // reported A alone, B turns absent here, and a later report of B revives the same
                // entry.
                e.present = false;
                cl->changed = true;
            }
        // Covers children added or removed during the scan as well as those just found missing.
        if (cl->changed) {
            cl->changed = false;
            invalidate = !cl->device->relations_open;
        }
    }
    if (invalidate) childlist_invalidate(cl);
}

NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription) {
    auto* cl = list_of(ChildList, "WdfChildListAddOrUpdateChildDescriptionAsPresent");
    if (!cl || !description_ok(cl, IdentificationDescription, "WdfChildListAddOrUpdateChildDescriptionAsPresent"))
        return STATUS_INVALID_PARAMETER;
    if (AddressDescription) {
        misuse("WdfChildListAddOrUpdateChildDescriptionAsPresent", "address descriptions are not offered");
        return STATUS_INVALID_PARAMETER;
    }
    bool invalidate = false;
    {
        std::lock_guard lk(cl->mu);
        ChildList::Entry* e = find(cl, IdentificationDescription);
        // Nothing changed, so no request goes out, but the mark is still needed: without it the
        // end of a scan would drop this child.
        if (e && e->present) {
            e->reported = true;
            return STATUS_OBJECT_NAME_EXISTS;
        }
        if (e) {
            e->present = true;
            e->reported = true;
        } else {
            ChildList::Entry n;
            const auto* b = reinterpret_cast<const uint8_t*>(IdentificationDescription);
            // The whole description is copied, so the caller's buffer is not needed after the
            // call.
            n.description.assign(b, b + IdentificationDescription->IdentificationDescriptionSize);
            n.reported = true;
            cl->entries.push_back(std::move(n));
        }
        changed_locked(cl, &invalidate);
    }
    // Sent after the lock is released, here and in the other report routines.
    if (invalidate) childlist_invalidate(cl);
    return STATUS_SUCCESS;
}

NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription) {
    auto* cl = list_of(ChildList, "WdfChildListUpdateChildDescriptionAsMissing");
    if (!cl || !description_ok(cl, IdentificationDescription, "WdfChildListUpdateChildDescriptionAsMissing"))
        return STATUS_INVALID_PARAMETER;
    bool invalidate = false;
    {
        std::lock_guard lk(cl->mu);
        ChildList::Entry* e = find(cl, IdentificationDescription);
        // A child that was never reported and one that is already absent give the same answer.
        if (!e || !e->present) return STATUS_NO_SUCH_DEVICE;
        e->present = false;
        e->reported = false;
        changed_locked(cl, &invalidate);
    }
    if (invalidate) childlist_invalidate(cl);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList) {
    auto* cl = list_of(ChildList, "WdfChildListGetDevice");
    return cl ? (WDFDEVICE)cl->device : nullptr;
}

}  // extern "C"
