// Bring-up of each pipeline's controller: firmware checks, the management controller and board
// addresses, external power, minimal mode; the controller list, the board registry and the hardware
// layer that the driver entry makes and unload takes down.
#include "board/board.h"

#include <cstring>

#include "board/board_kinfo.h"
#include "board/board_services.h"
#include "board/hw_dump.h"
#include "board/leds.h"
#include "board/mid_cache.h"
#include "board/midprom.h"
#include "board/nv_data.h"
#include "board/power_monitor.h"
#include "board/smp.h"
#include "board/twowire.h"
#include "nand/channel_lifecycle.h"
#include "nand/completion_workers.h"
#include "nand/intr_config.h"
#include "nand/request.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// Circular list of the started controllers, guarded by the mutex below. The head must point at
// itself before the first insert, which hardware_layer_init sees to.
LIST_ENTRY nrv_controller_list;
knrv_mutex nrv_controller_list_mutex;
// One mutex for all controllers: start_controller hands each channel a pointer to this same
// object.
knrv_mutex board_twowire_mutex;
// The three hooks are optional and are tested for null before each call.
void (*board_clear_interrupts_armed_hook)(nand_dev* dev) = nullptr;
int (*board_named_values_create_hook)(nand_dev* dev) = nullptr;
void (*board_named_values_destroy_hook)(nand_dev* dev) = nullptr;

static knrv_mutex board_registry_mutex;
// Writers hold the mutex, while board_registry_find reads without it; hence the volatile head and
// the atomic loads and stores.
static board_registry_entry* volatile board_registry_head;

static int board_nop(nand_dev* dev) {
    (void)dev;
    return 0;
}

static const nand_dev_ops board_ops = {board_nop, beacon_state_callback};

static uint32_t reg_read(const bar_window* window, uint32_t offset) {
    return bar_read32(bar_reg(window, offset), window);
}

static void reg_write(const bar_window* window, uint32_t offset, uint32_t value) {
    knrv_reg_write32(window->window_page + offset, value);
}

// The result points into the device, so it is good only as long as the device is.
const char* controller_name(const tessela_channel* channel) {
    if (!channel || !channel->dev) return TESSELA_CHANNEL_NO_NAME;
    return channel->dev->name;
}

// Seconds between 1601, where the system time counts from, and 1970.
#define BOARD_SECONDS_TO_1970 11644473600ull

uint64_t board_unix_seconds(void) {
    const uint64_t seconds = knrv_system_time_100ns() / KNRV_100NS_PER_SECOND;
    // A clock set before 1970 gives 0 instead of wrapping to a huge value; 11644473601 seconds
    // since 1601 gives 1.
    return seconds > BOARD_SECONDS_TO_1970 ? seconds - BOARD_SECONDS_TO_1970 : 0;
}

// ---- Controller list ----

static void controller_list_insert(nand_dev* dev) {
    knrv_mutex_lock(&nrv_controller_list_mutex);
    LIST_ENTRY* head = &nrv_controller_list;
    dev->controller_link.Flink = head->Flink;
    dev->controller_link.Blink = head;
    // The old first entry is reached through head->Flink, so its back link has to be set before
    // the head is moved to the new entry.
    head->Flink->Blink = &dev->controller_link;
    head->Flink = &dev->controller_link;
    knrv_mutex_unlock(&nrv_controller_list_mutex);
}

// Leaves the link pointing at itself, so a second unlink does nothing.
static void controller_list_remove(nand_dev* dev) {
    knrv_mutex_lock(&nrv_controller_list_mutex);
    LIST_ENTRY* link = &dev->controller_link;
    // A null link was never inserted and a self-pointing one is already out; neither has
    // neighbours to mend.
    if (link->Flink && link->Flink != link) {
        link->Blink->Flink = link->Flink;
        link->Flink->Blink = link->Blink;
    }
    link->Flink = link->Blink = link;
    knrv_mutex_unlock(&nrv_controller_list_mutex);
}

// ---- Board registry ----

board_registry_entry* board_registry_find(uint64_t serial) {
    // Walks without the mutex. This holds because entries are appended complete and are freed only
    // all together, so a returned entry stays valid until board_registry_free.
    for (board_registry_entry* e = knrv_atomic_load(&board_registry_head); e;
         e = knrv_atomic_load(&e->next)) {
        if (e->serial == serial) return e;
    }
    return nullptr;
}

// Returns 0 when the serial was added, 1 when it was already there and -KNRV_ENOMEM when no entry
// could be made. The mutex covers both search and append, so two callers with the same serial
// cannot both add it.
int board_registry_add(uint64_t serial) {
    knrv_mutex_lock(&board_registry_mutex);
    board_registry_entry* last = nullptr;
    for (board_registry_entry* e = board_registry_head; e; e = e->next) {
        if (e->serial == serial) {
            knrv_mutex_unlock(&board_registry_mutex);
            return 1;
        }
        last = e;
    }
    board_registry_entry* entry = (board_registry_entry*)knrv_malloc(sizeof(board_registry_entry), KNRV_TAG_SMALL);
    if (!entry) {
        knrv_mutex_unlock(&board_registry_mutex);
        return -KNRV_ENOMEM;
    }
    memset(entry, 0, sizeof(*entry));
    entry->serial = serial;
    entry->bus_owner = -1;
    // Lookups walk without the mutex: publish the entry complete.
    if (last) {
        knrv_atomic_store(&last->next, entry);
    } else {
        knrv_atomic_store(&board_registry_head, entry);
    }
    knrv_mutex_unlock(&board_registry_mutex);
    return 0;
}

// Nothing may look up or use an entry any more when this runs: walkers take no lock, and channels
// keep pointers to bus_owner and beacon_state inside the entries. The controllers must therefore
// be stopped first.
void board_registry_free(void) {
    knrv_mutex_lock(&board_registry_mutex);
    board_registry_entry* e = board_registry_head;
    board_registry_head = nullptr;
    while (e) {
        board_registry_entry* next = e->next;
        knrv_free(e);
        e = next;
    }
    knrv_mutex_unlock(&board_registry_mutex);
}

// ---- Firmware ----

uint32_t read_firmware_revision(const bar_window* window) {
    const uint32_t value = reg_read(window, BOARD_REG_FIRMWARE_REVISION);
    // The revision register may hold a marker instead of a number. For the split marker the number
    // is the low register plus a base, so a low value of 5 means BOARD_REVISION_SPLIT_BASE + 5;
    // for the window magic it is the low register alone.
    if (value == BOARD_REVISION_SPLIT) return reg_read(window, BOARD_REG_REVISION_LOW) + BOARD_REVISION_SPLIT_BASE;
    if (value == BOARD_WINDOW_MAGIC) return reg_read(window, BOARD_REG_REVISION_LOW);
    return value;
}

// Returns 0 or -1 and does not change the device; start_controller turns -1 into minimal mode. The
// accepted versions run from BOARD_VERSION_MIN up to, but not including, BOARD_VERSION_LIMIT.
int check_firmware_version(tessela_channel* channel) {
    const char* name = controller_name(channel);
    const uint32_t revision = read_firmware_revision(channel->window);
    const uint32_t version = reg_read(channel->window, BOARD_REG_FIRMWARE_VERSION);
    // Tested before the minimum, since a poisoned value could be numerically large enough to pass
    // it.
    if (revision & BOARD_REVISION_POISON) {
        knrv_print(BOARD_MSG_POISONED, KNRV_LEVEL_ERROR, name, revision);
        return -1;
    }
    firmware_version_print(channel);
    if (revision < BOARD_REVISION_MIN) {
        knrv_print(BOARD_MSG_REVISION_MIN, KNRV_LEVEL_ERROR, name, BOARD_REVISION_MIN, revision);
        return -1;
    }
    const int major = (int)BOARD_VERSION_MAJOR(version), minor = (int)BOARD_VERSION_MINOR(version),
              micro = (int)BOARD_VERSION_MICRO(version);
    if (version < BOARD_VERSION_MIN) {
        // The 7, 1, 13 here and the 7, 2, 0 below are only message text; they have to be changed
        // together with the limits the code compares against.
        knrv_print(BOARD_MSG_VERSION_MIN, KNRV_LEVEL_ERROR, name, 7, 1, 13, major, minor, micro);
        return -1;
    }
    if (version >= BOARD_VERSION_LIMIT) {
        knrv_print(BOARD_MSG_VERSION_MAX, KNRV_LEVEL_ERROR, name, major, minor, micro, 7, 2, 0);
        return -1;
    }
    return 0;
}

// ---- Serial lists ----

const char* match_serial_list(const char* item, const char* list, char separator, const char** value) {
    // An empty item is refused here, otherwise it would match an empty entry such as the middle
    // one of "a,,b".
    if (!item || !list || !item[0] || !list[0]) return nullptr;
    const size_t item_length = strlen(item);
    const char* p = list;
    for (;;) {
        const char* comma = strchr(p, ',');
        const char* end = comma ? comma : p + strlen(p);
        const char* key_end = end;
        // The separator is searched only up to the entry's own end, so one in a later entry is not
        // taken. With ':' as separator, "55,1234:75" splits into the key "55" without a value and
        // the key "1234" with the value "75".
        for (const char* q = p; q < end; ++q) {
            if (*q == separator) {
                key_end = q;
                break;
            }
        }
        // Equal length is required first, so "123" does not match "1234".
        if ((size_t)(key_end - p) == item_length && memcmp(p, item, item_length) == 0) {
            // The value points into the list and is not terminated at the entry's end: for
            // "1234:75,88" it reads "75,88", and the caller must stop at the comma. It is written
            // only on a match, and is null if the entry has no separator.
            if (value) *value = key_end < end ? key_end + 1 : nullptr;
            return p;
        }
        if (!comma) return nullptr;
        p = comma + 1;
    }
}

// ---- Power ----

void check_external_power(nand_dev* dev) {
    tessela_channel* channel = &dev->channel;
    board_identity* id = &dev->identity;
    // Corrects the parameter itself, so controllers started later see the default as well.
    if (nrv_param_global_slot_power_limit_mw <= 0) nrv_param_global_slot_power_limit_mw = BOARD_SLOT_POWER_DEFAULT_MW;

    const char* value = nullptr;
    if (match_serial_list(id->adapter_serial_text, nrv_param_external_power_override, BOARD_POWER_OVERRIDE_SEPARATOR,
                          &value)) {
        id->external_power_override = 1;
        if (value) {
            // The conversion ends at the comma of a following entry, so the rest of the list does
            // no harm.
            const uint64_t watts = knrv_strtoul(value, nullptr, 10);
            // An override with no number, or with zero, leaves the limit unset. It also keeps the
            // subtraction below from wrapping.
            if (watts) {
                // Kept within the field: a number too large for it means "as much as can be said".
                const uint64_t mw = watts * 1000u - 250u;
                // 25 W becomes 24750 mW; 4294967 W still fits, and from 4294968 W on the field's
                // maximum is stored.
                id->power_limit_mw = mw > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)mw;
            }
        }
    }
    id->power_monitor_present = power_monitor_present(channel) ? 1 : 0;
    id->external_power_connected = 0;

    // Each board type has its own source for the connected state; types not listed keep the 0 set
    // above.
    switch (id->board_type) {
    case 2:
    case 3: {
        uint32_t status = 0;
        if (external_power_status(channel, &status) == 0 && (status & BOARD_EXT_POWER_STATUS_BIT)) {
            id->external_power_connected = 1;
        }
        // Minimal mode is entered only if nothing vouches for the supply: no override, no
        // connected cable and no power monitor.
        if (!id->external_power_override && !id->external_power_connected && !id->power_monitor_present) {
            knrv_print(BOARD_MSG_POWER, KNRV_LEVEL_ERROR, dev->name);
            dev->minimal_mode_reason |= NRV_MMR_POWER | NRV_MMR_ACTIVE;
        }
        break;
    }
    case 4:
        id->external_power_connected = 1;
        break;
    case 14:
        if (dev->pipeline == 0) {
            id->external_power_connected = smp_external_power_present(channel) ? 1 : 0;
        } else if (dev->master_channel && dev->master_channel->dev) {
            // Other pipelines copy what pipeline 0 found, so the master must have been through
            // this function before them.
            id->external_power_connected = dev->master_channel->dev->identity.external_power_connected;
        }
        break;
    default:
        break;
    }
    if (id->external_power_connected) knrv_print(BOARD_MSG_EXT_POWER, KNRV_LEVEL_VERBOSE, dev->name);
    if (id->power_monitor_present) {
        // The limit is enforced when one was given explicitly, or when the slot is the only known
        // source. An override of "1234:25" is enforced at 24750 mW, while a bare "1234" is not
        // enforced.
        if (id->power_limit_mw != 0 || (!id->external_power_override && !id->external_power_connected)) {
            id->power_limit_enforced = 1;
        } else {
            knrv_print(BOARD_MSG_OVERRIDE, KNRV_LEVEL_VERBOSE, dev->name);
        }
    }
    // Has to stay after the decision above, where zero still means that no explicit limit was
    // given.
    if (id->power_limit_mw == 0) id->power_limit_mw = (uint32_t)nrv_param_global_slot_power_limit_mw;
}

// ---- Management controller and board addresses ----

static void location_set_path(mid_address* slot, const uint8_t* path, uint8_t length, uint8_t slot_byte) {
    slot->length = length;
    // Clearing first leaves no bytes of a longer earlier path behind. The length is not checked
    // here: callers must keep it within MID_ADDRESS_PATH_MAX.
    memset(slot->path, 0, sizeof(slot->path));
    memcpy(slot->path, path, length);
    slot->slot = slot_byte;
    slot->source = MID_SOURCE_SMP;
}

static void location_set_twowire(mid_address* slot, uint32_t address) {
    memcpy(slot, &address, sizeof(address));
    // Set after the copy, so the address word cannot overwrite it.
    slot->source = MID_SOURCE_TWOWIRE;
}

// Version bytes are stored lowest part first, so {4, 3, 2, 1} is passed to the message as 1, 2, 3,
// 4.
void print_smp_versions(tessela_channel* channel) {
    const smp_versions* v = &channel->board.versions;
    const char* name = controller_name(channel);
    if (v->controller_present) {
        knrv_print(BOARD_MSG_SMP_CTRL_APP, KNRV_LEVEL_VERBOSE, name, v->controller_app[3], v->controller_app[2],
                   v->controller_app[1], v->controller_app[0]);
        knrv_print(BOARD_MSG_SMP_CTRL_BOOT, KNRV_LEVEL_VERBOSE, name, v->controller_boot[3], v->controller_boot[2],
                   v->controller_boot[1], v->controller_boot[0]);
    }
    if (v->adapter_present) {
        knrv_print(BOARD_MSG_SMP_ADAPTER_APP, KNRV_LEVEL_VERBOSE, name, v->adapter_app[3], v->adapter_app[2],
                   v->adapter_app[1], v->adapter_app[0]);
        knrv_print(BOARD_MSG_SMP_ADAPTER_BOOT, KNRV_LEVEL_VERBOSE, name, v->adapter_boot[3], v->adapter_boot[2],
                   v->adapter_boot[1], v->adapter_boot[0]);
    }
}

// Finds the nodes on the way to the SMP by asking each shorter prefix of its path for a
// descriptor, and notes where the MIDs, lights and power monitor are reached. Only pipeline 0 does
// this. If several nodes offer the same thing, the one with the shortest prefix is kept, because
// it is visited last.
void smp_discover(nand_dev* dev) {
    if (dev->pipeline != 0) return;
    tessela_channel* channel = &dev->channel;
    board_channel* b = &channel->board;
    memset(&b->locations, 0, sizeof(b->locations));
    for (uint32_t s = 0; s < BOARD_LOC_SLOTS; ++s) {
        // The sensors slot is used through its sensors member, not as an address, so it gets no
        // source.
        if (s != BOARD_LOC_SENSORS) b->locations.slot[s].address.source = MID_SOURCE_SMP;
    }
    const pmp_address* smp = &b->smp_address;
    if (smp->length == 0) return;
    // Bounds both the path copies and the index into nodes.
    const uint8_t length = smp->length > MID_ADDRESS_PATH_MAX ? MID_ADDRESS_PATH_MAX : smp->length;
    location_set_path(&b->locations.slot[BOARD_LOC_SMP].address, smp->path, length, 0);
    // A path of length 4 asks prefixes 3, 2 and 1; the full path is the SMP itself and was stored
    // above.
    for (int n = length - 1; n >= 1; --n) {
        smp_node_descriptor* d = &b->nodes[n];
        pmp_address node = *smp;
        node.length = (uint8_t)n;
        // A node that fails or answers short is passed over, and the remaining prefixes are still
        // tried.
        if (smp_get(channel, &node, SMP_CMD_DESCRIPTOR, 0, SMP_NODE_DESCRIPTOR_SIZE, d) != SMP_NODE_DESCRIPTOR_SIZE) {
            continue;
        }
        if (d->kind == SMP_NODE_CONTROLLER) {
            if (d->mid_count > 0) {
                location_set_path(&b->locations.slot[BOARD_LOC_CONTROLLER_MID].address, smp->path, (uint8_t)n, 0);
                // One of mid_count is the controller's own MID at slot byte 0, so at most
                // mid_count - 1 others follow, capped at three. With mid_count 3 and present_mask
                // 2, only i = 1 is stored, under slot byte 2.
                for (int i = 0; i < 3 && i < (int)d->mid_count - 1; ++i) {
                    if (d->present_mask & (1u << i)) {
                        location_set_path(&b->locations.slot[BOARD_LOC_NAND_MID + i].address, smp->path, (uint8_t)n,
                                          (uint8_t)(i + 1));
                    }
                }
            }
            memcpy(b->versions.controller_app, d->app_version, 4);
            memcpy(b->versions.controller_boot, d->boot_version, 4);
            b->versions.controller_present = 1;
        } else if (d->kind == SMP_NODE_ADAPTER) {
            if (d->mid_count > 0) {
                location_set_path(&b->locations.slot[BOARD_LOC_ADAPTER_MID].address, smp->path, (uint8_t)n, 0);
            }
            memcpy(b->versions.adapter_app, d->app_version, 4);
            memcpy(b->versions.adapter_boot, d->boot_version, 4);
            b->versions.adapter_present = 1;
        }
        // The capabilities are looked at whatever the node's kind, even if it is neither
        // controller nor adapter.
        if (d->capabilities & SMP_NODE_CAP_LEDS) {
            location_set_path(&b->locations.slot[BOARD_LOC_LEDS].address, smp->path, (uint8_t)n, 0);
        }
        if (d->capabilities & SMP_NODE_CAP_POWER) {
            location_set_path(&b->locations.slot[BOARD_LOC_POWER_MONITOR].address, smp->path, (uint8_t)n, 0);
        }
    }
    print_smp_versions(channel);
}

void smp_absent_defaults(nand_dev* dev) {
    board_channel* b = &dev->channel.board;
    // This source is also the sign that the board has no usable SMP: start_controller tests it
    // before assigning the two-wire sensors.
    b->locations.slot[BOARD_LOC_SMP].address.source = MID_SOURCE_TWOWIRE;
    location_set_twowire(&b->locations.slot[BOARD_LOC_ADAPTER_MID].address, BOARD_TW_ADAPTER_MID);
    location_set_twowire(&b->locations.slot[BOARD_LOC_ADAPTER2_MID].address, BOARD_TW_ADAPTER2_MID);
    location_set_twowire(&b->locations.slot[BOARD_LOC_CONTROLLER_MID].address, BOARD_TW_CONTROLLER_MID);
    location_set_twowire(&b->locations.slot[BOARD_LOC_LEDS].address, BOARD_TW_LEDS);
    b->locations.board_temp_sensor = BOARD_TW_BOARD_TEMP;
    for (uint32_t i = 0; i < SMP_NODE_SLOTS; ++i) b->nodes[i].kind = (uint8_t)i;
    b->versions.controller_present = 0;
    b->versions.adapter_present = 0;
}

// ---- Lights ----

void leds_init(tessela_channel* channel) {
    // Only a master channel sets up lights; the other pipelines use the beacon state through their
    // master.
    if (channel->master != channel) return;
    board_channel* b = &channel->board;
    // Held over the switch selection and the writes together, so no other holder can change the
    // selection in between.
    knrv_mutex_lock(&board_twowire_mutex);
    if (twowire_switch_select(channel) == 0 && b->locations.slot[BOARD_LOC_LEDS].address.source != MID_SOURCE_SMP) {
        twowire_write_reg(channel, BOARD_TW_LEDS, 2, 0x80);
        twowire_write_reg(channel, BOARD_TW_LEDS, 1, 0x60);
        twowire_write_reg(channel, BOARD_TW_LEDS, 4, 0x80);
        twowire_write_reg(channel, BOARD_TW_LEDS, 3, 0x20);
    }
    knrv_mutex_unlock(&board_twowire_mutex);
    // The beacon state lives in the registry entry, so controllers with the same adapter serial
    // share it. The entry has to be added before this runs; without one the pointer stays null and
    // users skip it.
    board_registry_entry* entry = channel->dev ? board_registry_find(channel->dev->identity.adapter_serial) : nullptr;
    b->beacon_state = entry ? &entry->beacon_state : nullptr;
    b->led_time_base_us = knrv_uptime_us();
    if (b->beacon_state) *b->beacon_state = BOARD_BEACON_OFF;
    led_activity_update(channel);
}

// The state is both input and output: a query replaces it with 1 or 0, any other value is a
// command in which 1 switches the beacon on and the rest switch it off. Without a registry entry a
// query answers 0 and a command changes no state.
int beacon_state_callback(nand_dev* dev, int32_t* state) {
    tessela_channel* master = dev->channel.master ? dev->channel.master : &dev->channel;
    volatile uint32_t* beacon = master->board.beacon_state;
    if (*state == BOARD_BEACON_OP_QUERY) {
        *state = (beacon && *beacon == BOARD_BEACON_ON) ? 1 : 0;
        return 0;
    }
    if (beacon) *beacon = *state == 1 ? BOARD_BEACON_ON : BOARD_BEACON_OFF;
    // While the SMP worker flag is set only the shared state is changed here, and the lights are
    // not driven from this call.
    if (!(knrv_atomic_load(&master->flags) & (LONG)BOARD_CHF_SMP_WORKER)) led_activity_update(master);
    return 0;
}

// ---- Bring-up ----

static void set_minimal(nand_dev* dev, uint32_t bits) { dev->minimal_mode_reason |= bits | NRV_MMR_ACTIVE; }

// The probes and the read take the two-wire mutex themselves.
static bool smp_in_boot_loader(tessela_channel* channel) {
    uint8_t buffer[4];
    // The boot loader is assumed only when the running address is silent, the boot address answers
    // and a read from it succeeds. The bytes read do not matter.
    return !twowire_probe(channel, BOARD_TW_SMP_RUN) && twowire_probe(channel, BOARD_TW_SMP_BOOT) &&
           twowire_read_bytes(channel, BOARD_TW_SMP_BOOT, BOARD_TW_SMP_BOOT_REG, sizeof(buffer), buffer) == 0;
}

static uint32_t pipeline_count(const bar_window* window) {
    if ((reg_read(window, BOARD_REG_PIPELINE_MODE) & BOARD_PIPELINE_MODE_MASK) != BOARD_PIPELINE_MODE_MULTI) return 1;
    const uint32_t count = reg_read(window, BOARD_REG_PIPELINE_COUNT);
    // A register that returns the window magic holds no count, so a single pipeline is assumed.
    return count == BOARD_WINDOW_MAGIC ? 1 : count;
}

// Maps an initialisation error to a minimal-mode reason, which lets start_controller go on and
// leave the controller reachable instead of failing.
static void channel_init_to_minimal(nand_dev* dev, int result) {
    switch (result) {
    case -KNRV_EINTR:
        knrv_print(BOARD_MSG_DUAL_PLANE, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_DUAL_PLANE);
        break;
    case -KNRV_EUNCORRECTABLEECC:
        knrv_print(BOARD_MSG_NAND, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_NAND);
        break;
    case -KNRV_EHW_CHECK:
        knrv_print(BOARD_MSG_HARDWARE, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_HARDWARE);
        break;
    default:
        knrv_print(BOARD_MSG_CHANNEL_INIT, KNRV_LEVEL_ERROR, dev->name, result);
        set_minimal(dev, NRV_MMR_CHANNEL_INIT);
        break;
    }
}

// Brings up one pipeline. Failed checks do not end it: they add reasons to minimal_mode_reason,
// and the result is then 0, so callers must test for minimal mode rather than rely on the return
// value. A null master makes the device its own. A real master must have been started first,
// because its reasons, channel chain and board locations are used here.
int start_controller(nand_dev* dev, uint32_t controller_number, uint32_t pipeline, nand_dev* master) {
    tessela_channel* channel = &dev->channel;
    board_channel* b = &channel->board;
    if (!master) master = dev;

    if (nrv_param_include_devices[0] && nrv_param_exclude_devices[0]) {
        knrv_print(BOARD_MSG_PRECEDENCE, KNRV_LEVEL_VERBOSE);
    }
    controller_list_insert(dev);

    dev->pipeline = pipeline;
    dev->master_channel = &master->channel;
    channel->master = &master->channel;
    if (pipeline == 0) {
        dev->next_channel = nullptr;
        knrv_print(BOARD_MSG_START_MASTER, KNRV_LEVEL_VERBOSE, dev->name);
    } else {
        // New pipelines go in directly behind the master, so starting 1 and then 2 gives the chain
        // master, 2, 1. The test keeps a channel already in that place from being linked to
        // itself.
        if (master->next_channel != channel) {
            dev->next_channel = master->next_channel;
            master->next_channel = channel;
        }
        knrv_print(BOARD_MSG_START_VIRTUAL, KNRV_LEVEL_VERBOSE, dev->name);
    }

    dev->channel_ptrs[0] = channel;
    // Unused places stay null, and the loops over NAND_DEV_CHANNELS skip them.
    dev->channel_ptrs[1] = nullptr;
    dev->channels = dev->channel_ptrs;
    dev->ops = &board_ops;
    dev->self = dev;
    dev->channel_count = 1;
    channel->dev = dev;
    dev->controller_number = controller_number;
    knrv_snprintf(dev->short_name, sizeof(dev->short_name), "vrc%d", (int)controller_number);
    dev->short_name[sizeof(dev->short_name) - 1] = 0;
    knrv_spin_lock_init(&dev->lock);
    // The MID cache and its lock are set up on pipeline 0 only; an empty list points at itself.
    if (pipeline == 0) {
        b->mid_cache.Flink = b->mid_cache.Blink = &b->mid_cache;
        knrv_mutex_init(&b->mid_cache_lock);
    }

    memset(&dev->alarm, 0, sizeof(dev->alarm));
    channel->window = &dev->window;
    tessela_intr_init(channel);

    b->firmware_revision = read_firmware_revision(&dev->window);
    // A lost bus is only noted here and does not stop the bring-up.
    if (b->firmware_revision == BOARD_LOST_BUS) {
        knrv_print(BOARD_MSG_LOST_BUS, KNRV_LEVEL_ERROR, dev->name);
        b->bus_present = 0;
    } else {
        b->bus_present = 1;
    }

    b->reserve[0] = BOARD_RESERVE_REDUCED_WRITE;
    b->reserve[1] = (uint32_t)nrv_param_capacity_warning_threshold;
    b->reserve[2] = BOARD_RESERVE_READ_ONLY;
    b->reserve[3] = BOARD_RESERVE_FORMAT;
    b->sector_size = BOARD_DEFAULT_SECTOR_SIZE;
    b->twowire_mutex = &board_twowire_mutex;
    b->lock_mode_count = 0;
    b->lock_mode_holder = BOARD_LOCK_MODE_NO_HOLDER;
    // Cleared before the first check that can fail. The later steps only add bits, so clearing it
    // further down would lose a reason already found.
    dev->minimal_mode_reason = 0;
    b->bus_owner = nullptr;

    b->clock_1230 = reg_read(&dev->window, BOARD_REG_CLOCK_1230);
    b->clock_1234 = reg_read(&dev->window, BOARD_REG_CLOCK_1234);

    if (pipeline == 0) {
        if (smp_in_boot_loader(channel)) {
            knrv_print(BOARD_MSG_SMP_BOOT, KNRV_LEVEL_ERROR, dev->name);
            set_minimal(dev, NRV_MMR_SMP);
        }
        smp_init(channel);
        // Needs smp_init to have run, since discovery depends on the address as well as on the
        // feature bit. Otherwise the fixed two-wire addresses are used.
        if ((reg_read(&dev->window, BOARD_REG_FEATURES) & BOARD_FEATURE_SMP) && b->smp_address.length != 0) {
            smp_discover(dev);
        } else {
            smp_absent_defaults(dev);
        }
    }

    channel->firmware_kind = reg_read(&dev->window, BOARD_REG_PIPELINE_MODE) & BOARD_PIPELINE_MODE_MASK;
    b->pipeline_count = pipeline_count(&dev->window);

    if (load_midprom(channel, dev) != 0) {
        knrv_print(BOARD_MSG_MIDPROM, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_MIDPROM);
    }

    dev->expected_io_size = (uint32_t)nrv_param_expected_io_size;
    // With a comma as separator no entry is ever cut, so the whole entry must equal the serial.
    dev->preallocate = match_serial_list(b->serial_text, nrv_param_preallocate_memory, ',', nullptr) ? 1 : 0;
    dev->preallocate_mb = (uint32_t)nrv_param_preallocate_mb;
    for (uint32_t i = 0; i < NAND_DEV_CHANNELS; ++i) {
        tessela_channel* c = dev->channel_ptrs[i];
        if (!c) continue;
        c->board.expected_io_size = dev->expected_io_size;
        c->preallocate_memory = (int32_t)dev->preallocate;
        c->board.preallocate_mb = dev->preallocate_mb;
    }

    // Without an adapter serial the board's own serial stands in for the text. This must precede
    // check_external_power, which matches that text against the override list.
    if (dev->identity.adapter_serial == 0) {
        knrv_snprintf(dev->identity.adapter_serial_text, sizeof(dev->identity.adapter_serial_text), "%llu",
                      (unsigned long long)b->serial_number);
    }
    check_external_power(dev);
    dev->identity.thermal_monitoring = 1;

    if (check_firmware_version(channel) < 0) {
        knrv_print(BOARD_MSG_FIRMWARE, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_FIRMWARE);
    }
    if (nrv_param_force_minimal_mode) {
        knrv_print(BOARD_MSG_FORCED, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_FORCED);
    }
    // A pipeline cannot run normally on a master in minimal mode, so it follows it there.
    if (pipeline != 0 && nand_dev_minimal(master)) {
        knrv_print(BOARD_MSG_MASTER_MINIMAL, KNRV_LEVEL_ERROR, dev->name);
        set_minimal(dev, NRV_MMR_FORCED);
    }

    for (uint32_t i = 0; i < NAND_DEV_CHANNELS; ++i) {
        tessela_channel* c = dev->channel_ptrs[i];
        if (!c) continue;
        knrv_snprintf(c->name, sizeof(c->name), "%s:%d", dev->short_name, (int)i);
        c->name[sizeof(c->name) - 1] = 0;
    }

    // Both a serial already known (1) and a failed allocation (negative) mean this is not counted
    // as the first pipeline. After a failed allocation the lookup below may find nothing, and
    // bus_owner stays null.
    b->first_pipeline = board_registry_add(dev->identity.adapter_serial) != 0 ? 0 : 1;
    board_registry_entry* entry = board_registry_find(dev->identity.adapter_serial);
    b->bus_owner = entry ? &entry->bus_owner : nullptr;

    board_channel* mb = &master->channel.board;
    if (mb->locations.slot[BOARD_LOC_SMP].address.source == MID_SOURCE_TWOWIRE &&
        (dev->identity.board_type == 4 || dev->identity.board_type == 5)) {
        board_sensor_devices* s = &mb->locations.slot[BOARD_LOC_SENSORS].sensors;
        // One device serves as both temperature and rail sensor. The adapter's sensor is assigned
        // only by the first pipeline registered under that serial.
        s->temperature[BOARD_SENSOR_NODE_MEZZ] = s->rail[BOARD_SENSOR_NODE_MEZZ] = BOARD_TW_MEZZ_SENSOR;
        if (b->first_pipeline) {
            s->temperature[BOARD_SENSOR_NODE_ADAPTER] = s->rail[BOARD_SENSOR_NODE_ADAPTER] = BOARD_TW_ADAPTER_SENSOR;
        }
    }

    int result = 0;
    if (nand_dev_minimal(dev)) {
        // A minimal controller is not initialised: its blocks are put into reset and released
        // again by the second write.
        reg_write(&dev->window, BOARD_REG_BLOCK_RESET, BOARD_BLOCK_RESET_MINIMAL);
        reg_write(&dev->window, BOARD_REG_BLOCK_RESET, 0);
    } else {
        const int rc = tessela_channel_init(channel, dev);
        dev->channel_init_result = rc;
        // A negative code is turned into minimal mode and the result stays 0; other codes are
        // handed to the caller.
        if (rc < 0) {
            channel_init_to_minimal(dev, rc);
        } else {
            result = rc;
        }
    }

    leds_init(channel);
    // Taken last, after every step that can add a reason.
    dev->minimal = nand_dev_minimal(dev) ? 1 : 0;
    return result;
}

// The control path's mutex, passed once before a controller's named values are made.
static void pass_control_mutex(void) {
    // Taking and releasing the mutex waits for a holder that is already inside; it does not keep
    // later ones out.
    knrv_mutex_lock(&knrv_globals.control_mutex);
    knrv_mutex_unlock(&knrv_globals.control_mutex);
}

// Second stage after start_controller. A minimal controller only gets its named values. Otherwise
// the channel start, the kinfo entries and the stored data follow in this order, and the first
// failure leads to the common teardown, after which the device is off the controller list and the
// negative code is returned.
int post_register_controller(nand_dev* dev) {
    tessela_channel* channel = &dev->channel;
    if (nand_dev_minimal(dev)) {
        pass_control_mutex();
        if (board_named_values_create_hook) board_named_values_create_hook(dev);
        return 0;
    }
    int rc = tessela_channel_start(channel);
    if (rc < 0) {
        if (rc == -KNRV_ECHANNEL_FAILED) {
            knrv_print(BOARD_MSG_CHANNEL_FAILURE, KNRV_LEVEL_ERROR, dev->name);
        } else if (rc != -KNRV_EAGAIN) {
            knrv_print(BOARD_MSG_POST_REGISTER, KNRV_LEVEL_ERROR, dev->name);
        }
    } else if ((rc = board_kinfo_register(dev)) < 0) {
        knrv_print(BOARD_MSG_PROC, KNRV_LEVEL_ERROR, dev->name);
    } else if ((rc = load_nv_data(dev)) >= 0) {
        pass_control_mutex();
        if (board_named_values_create_hook) board_named_values_create_hook(dev);
        return 0;
    }

    // Shared by all failed steps: the channel is stopped before its exit, and the beacon state is
    // set before the lights are updated from it.
    tessela_channel_stop(channel, dev);
    tessela_channel_exit(channel);
    if (channel->board.beacon_state) *channel->board.beacon_state = BOARD_BEACON_NONE;
    led_activity_update(channel);
    if (dev->pipeline_setup) {
        if (board_clear_interrupts_armed_hook) board_clear_interrupts_armed_hook(dev);
        dev->pipeline_setup = 0;
    }
    mid_cache_free(channel);
    controller_list_remove(dev);
    return rc;
}

int stop_controller(nand_dev* dev) {
    tessela_channel* channel = &dev->channel;
    // Read once, so both halves of the shutdown agree on whether the channel was ever brought up.
    const bool minimal = nand_dev_minimal(dev);
    if (!minimal) {
        knrv_state_var* client = &channel->attach_state;
        knrv_spin_lock(&client->lock);
        // Value and broadcast are handled under the state's lock, so a waiter that wakes finds the
        // stopped value. Nobody is woken if it was already set.
        if (client->value != BOARD_CLIENT_STATE_STOPPED) {
            client->value = BOARD_CLIENT_STATE_STOPPED;
            knrv_cv_broadcast(&client->cv);
        }
        knrv_spin_unlock(&client->lock);
        // The SMP worker makes its named values under the controller's directory: it stops before the
        // directory goes (the channel's exit finds it stopped).
        smp_worker_stop(channel);
        // The directories inside the controller's go first: removing it frees them too.
        for (uint32_t i = NAND_DEV_KINFO_NODES; i-- > 0;) kinfo_remove_tree(&dev->kinfo_nodes[i]);
    }
    // The named values go first, then the mutex is passed, so a control call that was already
    // running has finished before the controller is unlinked and its data freed.
    if (board_named_values_destroy_hook) board_named_values_destroy_hook(dev);
    pass_control_mutex();
    controller_list_remove(dev);
    if (!minimal) tessela_channel_exit(channel);
    // Writes into the registry entry, so the registry must outlive the controllers.
    if (channel->board.beacon_state) *channel->board.beacon_state = BOARD_BEACON_NONE;
    led_activity_update(channel);
    mid_cache_free(channel);
    nv_data_free(dev);
    return 0;
}

// ---- Hardware layer ----

static void request_caches_destroy(void) {
    // Also used to unwind a failed hardware_layer_init; no request from either cache may be in
    // use.
    tessela_destroy_request_cache(&tessela_request_cache);
    tessela_destroy_request_cache(&norvan_ioctx_cache);
}

// Before any device exists, so nothing else can hold the locks or walk the lists yet.
int hardware_layer_init(void) {
    // The mutexes come first because even the earliest failure path takes one, in
    // board_registry_free.
    knrv_mutex_init(&board_twowire_mutex);
    knrv_mutex_init(&board_registry_mutex);
    knrv_mutex_init(&nrv_controller_list_mutex);
    nrv_controller_list.Flink = nrv_controller_list.Blink = &nrv_controller_list;
    board_registry_head = nullptr;

    int rc;
    if (params_init() != 0) {
        rc = -KNRV_ENOMEM;
        goto out_free_registry;
    }
    // The caches exist before the workers start, as the workers complete requests that come from
    // them.
    rc = tessela_create_request_caches();
    if (rc != 0) goto out_free_params;
    tessela_completion_workers_register();
    rc = cpu_workers_start();
    if (rc != 0) goto out_destroy_caches;
    nv_history_agent_install();
    return 0;

// The labels run in reverse order of construction and fall through. A failed cpu_workers_start
// undoes caches, parameters and registry; a failed params_init only frees the still empty
// registry.
out_destroy_caches:
    request_caches_destroy();
out_free_params:
    params_free();
out_free_registry:
    board_registry_free();
    return rc;
}

void hardware_layer_release(void) {
    // The counterpart of hardware_layer_init; the controllers must be stopped before it, as their
    // channels point into the registry.
    nv_history_agent_remove();
    board_registry_free();
    params_free();
    cpu_workers_stop();
    // A worker the stop gave up on may still be completing requests from the caches.
    cpu_workers_join();
    request_caches_destroy();
}

void hardware_layer_exit(void) {
    knrv_print(BOARD_MSG_UNLOADING, KNRV_LEVEL_VERBOSE);
    // The kinfo entries are taken down while the layer beneath them still exists.
    board_kinfo_exit();
    hardware_layer_release();
    knrv_print(BOARD_MSG_UNLOADED, KNRV_LEVEL_VERBOSE);
}
