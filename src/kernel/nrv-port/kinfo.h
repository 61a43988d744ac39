// The tree of named values: nodes, the driver-wide tree lock and the root "norvan". Directories only
// for now; value and text leaves, lookup and the INFO_PROC protocol hang on the same node record.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

#define KINFO_ROOT_NAME "norvan"

enum kinfo_type : uint32_t {
    KINFO_DIR = 1,
    KINFO_INT32 = 2,
    KINFO_UINT32 = 3,
    KINFO_UINT64 = 4,
    KINFO_STRING = 5,
    KINFO_TEXT = 6,
    KINFO_SEQFILE = 7,
};

#define KINFO_MODE_READ_ONLY 0444u
#define KINFO_MODE_READ_WRITE 0644u

struct kinfo_node {
    kinfo_node* parent;
    void* private_data;
    uint32_t type;
    uint64_t size;
    uint32_t mode;
    LIST_ENTRY sibling;   // in the parent's child list
    LIST_ENTRY ring;      // in the ring of all nodes
    union {
        LIST_ENTRY children;  // directory
        void* handler;        // leaf: show callback, seq ops or value accessor
    };
    char name[1];         // NUL-terminated, stored with the node
};

// Allocates a zeroed, unattached node (tag NRVK) with its name; null without memory.
kinfo_node* kinfo_new_node(uint32_t type, const char* name);
kinfo_node* kinfo_find_child(kinfo_node* dir, const char* name);
// -17 when the parent has a child of that name; a null parent is a no-op. Caller holds the tree lock.
int kinfo_attach(kinfo_node* parent, kinfo_node* node);
void kinfo_detach(kinfo_node* node);
// Creates a directory under parent (a null parent: a free-standing one, which re-initialises the tree
// lock; the root only). 0, -12, -17.
int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out);
// Removes *node and its subtree under the tree lock and clears *node. Null pointer or node: nothing.
void kinfo_remove_tree(kinfo_node** node);

// Creates the root; -12 (logged) when it cannot. kinfo_exit removes it with everything below.
int kinfo_init(void);
void kinfo_exit(void);
kinfo_node* kinfo_root(void);

// The tree lock (a fast mutex): held around every change and every walk.
void kinfo_lock(void);
void kinfo_unlock(void);

// The driver's two directories under the root, made at driver entry: "tessela" holds every board's
// directory, "nrv" the driver's own values.
#define KINFO_BOARDS_NAME "tessela"
#define KINFO_DRIVER_NAME "nrv"
extern kinfo_node* kinfo_boards_dir;
extern kinfo_node* kinfo_driver_dir;
