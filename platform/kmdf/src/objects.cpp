// Framework objects: the handle table, typed contexts, parent/child deletion, and the checks that refuse
// a handle that is not live.
#include <algorithm>
#include <cstdlib>
#include "framework.h"
#include "nrvplat/kernel.h"
#include "pointer_set.h"

namespace nrvkmdf::detail {
namespace {

// Records which framework objects are live and ties their contexts and deletion to that record.
// object_init attaches a context, links the object under a parent and enters its address;
// object_of checks a handle against those addresses before anything reads the object.
// object_delete takes a whole subtree out under the tree lock, then runs callbacks and frees
// memory with the lock released. The same lock guards the address set and the parent and child
// links. The string helpers convert between UTF-8, UTF-16 and counted strings.
PointerSet& live() {
    static PointerSet set;
    return set;
}

void* context_alloc(size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes become 32 while
    // 16 stay 16.
    void* p = std::aligned_alloc(16, (size + 15) & ~size_t(15));
    if (p) std::memset(p, 0, (size + 15) & ~size_t(15));
    return p;
}

bool add_context(Object* o, const WDF_OBJECT_ATTRIBUTES* a, void** out) {
    if (!a || !a->ContextTypeInfo) return true;
    // Contexts are matched by descriptor address, so the shared UniqueType is stored where there
    // is one.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = a->ContextTypeInfo->UniqueType ? a->ContextTypeInfo->UniqueType
                                                                        : a->ContextTypeInfo;
    // The override can enlarge a context but not shrink it below its type's size.
    size_t size = std::max(type->ContextSize, a->ContextSizeOverride);
    // A zero-size allocation may return null, which would look like lack of memory, so at least
    // one byte is asked for.
    void* mem = context_alloc(size ? size : 1);
    if (!mem) return false;
    o->contexts.push_back({type, mem});
    if (out) *out = mem;
    return true;
}

}  // namespace

// Not recursive: code holding it must not call object_live, object_of or object_delete.
std::mutex& tree_lock() {
    static std::mutex mu;
    return mu;
}

Object::~Object() {
    for (auto& c : contexts) std::free(c.memory);
    magic = 0;
}

void misuse(const char* routine, const char* detail) {
    nrvplat::report_fault("framework misuse", 0, nrvplat::FaultClass::checked, routine, 0, 0, 0, 0, "%s", detail);
}

// Fails only when the context cannot be allocated, and then the object is neither linked nor live.
bool object_init(Object* o, const WDF_OBJECT_ATTRIBUTES* a, Object* default_parent) {
    if (a) {
        o->cleanup = a->EvtCleanupCallback;
        o->destroy = a->EvtDestroyCallback;
    }
    if (!add_context(o, a, nullptr)) return false;
    Object* parent = a && a->ParentObject ? static_cast<Object*>(a->ParentObject) : default_parent;
    std::lock_guard lk(tree_lock());
    // A requested parent that is no longer live is replaced by the default one.
    if (parent && !live().contains(parent)) parent = default_parent;
    o->parent = parent;
    if (parent) parent->children.push_back(o);
    live().insert(o);
    return true;
}

// Looks up the address without reading through it, so a pointer to freed memory can be asked
// about. An address since reused by a newer object counts as live.
bool object_live(const Object* o) {
    std::lock_guard lk(tree_lock());
    return live().contains(o);
}

Object* object_of(WDFOBJECT handle, const char* routine) {
    Object* o = static_cast<Object*>(handle);
    if (!o || !object_live(o)) {
        misuse(routine, "not a live framework handle");
        return nullptr;
    }
    return o;
}

void object_delete(Object* o) {
    std::vector<Object*> order;  // children before their parents
    {
        std::lock_guard lk(tree_lock());
        // Makes a second delete do nothing, including one made by a callback below, because the
        // whole subtree has left the set by then.
        if (!live().contains(o)) return;
        // Children are added before their parent: for P with children A and C, where A has child
        // B, the order is B, A, C, P.
        std::function<void(Object*)> walk = [&](Object* x) {
            for (Object* c : x->children) walk(c);
            order.push_back(x);
        };
        walk(o);
        if (o->parent) {
            auto& sib = o->parent->children;
            sib.erase(std::remove(sib.begin(), sib.end(), o), sib.end());
        }
        for (Object* x : order) live().erase(x);
    }
    for (Object* x : order)
        if (x->kind == Kind::workitem) workitem_detach(static_cast<WorkItem*>(x));
    // Separate passes run every cleanup before the first destroy, and free memory only after both,
    // so a callback never runs after a relative in the subtree has been freed.
    for (Object* x : order)
        if (x->cleanup) x->cleanup(x);
    for (Object* x : order)
        if (x->destroy) x->destroy(x);
    for (Object* x : order) delete x;
}

// Ends one object's life without freeing the object itself, and without visiting its children.
void object_retire(Object* o) {
    if (!object_live(o)) return;
    if (o->cleanup) o->cleanup(o);
    if (o->destroy) o->destroy(o);
    {
        std::lock_guard lk(tree_lock());
        live().erase(o);
        if (o->parent) {
            auto& sib = o->parent->children;
            sib.erase(std::remove(sib.begin(), sib.end(), o), sib.end());
            o->parent = nullptr;
        }
    }
    for (auto& c : o->contexts) std::free(c.memory);
    // Emptied so the destructor does not free the same memory again.
    o->contexts.clear();
}

std::u16string to_u16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The mask keeps the lead byte's payload bits: five, four or three for sequences of two,
        // three or four bytes. For example, C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        if (extra) cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3F);
        i += 1 + extra;
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which splits
        // into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string to_utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Joins a surrogate pair, so D83D DE00 becomes 0x1F600. A high surrogate at the very end
        // has no partner and is encoded alone in three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string from_unicode(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes, not characters, and the buffer need not end in a null.
    return std::u16string(s->Buffer, s->Length / 2);
}

// Points into the caller's string without copying, so that string must outlive the result and stay
// unchanged. For u"abc", Length is 6 and MaximumLength 8, which includes the terminator.
UNICODE_STRING counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR*>(s.c_str());
    u.Length = (USHORT)(s.size() * 2);
    u.MaximumLength = (USHORT)(s.size() * 2 + 2);
    return u;
}

}  // namespace nrvkmdf::detail

using namespace nrvkmdf::detail;

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    Object* o = object_of(Handle, "WdfObjectGetTypedContextWorker");
    if (!o || !TypeInfo) return nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = TypeInfo->UniqueType ? TypeInfo->UniqueType : TypeInfo;
    for (auto& c : o->contexts)
        if (c.type == type) return c.memory;
    return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context) {
    Object* o = object_of(Handle, "WdfObjectAllocateContext");
    if (!o || !ContextAttributes || !ContextAttributes->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = ContextAttributes->ContextTypeInfo->UniqueType;
    // Asking twice for one type returns the existing memory. The status is informational, so it
    // still passes NT_SUCCESS.
    for (auto& c : o->contexts)
        if (c.type == type) {
            if (Context) *Context = c.memory;
            return STATUS_OBJECT_NAME_EXISTS;
        }
    return add_context(o, ContextAttributes, Context) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void WdfObjectDelete(WDFOBJECT Object) {
    nrvkmdf::detail::Object* o = object_of(Object, "WdfObjectDelete");
    if (!o) return;
    switch (o->kind) {
    case Kind::device:
    case Kind::driver:
    case Kind::file:
    case Kind::childlist:
    case Kind::request:
        misuse("WdfObjectDelete", "the framework owns this object");
        return;
    case Kind::workitem: {
        auto* w = static_cast<WorkItem*>(o);
        // Leaving this block releases the lock before object_delete destroys the item that
        // contains it.
        std::unique_lock lk(w->mu);
        // Deleting an item from its own callback (or while it is queued) is done once it has run.
        if (w->running || w->queued) {
            w->delete_pending = true;
            return;
        }
        break;
    }
    default:
        break;
    }
    object_delete(o);
}

}  // extern "C"
