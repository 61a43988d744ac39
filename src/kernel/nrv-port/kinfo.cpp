// The tree of named values: node records, attach and detach, leaves, lookup and listing, the two-pass
// text read, the INFO_PROC protocol and the root with its version leaf.
#include "nrv-port/kinfo.h"

#include <cstdarg>
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv/version.h"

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

static kinfo_node* kinfo_from_ring(LIST_ENTRY* link) {
    return reinterpret_cast<kinfo_node*>(reinterpret_cast<char*>(link) - offsetof(kinfo_node, ring));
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

// A child named by the first length characters of name.
static kinfo_node* kinfo_find_child_n(kinfo_node* dir, const char* name, SIZE_T length) {
    if (!dir || dir->type != KINFO_DIR) return nullptr;
    for (LIST_ENTRY* l = dir->children.Flink; l != &dir->children; l = l->Flink) {
        kinfo_node* child = kinfo_from_sibling(l);
        if (strncmp(child->name, name, length) == 0 && child->name[length] == '\0') return child;
    }
    return nullptr;
}

kinfo_node* kinfo_find_child(kinfo_node* dir, const char* name) { return kinfo_find_child_n(dir, name, strlen(name)); }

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

// Attaches a new node under the tree lock; a node that cannot be attached is freed.
static int kinfo_attach_locked(kinfo_node* parent, kinfo_node* node) {
    kinfo_lock();
    const int rc = kinfo_attach(parent, node);
    kinfo_unlock();
    if (rc < 0) knrv_free(node);
    return rc;
}

int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out) {
    if (!parent) ExInitializeFastMutex(&kinfo_mutex);
    kinfo_node* dir = kinfo_new_node(KINFO_DIR, name);
    if (!dir) return -KNRV_ENOMEM;
    if (parent) {
        const int rc = kinfo_attach_locked(parent, dir);
        if (rc < 0) return rc;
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

// ---- Leaves ----

static int kinfo_add_leaf(kinfo_node* parent, const char* name, uint32_t type, uint64_t size, void* private_data,
                          kinfo_node** out) {
    if (!parent) return -KNRV_EINVAL;
    kinfo_node* node = kinfo_new_node(type, name);
    if (!node) return -KNRV_ENOMEM;
    node->size = size;
    node->private_data = private_data;
    *out = node;
    return 0;
}

int kinfo_add_callback_leaf(kinfo_node* parent, const char* name, kinfo_show_fn show, void* private_data) {
    kinfo_node* node = nullptr;
    const int rc = kinfo_add_leaf(parent, name, KINFO_TEXT, 0, private_data, &node);
    if (rc < 0) return rc;
    node->show = show;
    return kinfo_attach_locked(parent, node);
}

int kinfo_add_seq_leaf(kinfo_node* parent, const char* name, const kinfo_seq_ops* ops, void* private_data) {
    kinfo_node* node = nullptr;
    const int rc = kinfo_add_leaf(parent, name, KINFO_SEQFILE, 0, private_data, &node);
    if (rc < 0) return rc;
    node->seq = ops;
    return kinfo_attach_locked(parent, node);
}

int kinfo_add_u32_leaf(kinfo_node* parent, const char* name, uint32_t* variable) {
    kinfo_node* node = nullptr;
    const int rc = kinfo_add_leaf(parent, name, KINFO_UINT32, sizeof(*variable), variable, &node);
    return rc < 0 ? rc : kinfo_attach_locked(parent, node);
}

int kinfo_add_u64_leaf(kinfo_node* parent, const char* name, uint64_t* variable) {
    kinfo_node* node = nullptr;
    const int rc = kinfo_add_leaf(parent, name, KINFO_UINT64, sizeof(*variable), variable, &node);
    return rc < 0 ? rc : kinfo_attach_locked(parent, node);
}

int kinfo_printf(kinfo_buf* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    if (!buf->buffer) {
        n = knrv_vsnprintf(nullptr, 0, format, args);
        if (n > 0) buf->total += (uint64_t)n;
    } else if (buf->buffer_size - buf->used <= 1) {
        // Only the terminator's room is left (and a size of 0 would mean the formatter's default).
        n = 0;
    } else {
        n = knrv_vsnprintf(buf->buffer + buf->used, buf->buffer_size - buf->used, format, args);
        if (n > 0) {
            buf->used += (uint64_t)n;
            buf->total += (uint64_t)n;
        }
    }
    va_end(args);
    return n;
}

void kinfo_iter_stop_free(void* private_data, void* token) {
    (void)private_data;
    knrv_free(token);
}

int kinfo_show_bus_id(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)op;
    const pci_dev* pci = static_cast<const pci_dev*>(private_data);
    kinfo_printf(buf, "%s\n", pci ? pci->location : "");
    return 0;
}

// ---- Lookup and listing ----

kinfo_node* kinfo_lookup(const char* dotted_name) {
    kinfo_node* root = kinfo_tree_root;
    if (!root || !dotted_name) return nullptr;
    kinfo_node* node = nullptr;
    const char* p = dotted_name;
    for (;;) {
        while (*p == '.') p++;
        if (*p == '\0') break;
        const char* component = p;
        while (*p != '\0' && *p != '.') p++;
        const SIZE_T length = (SIZE_T)(p - component);
        if (!node) {
            if (strncmp(root->name, component, length) != 0 || root->name[length] != '\0') return nullptr;
            node = root;
        } else {
            node = kinfo_find_child_n(node, component, length);
            if (!node) return nullptr;
        }
    }
    return node;
}

static uint64_t kinfo_full_name_length(const kinfo_node* node) {
    uint64_t length = 0;
    for (; node; node = node->parent) length += 1 + strlen(node->name);
    return length;
}

// The last `count` characters of a full name of `length` characters into out, built from the leaf up.
static void kinfo_full_name_tail(const kinfo_node* node, uint64_t length, char* out, uint64_t count) {
    const uint64_t first = length - count;  // index in the full name of out[0]
    uint64_t end = length;
    for (; node && end > first; node = node->parent) {
        const uint64_t name_length = strlen(node->name);
        const uint64_t start = end - name_length - 1;  // the dot before the name
        for (uint64_t i = start; i < end; i++) {
            if (i < first) continue;
            out[i - first] = i == start ? '.' : node->name[i - start - 1];
        }
        end = start;
    }
}

int kinfo_list_names(char* area, uint64_t area_size) {
    kinfo_node* root = kinfo_tree_root;
    if (!root) return 0;
    uint64_t total = 0;
    uint64_t at = 0;
    for (LIST_ENTRY* l = root->ring.Flink; l != &root->ring; l = l->Flink) {
        const kinfo_node* node = kinfo_from_ring(l);
        if (node->type == KINFO_DIR) continue;
        const uint64_t length = kinfo_full_name_length(node);
        total += length + 1;
        if (!area || at >= area_size) continue;
        const uint64_t room = area_size - at;
        if (length + 1 <= room) {
            kinfo_full_name_tail(node, length, area + at, length);
            area[at + length] = '\0';
            at += length + 1;
        } else {
            kinfo_full_name_tail(node, length, area + at, room);
            at = area_size;
        }
    }
    return (int)total;
}

// ---- The text read ----

static int kinfo_text_pass(kinfo_node* node, kinfo_buf* buf) {
    if (node->type == KINFO_TEXT) {
        if (!node->show) return -KNRV_EIO;
        const int rc = node->show(node->private_data, KINFO_OP_READ, buf);
        return rc < 0 ? rc : 0;
    }
    const kinfo_seq_ops* ops = node->seq;
    if (!ops || !ops->start || !ops->show) return -KNRV_EIO;
    int64_t position = 0;
    int rc = 0;
    void* token = ops->start(node->private_data, &position, buf);
    while (token) {
        rc = ops->show(node->private_data, token, buf);
        if (rc < 0) break;
        rc = 0;
        token = ops->next ? ops->next(node->private_data, token, &position) : nullptr;
    }
    if (ops->stop) ops->stop(node->private_data, token);
    return rc;
}

// What a request carries between its program and the tree. The program's area is read before the tree
// lock is taken and written after it is released, so a program that never answers a copy holds only
// its own request, never the tree.
struct kinfo_transfer {
    char* in;            // kernel copy of a STRING request's area (read from the program when it writes)
    uint64_t in_size;
    bool in_fault;       // the program's area could not be read
    const char* out;     // what goes back to the program's area once the lock is released
    uint64_t out_length;
    char* text;          // a text read's buffer, freed with the transfer
};

// Measures, then prints into a buffer of the measured size; size 0 in the header asks for the length.
// The text is left in the transfer for the caller to copy out.
static int kinfo_read_text(kinfo_node* node, proc_key_header* header, kinfo_transfer* xfer) {
    kinfo_buf* buf = static_cast<kinfo_buf*>(knrv_malloc(sizeof(kinfo_buf), KNRV_TAG_SMALL));
    if (!buf) return -KNRV_ENOMEM;
    memset(buf, 0, sizeof(*buf));
    buf->node = node;
    buf->flag = KINFO_BUF_FLAG;
    int rc = kinfo_text_pass(node, buf);
    if (rc < 0) goto out_free_buf;
    if (buf->total > UINT32_MAX - 1u) {
        rc = -KNRV_ENOMEM;
        goto out_free_buf;
    }
    if (header->size == 0) {
        header->size = (uint32_t)buf->total;
        header->type = node->type;
        header->mode = node->mode;
        goto out_free_buf;
    }
    buf->buffer_size = buf->total + 1;
    buf->buffer = static_cast<char*>(knrv_malloc(buf->buffer_size, KNRV_TAG_LARGE));
    if (!buf->buffer) {
        rc = -KNRV_ENOMEM;
        goto out_free_buf;
    }
    buf->buffer[0] = '\0';
    buf->used = 0;
    buf->total = 0;
    rc = kinfo_text_pass(node, buf);
    if (rc < 0) {
        knrv_free(buf->buffer);
        goto out_free_buf;
    }
    xfer->text = buf->buffer;
    xfer->out = buf->buffer;
    xfer->out_length = buf->used < header->size ? buf->used : header->size;
    header->size = (uint32_t)xfer->out_length;
out_free_buf:
    knrv_free(buf);
    return rc;
}

// ---- INFO_PROC ----

static int kinfo_ioctl_list(proc_key_header* header, void* data) {
    header->type = KINFO_STRING;
    header->mode = KINFO_OP_READ;
    char* area = nullptr;
    if (header->size != 0) {
        if (header->size > KINFO_MAX_DATA_BYTES) return -KNRV_ENOMEM;
        area = static_cast<char*>(knrv_malloc(header->size, KNRV_TAG_SMALL));
        if (!area) return -KNRV_ENOMEM;
    }
    kinfo_lock();
    const int total = kinfo_list_names(area, header->size);
    kinfo_unlock();
    int rc = 0;
    if (total < 0) {
        rc = -KNRV_ENOMEM;
    } else {
        const uint32_t n = (uint32_t)total < header->size ? (uint32_t)total : header->size;
        // A fault here answers ENOMEM, as the programs expect of the listing.
        if (area && knrv_copy_to_user(data, area, n) != 0) rc = -KNRV_ENOMEM;
        if (rc == 0) header->size = (uint32_t)total;
    }
    knrv_free(area);
    return rc;
}

static bool kinfo_has_value(uint32_t type) { return type >= KINFO_INT32 && type <= KINFO_STRING; }

static int kinfo_value_write(kinfo_node* node, const proc_key_header* header, void* value, uint64_t length) {
    if (header->size > node->size) return -KNRV_ENOMEM;
    if (!kinfo_has_value(node->type)) return -KNRV_EIO;
    if (node->accessor) {
        kinfo_access write = {node->type, length, value};
        return node->accessor(node->private_data, KINFO_OP_WRITE, nullptr, &write);
    }
    if (!node->private_data) return -KNRV_EIO;
    memcpy(node->private_data, value, header->size);
    return 0;
}

static int kinfo_value_read(kinfo_node* node, const proc_key_header* header, void* value, uint64_t length,
                            kinfo_transfer* xfer) {
    if (header->size < node->size) return -KNRV_ENOMEM;
    if (!kinfo_has_value(node->type)) return -KNRV_EIO;
    kinfo_access read = {node->type, length, value};
    if (node->accessor) {
        const int rc = node->accessor(node->private_data, KINFO_OP_READ, &read, nullptr);
        if (rc < 0) return rc;
    } else {
        if (!node->private_data) return -KNRV_EIO;
        memcpy(value, node->private_data, node->size);
        read.length = node->size;  // the bytes beyond the string are not the node's
    }
    if (node->type == KINFO_STRING) {
        xfer->out = static_cast<const char*>(value);
        xfer->out_length = read.length < header->size ? read.length : header->size;
    }
    return 0;
}

// A named node's request; the caller holds the tree lock.
static int kinfo_ioctl_node(proc_key_header* header, kinfo_transfer* xfer) {
    kinfo_node* node = kinfo_lookup(header->name);
    if (!node) {
        knrv_print_limited(KINFO_MSG_NOT_FOUND, KNRV_LEVEL_VERBOSE, header->name);
        return -KNRV_ENOENT;
    }
    if (node->type == KINFO_TEXT || node->type == KINFO_SEQFILE) return kinfo_read_text(node, header, xfer);
    if (header->size == 0) {
        header->size = (uint32_t)node->size;
        header->type = node->type;
        header->mode = node->mode;
        return 0;
    }
    if (header->type == 0 || header->type != node->type || header->mode == 0) return -KNRV_EINVAL;
    if ((header->mode & node->mode) == 0) return -KNRV_EACCES;
    // Each operation asked must be allowed on its own: sharing the read bit must not admit a write.
    const bool writes = (header->mode & KINFO_OP_WRITE) != 0;
    const bool reads = (header->mode & KINFO_OP_READ) != 0;
    if ((writes && !(node->mode & KINFO_PERM_WRITE)) || (reads && !(node->mode & KINFO_PERM_READ))) {
        return -KNRV_EACCES;
    }
    if (writes && header->size > node->size) return -KNRV_ENOMEM;

    void* value = &header->value;
    uint64_t length = header->size < sizeof(header->value) ? header->size : sizeof(header->value);
    if (node->type == KINFO_STRING) {
        // The header's type is the node's, so the copy was staged for this request.
        if (header->size > KINFO_MAX_DATA_BYTES || !xfer->in) return -KNRV_ENOMEM;
        if (writes && xfer->in_fault) return -KNRV_EFAULT;
        value = xfer->in;
        length = xfer->in_size;
    }
    int rc = 0;
    if (writes) rc = kinfo_value_write(node, header, value, length);
    if (rc == 0 && reads) rc = kinfo_value_read(node, header, value, length, xfer);
    return rc;
}

// A STRING request's kernel copy, sized from the caller's number only within the bound and filled from
// the program before the lock; a fault is kept to be answered where the request's checks reach it.
static void kinfo_stage_in(const proc_key_header* header, void* data, kinfo_transfer* xfer) {
    if (header->type != KINFO_STRING || header->size == 0 || header->size > KINFO_MAX_DATA_BYTES) return;
    xfer->in = static_cast<char*>(knrv_malloc(header->size, KNRV_TAG_LARGE));
    if (!xfer->in) return;
    memset(xfer->in, 0, header->size);
    xfer->in_size = header->size;
    if ((header->mode & KINFO_OP_WRITE) && knrv_copy_from_user(xfer->in, data, header->size) != 0) {
        xfer->in_fault = true;
    }
}

int info_ioctl_proc(proc_key_header* header, void* data) {
    // The name comes from the caller: it ends inside the record whatever was sent.
    header->name[KINFO_KEY_NAME_SIZE - 1] = '\0';
    if (header->name[0] == '\0') return kinfo_ioctl_list(header, data);
    kinfo_transfer xfer;
    memset(&xfer, 0, sizeof(xfer));
    kinfo_stage_in(header, data, &xfer);
    kinfo_lock();
    int rc = kinfo_ioctl_node(header, &xfer);
    kinfo_unlock();
    if (rc == 0 && xfer.out && knrv_copy_to_user(data, xfer.out, xfer.out_length) != 0) rc = -KNRV_EFAULT;
    knrv_free(xfer.text);
    knrv_free(xfer.in);
    return rc;
}

// ---- The root ----

static int kinfo_show_version(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)private_data;
    (void)op;
    kinfo_printf(buf, "%s\n", NRV_DRIVER_VERSION_TEXT);
    return 0;
}

int kinfo_init(void) {
    if (kinfo_mkdir(nullptr, KINFO_ROOT_NAME, &kinfo_tree_root) < 0) {
        knrv_print(KINFO_MSG_ROOT_FAILED, KNRV_LEVEL_ERROR, KINFO_ROOT_NAME);
        return -KNRV_ENOMEM;
    }
    // The tree is of use without it.
    (void)kinfo_add_callback_leaf(kinfo_tree_root, KINFO_VERSION_NAME, kinfo_show_version, nullptr);
    return 0;
}

void kinfo_exit(void) { kinfo_remove_tree(&kinfo_tree_root); }

kinfo_node* kinfo_root(void) { return kinfo_tree_root; }
