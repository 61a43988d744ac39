// The tree of named values: the node record, the tree operations and its lock, the root "norvan" with its
// version leaf, the two-pass text read and the INFO_PROC protocol that programs read and write it by.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nt/ntddk.h>

#include "nrv/info_proc.h"  // node types and modes: accessors and show callbacks get the same operations

#define KINFO_ROOT_NAME "norvan"
#define KINFO_VERSION_NAME "version"

struct kinfo_node;

// The print buffer of a TEXT or SEQFILE read; no buffer while measuring.
struct kinfo_buf {
    kinfo_node* node;
    char* buffer;
    uint64_t buffer_size;
    uint64_t used;
    uint64_t total;
    uint32_t flag;
};
#define KINFO_BUF_FLAG 1u

// The value a request reads or writes, as an accessor sees it.
struct kinfo_access {
    uint32_t type;
    uint64_t length;
    void* data;
};

// A TEXT leaf's printer: (private, KINFO_OP_READ, buf) -> 0 or a negative error number.
typedef int (*kinfo_show_fn)(void* private_data, uint32_t op, kinfo_buf* buf);
// A value leaf's accessor: (private, KINFO_OP_WRITE or KINFO_OP_READ, read record, write record).
typedef int (*kinfo_accessor_fn)(void* private_data, uint32_t op, kinfo_access* read, kinfo_access* write);

// A SEQFILE leaf's iterator. Tokens are opaque and non-zero; 0 ends the walk.
struct kinfo_seq_ops {
    void* (*start)(void* private_data, int64_t* position, kinfo_buf* buf);
    void* (*next)(void* private_data, void* token, int64_t* position);
    void (*stop)(void* private_data, void* token);
    int (*show)(void* private_data, void* token, kinfo_buf* buf);
};

struct kinfo_node {
    kinfo_node* parent;   // null for the root and for a node not attached
    void* private_data;   // handed to the callbacks; a value leaf without accessor: the variable
    uint32_t type;        // kinfo_type
    uint64_t size;        // value bytes of INT32 (4), UINT32 (4), UINT64 (8), STRING (buffer length)
    uint32_t mode;        // KINFO_PERM_* bits
    LIST_ENTRY sibling;   // in the parent's child list
    LIST_ENTRY ring;      // in the ring of all nodes, just before its parent
    union {
        LIST_ENTRY children;           // directory
        kinfo_show_fn show;            // TEXT
        const kinfo_seq_ops* seq;      // SEQFILE
        kinfo_accessor_fn accessor;    // INT32 to STRING, optional
    };
    char name[1];         // NUL-terminated, stored with the node
};

// A zeroed, unattached node (tag NRVK) of mode 0444 with its name; null without memory.
kinfo_node* kinfo_new_node(uint32_t type, const char* name);
// The first child of that exact name; null when there is none or dir is no directory.
kinfo_node* kinfo_find_child(kinfo_node* dir, const char* name);
// -17 when the parent has a child of that name; a null parent is a no-op. Caller holds the tree lock.
int kinfo_attach(kinfo_node* parent, kinfo_node* node);
// Unlinks a node from its parent and the ring; nothing for a node without parent. Caller holds the lock.
void kinfo_detach(kinfo_node* node);
// Creates a directory under parent (a null parent: a free-standing one, which re-initialises the tree
// lock; the root only). 0, -12, -17.
int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out);
// Removes *node and its subtree, children first, under the tree lock and clears *node. Null: nothing.
void kinfo_remove_tree(kinfo_node** node);

// A TEXT leaf of mode 0444: 0, -22 (no parent), -12, -17 (the node is freed on failure).
int kinfo_add_callback_leaf(kinfo_node* parent, const char* name, kinfo_show_fn show, void* private_data);
// A SEQFILE leaf of mode 0444 over ops; same results.
int kinfo_add_seq_leaf(kinfo_node* parent, const char* name, const kinfo_seq_ops* ops, void* private_data);
// A read-only UINT32 or UINT64 leaf on a variable that outlives it; same results.
int kinfo_add_u32_leaf(kinfo_node* parent, const char* name, uint32_t* variable);
int kinfo_add_u64_leaf(kinfo_node* parent, const char* name, uint64_t* variable);

// Formats into the free part of a read's buffer, or only measures without one (at most
// KNRV_FORMAT_DEFAULT_SIZE - 1 characters a print). The characters accounted, or a negative error.
int kinfo_printf(kinfo_buf* buf, const char* format, ...);
// The stop of a SEQFILE iterator whose start allocated its token from the pool.
void kinfo_iter_stop_free(void* private_data, void* token);
// Show callback of a "bus_id" leaf: private data is the board's pci_dev; prints its location text.
int kinfo_show_bus_id(void* private_data, uint32_t op, kinfo_buf* buf);

// The node of a dotted name ("norvan.vrc0.bus_id"; empty components skipped); null when there is none.
// Caller holds the tree lock.
kinfo_node* kinfo_lookup(const char* dotted_name);
// Every leaf's full name (".norvan.version"), each with its NUL, children before their directory. Writes
// what fits into area (a name cut short keeps its last characters and no NUL); the total needed. Caller
// holds the tree lock.
int kinfo_list_names(char* area, uint64_t area_size);

// Largest STRING copy or name list a request may ask for; above it the request answers -12. The tree's
// texts and lists are far smaller; a caller's size is not trusted to size a kernel allocation.
#define KINFO_MAX_DATA_BYTES (1u << 20)

#define KINFO_MSG_ROOT_FAILED "failed to create kinfo root (%s).\n"
#define KINFO_MSG_NOT_FOUND "Cannot find node %s.\n"
#define KINFO_MSG_IOCTL_ERROR "error from info_ioctl_proc %d\n"

// One INFO_PROC request on a kernel copy of its header; data is the caller's area right after it, read
// and written outside the tree lock. 0 or a negative error number.
int info_ioctl_proc(proc_key_header* header, void* data);

// Creates the root and its version leaf; -12 (logged) when the root cannot be made. kinfo_exit removes
// the root with everything below.
int kinfo_init(void);
void kinfo_exit(void);
kinfo_node* kinfo_root(void);

// The tree lock (a fast mutex): held around every change and every walk, and over each INFO_PROC request
// but for its copies of the program's area (made before and after, so a program that never answers one
// holds no other request); show callbacks and accessors run with it held and must not create or remove
// nodes.
void kinfo_lock(void);
void kinfo_unlock(void);

// The driver's two directories under the root, made at driver entry: "tessela" holds every board's
// directory, "nrv" the driver's own values.
#define KINFO_BOARDS_NAME "tessela"
#define KINFO_DRIVER_NAME "nrv"
extern kinfo_node* kinfo_boards_dir;
extern kinfo_node* kinfo_driver_dir;
