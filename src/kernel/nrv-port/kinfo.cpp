// The tree of named values: node records, attach and detach, directories, subtree removal and the root.
#include "kinfo.h"

#include <cstring>

#include "knrv_errno.h"
#include "knrv_log.h"
#include "knrv_mem.h"

#define KINFO_MSG_ROOT_FAILED "failed to create kinfo root (%s).\n"

static FAST_MUTEX kinfo_mutex;
static kinfo_node* kinfo_tree_root;
kinfo_node* kinfo_boards_dir;
kinfo_node* kinfo_driver_dir;

static void kinfo_link_self(LIST_ENTRY* link) { link->Flink = link->Blink = link; }

static void kinfo_unlink(LIST_ENTRY* link) {
    link->Blink->Flink = link->Flink;
    link->Flink->Blink = link->Blink;
    kinfo_link_self(link);
}

static void kinfo_insert_before(LIST_ENTRY* where, LIST_ENTRY* link) {
    link->Flink = where;
    link->Blink = where->Blink;
    where->Blink->Flink = link;
    where->Blink = link;
}

static kinfo_node* kinfo_from_sibling(LIST_ENTRY* link) {
    return reinterpret_cast<kinfo_node*>(reinterpret_cast<char*>(link) - offsetof(kinfo_node, sibling));
}

void kinfo_lock(void) { ExAcquireFastMutex(&kinfo_mutex); }
void kinfo_unlock(void) { ExReleaseFastMutex(&kinfo_mutex); }

kinfo_node* kinfo_new_node(uint32_t type, const char* name) {
    const SIZE_T length = strlen(name);
    kinfo_node* node = static_cast<kinfo_node*>(knrv_malloc(sizeof(kinfo_node) + length, KNRV_TAG_SMALL));
    if (!node) return nullptr;
    memset(node, 0, sizeof(kinfo_node) + length);
    memcpy(node->name, name, length + 1);
    node->type = type;
    node->mode = KINFO_MODE_READ_ONLY;
    kinfo_link_self(&node->sibling);
    kinfo_link_self(&node->ring);
    if (type == KINFO_DIR) kinfo_link_self(&node->children);
    return node;
}

kinfo_node* kinfo_find_child(kinfo_node* dir, const char* name) {
    if (!dir || dir->type != KINFO_DIR) return nullptr;
    for (LIST_ENTRY* l = dir->children.Flink; l != &dir->children; l = l->Flink) {
        kinfo_node* child = kinfo_from_sibling(l);
        if (strcmp(child->name, name) == 0) return child;
    }
    return nullptr;
}

int kinfo_attach(kinfo_node* parent, kinfo_node* node) {
    if (!parent) return 0;
    if (kinfo_find_child(parent, node->name)) return -KNRV_EEXIST;
    node->parent = parent;
    kinfo_insert_before(&parent->children, &node->sibling);
    kinfo_insert_before(&parent->ring, &node->ring);
    return 0;
}

void kinfo_detach(kinfo_node* node) {
    if (!node->parent) return;
    kinfo_unlink(&node->sibling);
    kinfo_unlink(&node->ring);
    node->parent = nullptr;
}

int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out) {
    if (!parent) ExInitializeFastMutex(&kinfo_mutex);
    kinfo_node* dir = kinfo_new_node(KINFO_DIR, name);
    if (!dir) return -KNRV_ENOMEM;
    if (parent) {
        kinfo_lock();
        const int rc = kinfo_attach(parent, dir);
        kinfo_unlock();
        if (rc < 0) {
            knrv_free(dir);
            return rc;
        }
    }
    if (out) *out = dir;
    return 0;
}

// Children before their directory, so no freed node is ever reached through a live link.
static void kinfo_free_subtree(kinfo_node* node) {
    if (node->type == KINFO_DIR) {
        while (node->children.Flink != &node->children) {
            kinfo_free_subtree(kinfo_from_sibling(node->children.Flink));
        }
    }
    kinfo_detach(node);
    knrv_free(node);
}

void kinfo_remove_tree(kinfo_node** node) {
    if (!node || !*node) return;
    kinfo_lock();
    kinfo_free_subtree(*node);
    *node = nullptr;
    kinfo_unlock();
}

int kinfo_init(void) {
    if (kinfo_mkdir(nullptr, KINFO_ROOT_NAME, &kinfo_tree_root) < 0) {
        knrv_print(KINFO_MSG_ROOT_FAILED, KNRV_LEVEL_ERROR, KINFO_ROOT_NAME);
        return -KNRV_ENOMEM;
    }
    return 0;
}

void kinfo_exit(void) { kinfo_remove_tree(&kinfo_tree_root); }

kinfo_node* kinfo_root(void) { return kinfo_tree_root; }
