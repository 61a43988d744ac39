// A controller's named values under the root: "bus_id" and "channels/<i>/{client,stats,interval-stats,
// geom/...}".
#include "nrv-port/windows/ntdrv/control/device_kinfo.h"

#include "common/channel.h"
#include "common/nand_dev.h"
#include "nand/request.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

// One request type's counters as the statistics leaves print them.
struct device_kinfo_counters {
    uint64_t submitted;
    uint64_t latency_us;
    uint64_t completed;
    uint64_t bytes;
    uint64_t groomer_bytes;
    uint64_t other_bytes;
};

// A request type's counters as the channel keeps them (the submit path counts them; the others stay 0
// until the completion path counts them too).
static void device_kinfo_type_counters(const tessela_request_stats* stats, int type, device_kinfo_counters* out) {
    out->submitted = stats->submitted[type];
    out->latency_us = stats->latency_us[type];
    out->completed = stats->completed[type];
    out->bytes = stats->bytes[type];
    out->groomer_bytes = stats->groomer_bytes[type];
    out->other_bytes = stats->other_bytes[type];
}

static int device_kinfo_show_client(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)private_data;
    (void)op;
    // The channel's client gives no name of its own yet: an empty line, as for a channel without client.
    kinfo_printf(buf, "\n");
    return 0;
}

static int device_kinfo_show_stats(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)op;
    const tessela_channel* channel = static_cast<const tessela_channel*>(private_data);
    for (int type = 0; type < TESSELA_REQUEST_TYPES; type++) {
        device_kinfo_counters c;
        device_kinfo_type_counters(&channel->stats, type, &c);
        kinfo_printf(buf, DEVICE_KINFO_STATS_LINE, type, c.completed, c.submitted - c.completed, c.latency_us, 0ull,
                     0ull, c.bytes, c.other_bytes, c.groomer_bytes);
    }
    return 0;
}

// The increases since the last printed read. A text is read twice, to measure and to print; only the
// printing pass takes the new values as the next read's start, or the printed pass would show nothing.
static int device_kinfo_show_interval_stats(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)op;
    tessela_channel* channel = static_cast<tessela_channel*>(private_data);
    const tessela_request_stats now = channel->stats;
    for (int type = 0; type < TESSELA_REQUEST_TYPES; type++) {
        device_kinfo_counters c, last;
        device_kinfo_type_counters(&now, type, &c);
        device_kinfo_type_counters(&channel->interval_stats, type, &last);
        kinfo_printf(buf, DEVICE_KINFO_INTERVAL_LINE, type, c.completed - last.completed, c.latency_us - last.latency_us,
                     0ull, 0ull, c.bytes - last.bytes, c.groomer_bytes - last.groomer_bytes,
                     c.other_bytes - last.other_bytes);
    }
    if (buf->buffer) channel->interval_stats = now;
    return 0;
}

static void device_kinfo_geom(kinfo_node* dir, tessela_geometry* g) {
    struct {
        const char* name;
        uint32_t* field;
    } const leaves[] = {
        {"num-erase-blocks", &g->num_erase_blocks},
        {"block-num-pages", &g->block_num_pages},
        {"page-size", &g->page_size},
        {"planes", &g->planes},
        {"data-pads", &g->data_pads},
        {"total-pads", &g->total_pads},
        {"banks", &g->banks},
        {"ecc_correctable", &g->ecc_correctable},
        {"ecc_chunk_size", &g->ecc_chunk_size},
        {"ecc_chunk_size_raw", &g->ecc_chunk_size_raw},
        {"ecc_expected_bits", &g->ecc_expected_bits},
        {"ecc_hw_correction", &g->ecc_hw_correction},
    };
    for (const auto& leaf : leaves) (void)kinfo_add_u32_leaf(dir, leaf.name, leaf.field);
}

static int device_kinfo_channel(kinfo_node* channels, uint32_t index, tessela_channel* channel) {
    char name[16];
    knrv_snprintf(name, sizeof(name), DEVICE_KINFO_CHANNEL_FORMAT, (int)index);
    int rc = kinfo_mkdir(channels, name, &channel->info_dir);
    if (rc < 0) return rc;
    (void)kinfo_add_callback_leaf(channel->info_dir, DEVICE_KINFO_CLIENT, device_kinfo_show_client, channel);
    (void)kinfo_add_callback_leaf(channel->info_dir, DEVICE_KINFO_STATS, device_kinfo_show_stats, channel);
    (void)kinfo_add_callback_leaf(channel->info_dir, DEVICE_KINFO_INTERVAL_STATS, device_kinfo_show_interval_stats,
                                  channel);
    rc = kinfo_mkdir(channel->info_dir, DEVICE_KINFO_GEOM, &channel->geom_dir);
    if (rc < 0) return rc;
    device_kinfo_geom(channel->geom_dir, &channel->geometry);
    return 0;
}

int device_kinfo_create(nand_dev* dev) {
    kinfo_node* root = kinfo_root();
    if (!root) return -KNRV_ENOENT;
    // Board start names the controller; before that only the front end's "vrc%d" is there.
    const char* name = dev->short_name[0] ? dev->short_name : dev->name;
    int rc = kinfo_mkdir(root, name, &dev->kinfo_dir);
    if (rc < 0) return rc;
    (void)kinfo_add_callback_leaf(dev->kinfo_dir, DEVICE_KINFO_BUS_ID, kinfo_show_bus_id, dev->pci);
    kinfo_node* channels = nullptr;
    rc = kinfo_mkdir(dev->kinfo_dir, DEVICE_KINFO_CHANNELS, &channels);
    if (rc < 0) return rc;
    for (uint32_t i = 0; dev->channels && i < dev->channel_count; i++) {
        if (!dev->channels[i]) continue;
        rc = device_kinfo_channel(channels, i, dev->channels[i]);
        if (rc < 0) return rc;
    }
    return 0;
}

void device_kinfo_destroy(nand_dev* dev) {
    for (uint32_t i = 0; dev->channels && i < dev->channel_count; i++) {
        tessela_channel* channel = dev->channels[i];
        if (!channel) continue;
        kinfo_remove_tree(&channel->info_dir);
        channel->geom_dir = nullptr;
    }
    if (!dev->kinfo_dir) return;
    kinfo_lock();
    kinfo_node* channels = kinfo_find_child(dev->kinfo_dir, DEVICE_KINFO_CHANNELS);
    kinfo_unlock();
    kinfo_remove_tree(&channels);
    kinfo_remove_tree(&dev->kinfo_dir);
}
