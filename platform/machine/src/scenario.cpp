// Scenario parsing and checking: each section read key by key, so an unknown key or a bad value is
// refused with its JSON pointer.
#include "nrvmachine/scenario.h"

#include "scenario_board.h"
#include "scenario_json.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

namespace nrvmachine {

namespace {

using namespace scenario_json;   // json, fail, to_number, Obj, array_at

// A rotation size below a few lines would rotate at every line.
constexpr uint64_t min_log_rotate_bytes = 64 * 1024;
// This is 11,644,473,600 seconds, the span from 1601 to 1970, counted in 100 ns units.
constexpr uint64_t unix_epoch_in_1601_units = 116'444'736'000'000'000ull;

// "2024-01-16T00:00:00Z" to 100 ns units since 1601.
uint64_t parse_boot_time(const json& v, const std::string& path) {
    // A value of another JSON type is refused here with its pointer, before the typed read below
    // could raise a JSON exception that carries no such position.
    if (!v.is_string()) fail(path, "must be a UTC time such as \"2024-01-16T00:00:00Z\"");
    const std::string s = v.get<std::string>();
    struct tm tm {};
    const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime stops at the first character it cannot match and returns null on a mismatch.
    // Testing for the terminator as well refuses trailing text, such as a time followed by an
    // offset.
    if (!end || *end != '\0') fail(path, "must be a UTC time such as \"2024-01-16T00:00:00Z\", not \"" + s + "\"");
    // timegm takes the broken-down time as UTC, so the result does not depend on the host's time
    // zone.
    const time_t t = timegm(&tm);
    if (t < 0) fail(path, "must not be before 1970");
    // For "2024-01-16T00:00:00Z" t is 1,705,363,200, which gives 17,053,632,000,000,000 units;
    // with the epoch offset added the result is 133,498,368,000,000,000. The cast is sound because
    // negative times were refused above.
    return (uint64_t)t * 10'000'000ull + unix_epoch_in_1601_units;
}

// ---- machine, windows, processors, memory ----------------------------------------------------------

void parse_machine(const json& j, const std::string& path, nrvplat::KernelConfig* k, bool* console_verbose) {
    // A setting whose key is absent keeps the value already in the configuration. That matters for
    // the clock, which parse_scenario_checked presets to the caller's default before this section
    // is read.
    Obj o(j, path);
    if (o.text("computer_name", &k->computer_name)) {
        // The length is checked only when the scenario gives a name, so a default name does not
        // pass through this test.
        if (k->computer_name.empty() || k->computer_name.size() > 15) fail(o.at("computer_name"), "must be 1 to 15 characters");
    }
    if (const json* v = o.get("boot_time")) k->boot_system_time = parse_boot_time(*v, o.at("boot_time"));
    std::string mode;
    if (o.text("clock", &mode)) {
        if (mode == "real") {
            k->clock_mode = nrvplat::ClockMode::real;
        } else if (mode == "manual") {
            k->clock_mode = nrvplat::ClockMode::manual;
        } else {
            fail(o.at("clock"), "must be \"real\" or \"manual\", not \"" + mode + "\"");
        }
    }
    o.num("seed", &k->seed);
    o.num("log_rotate_bytes", &k->log_rotate_bytes, min_log_rotate_bytes);
    std::string console;
    // The caller's flag is written only when the key is present, and a spelling other than the two
    // is refused instead of falling back to one of them.
    if (o.text("console", &console)) {
        if (console == "verbose") {
            *console_verbose = true;
        } else if (console == "informational") {
            *console_verbose = false;
        } else {
            fail(o.at("console"), "must be \"informational\" or \"verbose\", not \"" + console + "\"");
        }
    }
    o.finish();
}

// Fills the version and the optional routines in the kernel configuration. The modules and
// environment sections are not interpreted here: they go into the kept list as name and JSON
// pairs.
void parse_windows(const json& j, const std::string& path, nrvplat::KernelConfig* k,
                   std::vector<std::pair<std::string, json>>* kept) {
    Obj o(j, path);
    if (const json* v = o.get("version")) {
        Obj ver(*v, o.at("version"));
        ver.num("major", &k->version.major, 5, 10);
        ver.num("minor", &k->version.minor, 0, 99);
        ver.num("build", &k->version.build, 0, 99999);
        ver.num("service_pack", &k->version.service_pack_major, 0, 9);
        ver.num("service_pack_minor", &k->version.service_pack_minor, 0, 99);
        ver.finish();
    }
    if (const json* v = o.get("routines")) {
        Obj r(*v, o.at("routines"));
        // The routine names are not a fixed set, so the object's own keys drive the loop. Each is
        // read through r as a flag, which refuses a value of the wrong type at that key's pointer
        // and accounts for the key before finish.
        for (auto it = v->begin(); it != v->end(); ++it) {
            bool present = false;
            r.flag(it.key(), &present);
            // A routine mentioned as false is stored as false, which differs from one not
            // mentioned at all: that one gets no entry from this loop.
            k->optional_routines[it.key()] = present;
        }
        r.finish();
    }
    o.keep("modules", kept);
    o.keep("environment", kept);
    o.finish();
}

// Reads groups, then inactive processors, then nodes. The order matters: inactive indexes are
// resolved against the final group sizes, and each node's mask is checked against the group it
// names.
void parse_processors(const json& j, const std::string& path, nrvplat::KernelConfig* k) {
    Obj o(j, path);
    if (const json* v = o.get("groups")) {
        const std::string gp = o.at("groups");
        array_at(*v, gp);
        if (v->empty() || v->size() > 20) fail(gp, "must list 1 to 20 groups");
        // A list given by the scenario replaces the default groups instead of adding to them. The
        // size check above guarantees at least one group, which the use of groups[0] below depends
        // on.
        k->groups.clear();
        for (size_t i = 0; i < v->size(); ++i) {
            Obj g((*v)[i], gp + "/" + std::to_string(i));
            nrvplat::ProcessorGroup group;
            g.num("possible", &group.possible, 1, 64);
            // Shifting a 64-bit value by 64 is undefined in C++, so a full group is a case of its
            // own. With 4 possible processors the mask is (1 << 4) - 1 = 0xF.
            const uint64_t all = group.possible == 64 ? ~0ull : (1ull << group.possible) - 1;
            group.active_mask = all;
            // The mask starts as all possible processors and is replaced only when the key is
            // given. With 4 possible processors, an active_mask of 0x1F leaves 0x10 after masking
            // with ~0xF and is refused.
            if (g.num("active_mask", &group.active_mask) && (group.active_mask & ~all)) {
                fail(g.at("active_mask"), "names processors beyond the group's possible count");
            }
            g.finish();
            k->groups.push_back(group);
        }
    }
    // Possible processors left inactive, by index over all groups, for hot-add.
    if (const json* v = o.get("inactive")) {
        const std::string ip = o.at("inactive");
        array_at(*v, ip);
        for (size_t i = 0; i < v->size(); ++i) {
            // The upper bound only limits the number to what 20 full groups could hold. Whether
            // the index exists in the configured groups is decided by the search below.
            uint32_t index = (uint32_t)to_number((*v)[i], ip + "/" + std::to_string(i), 0, 64 * 20);
            uint32_t base = 0;
            bool found = false;
            // Walks the groups with base as the index of each group's first processor. With groups
            // of 4 and 8 possible processors, index 6 passes the first group, base becomes 4, and
            // bit 2 of the second group is cleared. Clearing a bit that is already clear changes
            // nothing, so repeated indexes do no harm.
            for (auto& g : k->groups) {
                if (index < base + g.possible) {
                    g.active_mask &= ~(1ull << (index - base));
                    found = true;
                    break;
                }
                // The step is the possible count, not the number of active processors, so an index
                // keeps its meaning whatever the active masks say.
                base += g.possible;
            }
            if (!found) fail(ip + "/" + std::to_string(i), "is not a possible processor");
        }
    }
    // This has to follow both the active_mask and the inactive handling, since either one can
    // clear the boot processor's bit.
    if (!(k->groups[0].active_mask & 1)) fail(o.at("groups") + "/0", "processor 0 must be active (it boots)");
    if (const json* v = o.get("nodes")) {
        const std::string np = o.at("nodes");
        array_at(*v, np);
        if (v->empty()) fail(np, "must list at least one node");
        // As with groups, a given list replaces the default nodes entirely.
        k->nodes.clear();
        std::set<uint16_t> numbers;
        for (size_t i = 0; i < v->size(); ++i) {
            const std::string p = np + "/" + std::to_string(i);
            Obj n((*v)[i], p);
            nrvplat::NumaNode node;
            n.num("number", &node.number, 0, 63);
            n.num("group", &node.group, 0, 19);
            // The range above admits any group number up to 19; this test against the real list
            // keeps the indexing on the next line in bounds.
            if (node.group >= k->groups.size()) fail(n.at("group"), "names no group");
            const uint32_t possible = k->groups[node.group].possible;
            // A node without a mask covers its whole group. A mask that is given may name fewer
            // processors, but not bits beyond the group's possible count; inactive processors are
            // allowed in it.
            node.mask = possible == 64 ? ~0ull : (1ull << possible) - 1;
            if (n.num("mask", &node.mask) && (node.mask & ~(possible == 64 ? ~0ull : (1ull << possible) - 1))) {
                fail(n.at("mask"), "names processors beyond its group");
            }
            // insert reports false when the number is already in the set. Unique numbers let
            // check_topology match a function's numa_node to a single node.
            if (!numbers.insert(node.number).second) fail(n.at("number"), "is given twice");
            n.finish();
            k->nodes.push_back(node);
        }
    } else {
        // The one default node covers the first group.
        k->nodes = {nrvplat::NumaNode{0, 0, k->groups[0].possible == 64 ? ~0ull : (1ull << k->groups[0].possible) - 1}};
    }
    o.finish();
}

// Reads the frame placement settings into the kernel configuration. The size entry is only put on
// the kept list as JSON and is not interpreted here.
void parse_memory(const json& j, const std::string& path, nrvplat::KernelConfig* k,
                  std::vector<std::pair<std::string, json>>* kept) {
    Obj o(j, path);
    std::string placement;
    if (o.text("placement", &placement)) {
        if (placement == "scattered") {
            k->frame_placement = nrvplat::FramePlacement::scattered;
        } else if (placement == "contiguous") {
            k->frame_placement = nrvplat::FramePlacement::contiguous;
        } else {
            fail(o.at("placement"), "must be \"scattered\" or \"contiguous\"");
        }
    }
    o.flag("above_4g", &k->frames_above_4g);
    o.keep("size", kept);
    o.finish();
}

// ---- pci ----------------------------------------------------------------------------------------------

void parse_location(Obj& o, uint8_t* bus, uint8_t* device, uint8_t* function) {
    // Shared by functions and bridges. The ranges are those of a PCI address: 8 bits of bus, 5 of
    // device and 3 of function, which is also what the packing in check_topology relies on.
    o.num("bus", bus, 0, 255);
    o.num("device", device, 0, 31);
    o.num("function", function, 0, 7);
}

// Overlays the given settings on the capabilities the entry already has, so a capability that is
// not mentioned keeps its default.
void parse_capabilities(const json& j, const std::string& path, PciCapabilities* c) {
    Obj o(j, path);
    o.flag("power_management", &c->power_management);
    if (const json* v = o.get("msi")) {
        Obj m(*v, o.at("msi"));
        unsigned messages = 1;
        m.num("messages", &messages, 1, 32);
        // A power of two has a single bit set, so clearing its lowest bit leaves zero: 8 & 7 is 0
        // and passes, 12 & 11 is 8 and is refused. MSI can only express vector counts of 1, 2, 4,
        // 8, 16 and 32.
        if (messages & (messages - 1)) fail(m.at("messages"), "must be a power of two");
        c->msi_messages = messages;
        m.finish();
    }
    if (const json* v = o.get("pcie")) {
        // The key takes two forms. A boolean switches the capability on or off, while an object
        // sets individual registers and leaves the pcie flag as it was.
        if (v->is_boolean()) {
            c->pcie = v->get<bool>();
        } else {
            Obj p(*v, o.at("pcie"));
            PcieRegisters& r = c->pcie_registers;
            // The two scratch variables are reused for several registers. Each is copied only when
            // its own key was present, so a value left over from an earlier key cannot reach a
            // later register.
            uint32_t n32 = 0;
            uint16_t n16 = 0;
            if (p.num("device_capabilities", &n32)) r.device_capabilities = n32;
            if (p.num("link_capabilities", &n32)) r.link_capabilities = n32;
            if (p.num("slot_capabilities", &n32)) r.slot_capabilities = n32;
            if (p.num("device_control", &n16)) r.device_control = n16;
            if (p.num("device_status", &n16)) r.device_status = n16;
            if (p.num("link_control", &n16)) r.link_control = n16;
            if (p.num("link_status", &n16)) r.link_status = n16;
            bool power = false;
            // The flag is copied only when given, so false in the scenario is a setting of its own
            // and not the same as leaving the key out.
            if (p.flag("slot_power", &power)) r.slot_power = power;
            p.num("errors", &r.errors, 0, 15);
            p.finish();
        }
    }
    o.finish();
}

// Identity fields given on a function (a card function takes the others from its card).
constexpr unsigned given_vendor = 1, given_device = 2, given_subsystem_vendor = 4, given_subsystem = 8, given_revision = 16;

// Builds one function entry and reports through given which identity fields the scenario spelled
// out. The bits record presence, not value, so a field set to the same number as its default still
// counts as given when check_topology merges identities with the card.
PciFunctionEntry parse_function(const json& j, const std::string& path, unsigned* given) {
    Obj o(j, path);
    PciFunctionEntry f;
    parse_location(o, &f.bus, &f.device, &f.function);
    *given = 0;
    *given |= o.num("vendor_id", &f.vendor_id, 0, 0xFFFE) ? given_vendor : 0u;
    *given |= o.num("device_id", &f.device_id) ? given_device : 0u;
    *given |= o.num("subsystem_vendor_id", &f.subsystem_vendor_id) ? given_subsystem_vendor : 0u;
    *given |= o.num("subsystem_id", &f.subsystem_id) ? given_subsystem : 0u;
    *given |= o.num("revision", &f.revision) ? given_revision : 0u;
    // A class code is 24 bits: base class, subclass and programming interface. No given bit is
    // kept for it, so check_topology treats 0 on a card function as unset.
    o.num("class", &f.class_code, 0, 0xFFFFFF);
    o.text("description", &f.description);
    if (const json* v = o.get("slot")) {
        // Both null and "none" take the slot number away from the function. Leaving the key out is
        // different: the entry then keeps its default slot.
        if (v->is_null() || (v->is_string() && v->get<std::string>() == "none")) {
            f.slot.reset();
        } else {
            f.slot = (uint32_t)to_number(*v, o.at("slot"), 0, 8191);
        }
    }
    if (const json* v = o.get("capabilities")) parse_capabilities(*v, o.at("capabilities"), &f.capabilities);
    std::string mode;
    // For a function that holds a card, this choice is later copied into the card's configuration
    // by check_topology, so the interrupt mode is set here and not in the cards section.
    if (o.text("interrupt", &mode)) {
        if (mode == "msi") {
            f.msi = true;
        } else if (mode == "line") {
            f.msi = false;
        } else {
            fail(o.at("interrupt"), "must be \"msi\" or \"line\", not \"" + mode + "\"");
        }
    }
    unsigned card = 0;
    // The number is read into a plain variable first because an unset f.card is what marks a
    // function as not being a card. Whether the index names an existing card can only be checked
    // once the whole document is read, in check_topology.
    if (o.num("card", &card, 0, 63)) f.card = card;
    uint16_t node = 0;
    if (o.num("numa_node", &node, 0, 63)) f.numa_node = node;
    o.finish();
    return f;
}

// Reads a bridge and checks what can be judged from it alone. Whether its own bus can be reached
// through other bridges is left to check_topology.
PciBridgeEntry parse_bridge(const json& j, const std::string& path) {
    Obj o(j, path);
    PciBridgeEntry b;
    parse_location(o, &b.bus, &b.device, &b.function);
    o.num("secondary", &b.secondary, 1, 255);
    // This default must be set between the two reads, so that it follows the secondary bus
    // actually given. With secondary 3 and no subordinate, the bridge covers bus 3 alone.
    b.subordinate = b.secondary;
    o.num("subordinate", &b.subordinate, 1, 255);
    // Requiring bus numbers to grow away from bus 0 keeps a bridge from covering the bus it sits
    // on, and rules out loops of bridges. The reachability test in check_topology depends on this.
    if (b.secondary <= b.bus) fail(o.at("secondary"), "must be above the bridge's own bus");
    if (b.subordinate < b.secondary) fail(o.at("subordinate"), "must not be below the secondary bus");
    if (const json* v = o.get("link")) {
        Obj l(*v, o.at("link"));
        l.num("speed", &b.link_speed, 1, 5);
        l.num("width", &b.link_width, 1, 32);
        // The same single-bit test as for MSI messages: widths 1, 2, 4, 8, 16 and 32 pass, 12 does
        // not.
        if (b.link_width & (b.link_width - 1)) fail(l.at("width"), "must be a power of two");
        // The trained values are read after the link's speed and width because they are compared
        // with them, including when those are defaults. A link given as speed 3 accepts
        // trained_speed 1 to 3. The entry's trained fields are written only when their keys are
        // present.
        unsigned trained = 0;
        if (l.num("trained_speed", &trained, 1, 5)) {
            if (trained > b.link_speed) fail(l.at("trained_speed"), "must not be above the link's speed");
            b.trained_speed = trained;
        }
        if (l.num("trained_width", &trained, 1, 32)) {
            if (trained & (trained - 1)) fail(l.at("trained_width"), "must be a power of two");
            if (trained > b.link_width) fail(l.at("trained_width"), "must not be above the link's width");
            b.trained_width = trained;
        }
        l.finish();
    }
    o.num("errors", &b.errors, 0, 15);
    o.finish();
    return b;
}

// ---- cards -------------------------------------------------------------------------------------------

const std::map<std::string, nrvcard::FaultKind>& fault_kinds() {
    using K = nrvcard::FaultKind;
    // The table is built on the first call and shared by later ones, so references into it stay
    // valid. A fault kind can be named in a scenario only if it has an entry here;
    // parse_card_fault refuses other names.
    static const std::map<std::string, K> kinds = {
        {"erase_failure", K::erase_failure},       {"program_failure", K::program_failure},
        {"dead_pad", K::dead_pad},                 {"write_protected_pad", K::write_protected_pad},
        {"hung_bank", K::hung_bank},               {"reset_failure", K::reset_failure},
        {"missing_end_marker", K::missing_end_marker}, {"wrong_end_marker", K::wrong_end_marker},
        {"unknown_code", K::unknown_code},         {"event_record", K::event_record},
        {"dma_alignment_error", K::dma_alignment_error}, {"dma_unregistered", K::dma_unregistered},
        {"engine_error", K::engine_error},         {"incomplete_reset", K::incomplete_reset},
        {"power_good_clear", K::power_good_clear}, {"dcm_lock_clear", K::dcm_lock_clear},
        {"brownout", K::brownout},                 {"lost_bus", K::lost_bus},
        {"twowire_silent", K::twowire_silent},     {"eeprom_protect_stuck", K::eeprom_protect_stuck},
        {"board_alarm", K::board_alarm},           {"power_alarm", K::power_alarm},
        {"smp_drop", K::smp_drop},                 {"smp_bad_checksum", K::smp_bad_checksum},
        {"smp_stale_sequence", K::smp_stale_sequence}, {"smp_lone_escape", K::smp_lone_escape},
        {"smp_long_length", K::smp_long_length},   {"smp_slow", K::smp_slow},
    };
    return kinds;
}

// Reads one field of a fault's location. A missing key yields nrvcard::any and not 0, so leaving
// out "bank" is distinct from naming bank 0. The bound max is inclusive, and the callers' bounds
// all fit in an int.
int where_field(Obj& o, const std::string& key, int max) {
    const json* v = o.get(key);
    if (!v) return nrvcard::any;
    return (int)to_number(*v, o.at(key), 0, (uint64_t)max);
}

// Turns one entry of a card's faults list into a Fault. Only the kind is required; fields left out
// keep the defaults of Fault, apart from the location fields set here.
nrvcard::Fault parse_card_fault(const json& j, const std::string& path) {
    Obj o(j, path);
    nrvcard::Fault f;
    std::string kind;
    if (!o.text("kind", &kind)) fail(o.at("kind"), "is required");
    // The iterator is dereferenced below without another test, which holds because fail leaves the
    // function by throwing.
    auto it = fault_kinds().find(kind);
    if (it == fault_kinds().end()) fail(o.at("kind"), "names no card fault: \"" + kind + "\"");
    f.kind = it->second;
    // Unlike the other location fields, the pipeline does not default to nrvcard::any: a fault
    // that names none is placed on pipeline 0.
    f.where.pipeline = 0;
    o.num("pipeline", &f.where.pipeline, 0, 1);
    f.where.bank = where_field(o, "bank", 15);
    f.where.block = where_field(o, "block", 1 << 20);
    f.where.row = where_field(o, "row", 1 << 28);
    f.where.pad = where_field(o, "pad", 31);
    f.where.chip_select = where_field(o, "chip_select", 1);
    f.where.device = where_field(o, "device", 0xFE);
    f.where.command = where_field(o, "command", 255);
    f.where.node = where_field(o, "node", 8);
    o.num("flags", &f.flags);
    o.num("genuine", &f.genuine);
    o.num("delay_us", &f.delay_us);
    // Giving the count is what selects this trigger. Without the key the fault keeps its default
    // trigger kind, so there is no separate key to choose it.
    if (o.num("after_media_ops", &f.when.media_ops)) f.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
    o.flag("sticky", &f.sticky);
    o.num("status", &f.status);
    o.num("code", &f.code);
    if (const json* v = o.get("payload")) {
        array_at(*v, o.at("payload"));
        for (size_t i = 0; i < v->size(); ++i) {
            // The payload keeps the order of the list, and each word must fit in 32 bits; a bad
            // one is refused at its own index.
            f.payload.push_back((uint32_t)to_number((*v)[i], o.at("payload") + "/" + std::to_string(i), 0, UINT32_MAX));
        }
    }
    std::string engine;
    if (o.text("engine", &engine)) {
        if (engine == "h2c") {
            f.engine = nrvcard::Engine::h2c;
        } else if (engine == "c2h") {
            f.engine = nrvcard::Engine::c2h;
        } else if (engine == "command_queue") {
            f.engine = nrvcard::Engine::command_queue;
        } else {
            fail(o.at("engine"), "must be \"h2c\", \"c2h\" or \"command_queue\"");
        }
    }
    o.finish();
    return f;
}

// The parts whose NAND clock the driver's identification table knows: makers 0x2C and 0x89.
bool part_has_clock(const nrvcard::PartProfile& part) { return part.id[0] == 0x2C || part.id[0] == 0x89; }

// Builds a card's configuration in an order later steps rely on: the pipeline count chooses the
// default part, the part and the other settings determine the capacity written into the default
// manufacturing data, the board settings go on top of that data, and only then can the clock
// requirement be judged.
CardEntry parse_card(const json& j, const std::string& path) {
    Obj o(j, path);
    CardEntry card;
    nrvcard::CardConfig& c = card.config;
    // These identity fields are the card's own defaults. check_topology later brings them into
    // agreement with the PCI function that holds the card, whose explicitly given fields win.
    o.num("vendor_id", &c.vendor_id);
    o.num("device_id", &c.device_id);
    o.num("subsystem_vendor_id", &c.subsystem_vendor_id);
    o.num("subsystem_id", &c.subsystem_id);
    o.num("revision", &c.revision);
    o.num("interrupt_line", &c.interrupt_line);
    o.num("pipelines", &c.pipelines, 1, 2);
    o.flag("windowed", &c.windowed);
    o.num("firmware_kind", &c.firmware_kind, 0, 0x7F);
    o.num("version_word", &c.version_word);
    o.num("firmware_revision", &c.firmware_revision);
    o.num("platform_version", &c.platform_version);
    o.num("cycle_clock_hz", &c.cycle_clock_hz);
    o.num("tick_clock_hz", &c.tick_clock_hz);
    o.num("bus_status", &c.bus_status);
    o.num("holdup_reading", &c.holdup_reading);
    o.flag("smp_present", &c.smp_present);
    o.flag("threshold_tables", &c.threshold_tables);
    o.num("banks", &c.banks, 1, 8);
    // The range above is only a first limit; of the values 1 to 8 just 4 and 8 are accepted.
    if (c.banks != 4 && c.banks != 8) fail(o.at("banks"), "must be 4 or 8");
    // The default split depends on the bank count: 8 banks put 4 on the first chip select, 4 banks
    // put all 4 there. It is set before the key is read so that a scenario value replaces it, up
    // to the total number of banks.
    c.banks_first_cs = c.banks == 8 ? 4 : c.banks;
    o.num("banks_first_cs", &c.banks_first_cs, 1, 8);
    if (c.banks_first_cs > c.banks) fail(o.at("banks_first_cs"), "must not exceed the banks");
    o.num("data_pads", &c.data_pads, 1, 31);
    o.num("parity_pads", &c.parity_pads, 0, 1);
    if (const json* v = o.get("slot_power_limit")) {
        Obj l(*v, o.at("slot_power_limit"));
        l.num("value", &c.slot_power_limit_value, 0, 255);
        l.num("scale", &c.slot_power_limit_scale, 0, 3);
        l.finish();
    }
    // Two pipelines run firmware kind 3, which programs the NAND clock: unless told otherwise the card
    // gets the part with a clock.
    if (c.pipelines == 2) c.part = nrvcard::part_profile("clock");
    // Text replaces the whole part with a named profile. An object changes fields one at a time,
    // on top of the profile it names or, without one, of the part chosen so far.
    if (const json* v = o.get("part")) {
        if (v->is_string()) {
            // An unknown profile name surfaces as an exception from part_profile; it is turned
            // into a refusal that points at the scenario key.
            try {
                c.part = nrvcard::part_profile(v->get<std::string>());
            } catch (const std::exception&) {
                fail(o.at("part"), "names no part profile: \"" + v->get<std::string>() + "\"");
            }
        } else {
            Obj p(*v, o.at("part"));
            std::string base;
            // The profile has to be loaded before the other keys are read, since it overwrites the
            // whole part and would undo field settings made earlier.
            if (p.text("profile", &base)) {
                try {
                    c.part = nrvcard::part_profile(base);
                } catch (const std::exception&) {
                    fail(p.at("profile"), "names no part profile: \"" + base + "\"");
                }
            }
            p.text("name", &c.part.name);
            if (const json* id = p.get("id")) {
                array_at(*id, p.at("id"));
                if (id->size() > 8) fail(p.at("id"), "holds at most 8 bytes");
                // All 8 bytes are written even when fewer are given, so no tail of the profile's
                // id survives. An id of [44, 104] becomes 0x2C, 0x68 and six zeros. The first byte
                // also decides whether part_has_clock accepts the part.
                for (size_t i = 0; i < 8; ++i) {
                    c.part.id[i] = i < id->size() ? (uint8_t)to_number((*id)[i], p.at("id") + "/" + std::to_string(i), 0, 255) : 0;
                }
            }
            p.num("page_size", &c.part.page_size, 512, 65536);
            p.num("spare_size", &c.part.spare_size, 0, 8192);
            p.num("pages_per_block", &c.part.pages_per_block, 1, 4096);
            // Checked on the resulting value, whether it came from the scenario, the profile or
            // the default part.
            if (c.part.pages_per_block & (c.part.pages_per_block - 1)) fail(p.at("pages_per_block"), "must be a power of two");
            p.num("blocks", &c.part.blocks, 1, 1u << 20);
            p.num("planes", &c.part.planes, 1, 2);
            p.num("dialect", &c.part.dialect, 0, 3);
            p.num("luns", &c.part.luns, 1, 8);
            p.flag("slc", &c.part.slc);
            p.finish();
        }
    }
    if (const json* v = o.get("ecc")) {
        Obj e(*v, o.at("ecc"));
        e.num("mode", &c.ecc.mode);
        e.num("codeword_bits", &c.ecc.codeword_bits, 0, 0xFFFF);
        e.num("data_bits", &c.ecc.data_bits, 0, 0xFFFF);
        e.num("t", &c.ecc.t, 0, 0xFFFF);
        e.num("hwcap", &c.ecc.hwcap, 0, 0xFFFF);
        e.num("polynomial", &c.ecc.polynomial);
        e.finish();
    }
    if (const json* v = o.get("register_image")) {
        const std::string rp = o.at("register_image");
        array_at(*v, rp);
        for (size_t i = 0; i < v->size(); ++i) {
            const std::string p = rp + "/" + std::to_string(i);
            const json& pair = (*v)[i];
            if (!pair.is_array() || pair.size() != 2) fail(p, "must be [page offset, value]");
            // Offsets address whole 32-bit words: 0x7FFC is the largest one allowed, and one such
            // as 6 is refused because 6 & 3 is 2. Pairs are appended in list order, and a repeated
            // offset is kept as another entry.
            const uint32_t offset = (uint32_t)to_number(pair[0], p + "/0", 0, 0x7FFC);
            if (offset & 3) fail(p + "/0", "must be a multiple of 4");
            c.register_image.emplace_back(offset, (uint32_t)to_number(pair[1], p + "/1", 0, UINT32_MAX));
        }
    }
    std::string mode;
    if (o.text("run_mode", &mode)) {
        if (mode == "inline") {
            c.run_mode = nrvcard::RunMode::inline_mode;
        } else if (mode == "stepped") {
            c.run_mode = nrvcard::RunMode::stepped;
        } else if (mode == "threaded") {
            c.run_mode = nrvcard::RunMode::threaded;
        } else {
            fail(o.at("run_mode"), "must be \"inline\", \"stepped\" or \"threaded\"");
        }
    }
    o.flag("strict", &c.strict);
    o.num("seed", &c.seed);
    // The card's own manufacturing data gives the capacity its media hold; a board the scenario gives
    // says what it says.
    const std::vector<uint8_t> sized = nrvcard::default_mid_image(nrvcard::media_capacity_mb(c));
    // The same image goes to each EEPROM and to each image of the SMP nodes. It is computed only
    // now because the capacity is derived from the configuration assembled above; moving this
    // ahead of the part would size it from the wrong media.
    for (nrvcard::EepromConfig& e : c.board.eeproms) e.image = sized;
    for (nrvcard::SmpNode& n : c.board.smp_nodes) {
        for (auto& image : n.mids) image = sized;
    }
    // The board comes after the default images, so that what it gives is not overwritten by them,
    // and before the clock check, which inspects the final images.
    if (const json* v = o.get("board")) parse_card_board(*v, o.at("board"), &c);
    if (c.pipelines == 2 && !part_has_clock(c.part)) {
        bool overridden = false;
        // One image with a clock override is enough. Images on the SMP nodes count only when
        // smp_present is set, while those in the EEPROMs count in either case.
        for (const nrvcard::EepromConfig& e : c.board.eeproms) overridden |= mid_has_clock_override(e.image);
        for (const nrvcard::SmpNode& n : c.board.smp_nodes) {
            for (const auto& image : n.mids) overridden |= c.smp_present && mid_has_clock_override(image);
        }
        if (!overridden) {
            fail(o.at("part"), "names a part without a NAND clock, and two pipelines program one: use the \"clock\" "
                               "profile (a maker 0x2C or 0x89 part) or a clock override in the manufacturing data");
        }
    }
    if (const json* v = o.get("faults")) {
        array_at(*v, o.at("faults"));
        for (size_t i = 0; i < v->size(); ++i) {
            card.faults.push_back(parse_card_fault((*v)[i], o.at("faults") + "/" + std::to_string(i)));
        }
    }
    o.finish();
    return card;
}

// ---- driver, registry, faults ------------------------------------------------------------------------

// A value: a number is a DWORD, text an SZ, an array of text a MULTI_SZ; {"type", "data"} for the rest.
nrvstore::RegValue parse_value(const std::string& name, const json& v, const std::string& path) {
    // The JSON type alone picks the registry type for the short forms; anything that is not a
    // number, text or an array goes on to the explicit form.
    if (v.is_number()) {
        // A bare number is held to 32 bits. A larger one has to be written in the explicit form
        // with the QWORD type.
        return nrvstore::RegValue::dword(name, (uint32_t)to_number(v, path, 0, UINT32_MAX));
    }
    if (v.is_string()) return nrvstore::RegValue::sz(name, v.get<std::string>());
    if (v.is_array()) {
        std::vector<std::string> strings;
        for (size_t i = 0; i < v.size(); ++i) {
            if (!v[i].is_string()) fail(path + "/" + std::to_string(i), "must be text");
            strings.push_back(v[i].get<std::string>());
        }
        return nrvstore::RegValue::multi_sz(name, strings);
    }
    Obj o(v, path);
    uint32_t type = 0;
    if (!o.num("type", &type)) fail(o.at("type"), "is required");
    const json& data = o.need("data");
    nrvstore::RegValue value;
    // Each type dictates the JSON shape its data must have, and a mismatch is refused at the data
    // key or at the offending element.
    switch (type) {
        case nrvstore::reg_sz:
        case nrvstore::reg_expand_sz:
            if (!data.is_string()) fail(o.at("data"), "must be text");
            // The type is passed along so that text declared as EXPAND_SZ is not stored as plain
            // SZ.
            value = nrvstore::RegValue::sz(name, data.get<std::string>(), type);
            break;
        case nrvstore::reg_dword:
            value = nrvstore::RegValue::dword(name, (uint32_t)to_number(data, o.at("data"), 0, UINT32_MAX));
            break;
        case nrvstore::reg_qword:
            value = nrvstore::RegValue::qword(name, to_number(data, o.at("data"), 0, UINT64_MAX));
            break;
        case nrvstore::reg_multi_sz: {
            array_at(data, o.at("data"));
            std::vector<std::string> strings;
            for (size_t i = 0; i < data.size(); ++i) {
                if (!data[i].is_string()) fail(o.at("data") + "/" + std::to_string(i), "must be text");
                strings.push_back(data[i].get<std::string>());
            }
            value = nrvstore::RegValue::multi_sz(name, strings);
            break;
        }
        case nrvstore::reg_binary: {
            array_at(data, o.at("data"));
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < data.size(); ++i) {
                // Binary data is a list of byte values, each from 0 to 255, not a text encoding;
                // the range check makes the narrowing cast lossless.
                bytes.push_back((uint8_t)to_number(data[i], o.at("data") + "/" + std::to_string(i), 0, 255));
            }
            value = nrvstore::RegValue::binary(name, bytes);
            break;
        }
        default:
            // The refusal throws, so the code after the switch runs only with a value that one of
            // the cases has filled in.
            fail(o.at("type"), "names no supported value type: " + std::to_string(type));
    }
    o.finish();
    return value;
}

// Used for both the driver's parameters and the values of a registry key. The members are walked
// directly, without an Obj, because any member name is a legitimate value name.
std::vector<nrvstore::RegValue> parse_values(const json& j, const std::string& path) {
    if (!j.is_object()) fail(path, "must be an object of values");
    std::vector<nrvstore::RegValue> values;
    for (auto it = j.begin(); it != j.end(); ++it) {
        values.push_back(parse_value(it.key(), it.value(), path + "/" + it.key()));
    }
    return values;
}

// Overrides the driver defaults key by key. The hardware ids and the parameters are replaced as
// whole lists when given, not merged with the defaults.
void parse_driver(const json& j, const std::string& path, DriverSettings* d) {
    Obj o(j, path);
    if (o.text("service_name", &d->service_name)) {
        // A separator would turn the name into a path, so both kinds of slash are refused along
        // with an empty name. The name is later copied into the kernel configuration as well.
        if (d->service_name.empty() || d->service_name.find_first_of("\\/") != std::string::npos) {
            fail(o.at("service_name"), "must be a plain name");
        }
    }
    o.text("image", &d->image);
    if (const json* v = o.get("hardware_ids")) {
        array_at(*v, o.at("hardware_ids"));
        // An empty list is accepted and leaves the driver with no hardware ids, in which case
        // driver_binds matches no function.
        d->hardware_ids.clear();
        for (size_t i = 0; i < v->size(); ++i) {
            const std::string p = o.at("hardware_ids") + "/" + std::to_string(i);
            if (!(*v)[i].is_string() || (*v)[i].get<std::string>().empty()) fail(p, "must be a hardware id");
            d->hardware_ids.push_back((*v)[i].get<std::string>());
        }
    }
    o.flag("load_at_boot", &d->load_at_boot);
    if (const json* v = o.get("parameters")) d->parameters = parse_values(*v, o.at("parameters"));
    o.finish();
}

// Turns each member into a seed made of a key path and its values. The paths are arbitrary, so the
// object is walked directly, as in parse_values.
void parse_registry(const json& j, const std::string& path, std::vector<RegistryKeySeed>* seeds) {
    if (!j.is_object()) fail(path, "must be an object of keys");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string p = path + "/" + it.key();
        // The emptiness test must come first, since front and back are undefined on an empty
        // string. Backslashes inside the path separate its parts and are fine: SOFTWARE\Vendor
        // passes, while a leading or trailing one is refused.
        if (it.key().empty() || it.key().front() == '\\' || it.key().back() == '\\') {
            fail(p, "must be a key path under HKLM");
        }
        seeds->push_back(RegistryKeySeed{it.key(), parse_values(it.value(), p)});
    }
}

void parse_faults(const json& j, const std::string& path, FaultSettings* f) {
    Obj o(j, path);
    if (const json* v = o.get("pool")) {
        array_at(*v, o.at("pool"));
        for (size_t i = 0; i < v->size(); ++i) {
            Obj r((*v)[i], o.at("pool") + "/" + std::to_string(i));
            nrvplat::PoolFailRule rule;
            // A rule that names no kind is taken as "every"; the string is preset so that the
            // chain below assigns the kind in that case too.
            std::string kind = "every";
            r.text("kind", &kind);
            using K = nrvplat::PoolFailRule::Kind;
            if (kind == "every") {
                rule.kind = K::every;
            } else if (kind == "nth") {
                rule.kind = K::nth;
            } else if (kind == "after_nth") {
                rule.kind = K::after_nth;
            } else if (kind == "chance") {
                rule.kind = K::chance;
            } else {
                fail(r.at("kind"), "must be \"every\", \"nth\", \"after_nth\" or \"chance\"");
            }
            if (r.text("tag", &rule.tag) && !rule.tag.empty() && rule.tag.size() > 5) {
                fail(r.at("tag"), "must be a pool tag of four characters");
            }
            r.num("n", &rule.n);
            // Only the two counting kinds need n, and their first occurrence is number 1, so 0 is
            // refused for them. The other kinds accept any n.
            if ((rule.kind == K::nth || rule.kind == K::after_nth) && rule.n == 0) fail(r.at("n"), "must count from 1");
            if (const json* c = r.get("chance")) {
                // The type test comes first and short-circuits, so a value that is not a number is
                // refused here and is never converted. Both 0 and 1 are allowed.
                if (!c->is_number() || c->get<double>() < 0 || c->get<double>() > 1) fail(r.at("chance"), "must be between 0 and 1");
                rule.chance = c->get<double>();
            }
            r.finish();
            f->pool.push_back(rule);
        }
    }
    std::string srb_irql;
    if (o.text("srb_irql", &srb_irql)) {
        if (srb_irql != "passive" && srb_irql != "dispatch") fail(o.at("srb_irql"), "must be \"passive\" or \"dispatch\"");
        // The two accepted words become one flag, set for "dispatch". Without the key the flag
        // keeps its default.
        f->srb_at_dispatch = srb_irql == "dispatch";
    }
    o.flag("dpc_concurrency", &f->dpc_concurrency);
    o.finish();
}

// ---- the whole -----------------------------------------------------------------------------------------

void default_pci(Scenario* s, std::vector<unsigned>* given) {
    // The topology used when the scenario has no pci section: a host bridge, one bridge at device
    // 1 of bus 0, and a function for card 0 on bus 1, in slot 1. It goes through check_topology
    // like a given one, so the bridge entry's default bus range has to cover bus 1.
    PciFunctionEntry host;
    host.vendor_id = 0x8086;
    host.device_id = 0x0C00;
    host.class_code = 0x060000;
    host.description = "Host bridge";
    host.capabilities.pcie = false;
    host.msi = false;
    s->functions.push_back(host);
    // The given list runs parallel to the functions, one entry for each push. These two bits are
    // needed here because check_topology demands a vendor and device id from a function that is
    // not a card.
    given->push_back(given_vendor | given_device);
    PciBridgeEntry port;
    port.bus = 0;
    port.device = 1;
    s->bridges.push_back(port);
    PciFunctionEntry card;
    card.bus = 1;
    card.slot = 1;
    card.card = 0;
    s->functions.push_back(card);
    // No field counts as given, so the function takes its whole identity from card 0.
    given->push_back(0);
}

// The cross-checks: locations unique and routed, cards placed once each, identities completed.
void check_topology(Scenario* s, const std::vector<unsigned>& given) {
    // Bridges and functions share this set, so a function placed on top of a bridge is caught as
    // well as two functions at one address.
    std::set<uint32_t> taken;
    auto place = [&](uint8_t b, uint8_t d, uint8_t f, const std::string& path) {
        // Packs the address into one number: bus 1, device 2, function 3 gives 0x100 | 0x10 | 0x3
        // = 0x113. The ranges enforced by parse_location keep the three parts from overlapping.
        if (!taken.insert((uint32_t)b << 8 | d << 3 | f).second) fail(path, "shares its bus, device and function with another");
    };
    for (size_t i = 0; i < s->bridges.size(); ++i) {
        const PciBridgeEntry& b = s->bridges[i];
        place(b.bus, b.device, b.function, "/pci/bridges/" + std::to_string(i));
    }
    // Bus 0 is the root and needs no bridge. Any other bus must lie in some bridge's range. As a
    // bridge's secondary bus is above its own bus, following bridges upwards reaches a lower bus
    // each time and so ends at bus 0, provided that each bridge's own bus is checked too.
    auto routed = [&](uint8_t bus) {
        if (bus == 0) return true;
        for (const PciBridgeEntry& b : s->bridges) {
            if (bus >= b.secondary && bus <= b.subordinate) return true;
        }
        return false;
    };
    for (size_t i = 0; i < s->bridges.size(); ++i) {
        if (!routed(s->bridges[i].bus)) fail("/pci/bridges/" + std::to_string(i) + "/bus", "is behind no bridge");
    }
    // Indexed by card, holding the index of the function that has it, or -1 while none does. It
    // serves both to refuse a second placement and to find cards left over at the end.
    std::vector<int> placed(s->cards.size(), -1);
    for (size_t i = 0; i < s->functions.size(); ++i) {
        PciFunctionEntry& f = s->functions[i];
        const std::string path = "/pci/functions/" + std::to_string(i);
        place(f.bus, f.device, f.function, path);
        if (!routed(f.bus)) fail(path + "/bus", "is behind no bridge");
        if (f.card) {
            // This test must precede the lookup on the next line, which uses the card number as an
            // index.
            if (*f.card >= s->cards.size()) fail(path + "/card", "names no card");
            if (placed[*f.card] >= 0) fail(path + "/card", "is placed twice");
            placed[*f.card] = (int)i;
            nrvcard::CardConfig& c = s->cards[*f.card].config;
            // A card function's identity defaults to its card's; given on the function, it wins.
            auto merge = [&](unsigned bit, auto& on_function, auto& on_card) {
                // The copy goes one way or the other, so the function and the card's configuration
                // agree afterwards. If the function gives revision 3 and the card has 1, both end
                // with 3; if the function gives none, both end with 1.
                if (given[i] & bit) {
                    on_card = on_function;
                } else {
                    on_function = on_card;
                }
            };
            merge(given_vendor, f.vendor_id, c.vendor_id);
            merge(given_device, f.device_id, c.device_id);
            merge(given_subsystem_vendor, f.subsystem_vendor_id, c.subsystem_vendor_id);
            merge(given_subsystem, f.subsystem_id, c.subsystem_id);
            merge(given_revision, f.revision, c.revision);
            // The interrupt mode has no such choice: the function's setting always replaces the
            // card's.
            c.msi = f.msi;
            // 0x018000 is the PCI class for a mass storage controller of no more specific kind. An
            // explicit class of 0 is replaced too, since its presence is not recorded.
            if (f.class_code == 0) f.class_code = 0x018000;
            if (f.description.empty()) f.description = "Mass storage controller";
        } else {
            // There is no card to supply an identity here, so presence is tested through the given
            // bits and not by comparing the values with a default.
            if (!(given[i] & given_vendor)) fail(path + "/vendor_id", "is required for a function that is not a card");
            if (!(given[i] & given_device)) fail(path + "/device_id", "is required for a function that is not a card");
            if (f.description.empty()) f.description = "PCI device";
        }
        // The node list is complete by now, because the processors section is read before this
        // check runs. A function without a numa_node is left without one.
        if (f.numa_node) {
            bool known = false;
            for (const nrvplat::NumaNode& n : s->kernel.nodes) known |= n.number == *f.numa_node;
            if (!known) fail(path + "/numa_node", "names no node");
        }
    }
    // Each card needs a function. Two cards without a pci section are refused at /cards/1, for
    // instance, because the default topology places only card 0.
    for (size_t i = 0; i < placed.size(); ++i) {
        if (placed[i] < 0) fail("/cards/" + std::to_string(i), "is placed on no PCI function");
    }
}

std::string upper(std::string s) {
    // toupper is defined only for values of unsigned char and EOF, so a plain char that may be
    // negative has to be cast first.
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

}  // namespace

// Reads the sections into one Scenario and runs the cross-checks last, once cards, functions,
// bridges and nodes are all known. Absent sections leave the defaults in place, and sections this
// parser does not interpret are put on the kept list.
static Scenario parse_scenario_checked(const json& document, nrvplat::ClockMode default_clock) {
    Scenario s;
    // Must precede the machine section, whose clock key may replace it.
    s.kernel.clock_mode = default_clock;
    Obj o(document, "");
    if (const json* v = o.get("machine")) parse_machine(*v, "/machine", &s.kernel, &s.console_verbose);
    if (const json* v = o.get("windows")) parse_windows(*v, "/windows", &s.kernel, &s.kept);
    if (const json* v = o.get("processors")) {
        parse_processors(*v, "/processors", &s.kernel);
    }
    if (const json* v = o.get("memory")) parse_memory(*v, "/memory", &s.kernel, &s.kept);
    if (const json* v = o.get("cards")) {
        array_at(*v, "/cards");
        for (size_t i = 0; i < v->size(); ++i) s.cards.push_back(parse_card((*v)[i], "/cards/" + std::to_string(i)));
    } else {
        // Only a missing section brings in the default card. An empty list means no cards, and
        // together with the default topology it is refused, because that topology has a function
        // for card 0.
        s.cards.emplace_back();
    }
    std::vector<unsigned> given;
    // A pci section replaces the default topology as a whole: the host bridge and the bridge to
    // bus 1 are not added to what the scenario lists.
    if (const json* v = o.get("pci")) {
        Obj p(*v, "/pci");
        if (const json* f = p.get("functions")) {
            array_at(*f, "/pci/functions");
            for (size_t i = 0; i < f->size(); ++i) {
                // The entry is added first so that parse_function has somewhere to write. The
                // pointer is used only during that call, so a later reallocation of the vector
                // does not affect it.
                given.push_back(0);
                s.functions.push_back(parse_function((*f)[i], "/pci/functions/" + std::to_string(i), &given.back()));
            }
        }
        if (const json* b = p.get("bridges")) {
            array_at(*b, "/pci/bridges");
            for (size_t i = 0; i < b->size(); ++i) s.bridges.push_back(parse_bridge((*b)[i], "/pci/bridges/" + std::to_string(i)));
        }
        p.finish();
    } else {
        default_pci(&s, &given);
    }
    if (const json* v = o.get("driver")) parse_driver(*v, "/driver", &s.driver);
    if (const json* v = o.get("registry")) parse_registry(*v, "/registry", &s.registry);
    if (const json* v = o.get("faults")) parse_faults(*v, "/faults", &s.faults);
    if (const json* v = o.get("factory_format")) {
        // The format is built in a local and stored only after its checks pass. Without the key,
        // the scenario's factory_format is not assigned.
        Obj f(*v, "/factory_format");
        FactoryFormat ff;
        f.num("sector_size", &ff.sector_size, 512, 4096);
        // Together with the range this leaves 512, 1024, 2048 and 4096.
        if (ff.sector_size & (ff.sector_size - 1)) fail(f.at("sector_size"), "must be a power of two");
        f.num("sector_count", &ff.sector_count, 1);
        f.flag("quick", &ff.quick);
        f.finish();
        s.factory_format = ff;
    }
    o.keep("storage", &s.kept);
    o.keep("products", &s.kept);
    o.keep("events", &s.kept);
    o.finish();
    // Besides checking, this completes the functions and the card configurations, so the scenario
    // must not be used before it has run.
    check_topology(&s, given);
    // The kernel configuration carries its own copy of the service name. It is taken after the
    // driver section, so that a name given there reaches both.
    s.kernel.service_name = s.driver.service_name;
    return s;
}

// Refusals raised by the checks pass through unchanged with their exact pointers; only exceptions
// of the JSON library are translated here.
Scenario parse_scenario(const json& document, nrvplat::ClockMode default_clock) {
    // A value read as another type than a check let through is still a refusal, never an abort.
    try {
        return parse_scenario_checked(document, default_clock);
    } catch (const json::exception& e) {
        // The JSON exception does not tell which scenario key was being read, so the refusal
        // points at the root and carries the library's message instead.
        throw ScenarioError("/", std::string("holds a value the machine cannot read: ") + e.what());
    }
}

// Kept apart from parse_scenario so that text which is not JSON is refused with a different
// message from a document whose values are wrong.
Json parse_scenario_json(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {  // parse errors, and numbers out of range (out_of_range.406)
        throw ScenarioError("/", std::string("is not JSON: ") + e.what());
    }
}

Scenario parse_scenario_text(const std::string& text, nrvplat::ClockMode default_clock) {
    return parse_scenario(parse_scenario_json(text), default_clock);
}

// An empty document takes the same route as a user's, so the default machine passes the same
// cross-checks and has its identities completed in the same way.
Scenario default_scenario(nrvplat::ClockMode clock) { return parse_scenario(json::object(), clock); }

// Lists the ids from the most to the least specific. The default host bridge, for example, ends
// with PCI\VEN_8086&DEV_0C00. In the SUBSYS part the subsystem id comes before its vendor, and hex
// digits are in upper case, which driver_binds relies on.
std::vector<std::string> hardware_ids(const PciFunctionEntry& f) {
    char ven_dev[64], subsys[32], rev[16];
    std::snprintf(ven_dev, sizeof ven_dev, "PCI\\VEN_%04X&DEV_%04X", f.vendor_id, f.device_id);
    std::snprintf(subsys, sizeof subsys, "&SUBSYS_%04X%04X", f.subsystem_id, f.subsystem_vendor_id);
    std::snprintf(rev, sizeof rev, "&REV_%02X", f.revision);
    const std::string base = ven_dev;
    return {base + subsys + rev, base + subsys, base + rev, base};
}

// Tells whether one of the driver's ids equals one of the function's. Only the driver's side is
// converted to upper case, since hardware_ids already produces it. The comparison is of whole
// strings; a driver that lists just vendor and device still matches, because that short form is
// among the function's ids.
bool driver_binds(const DriverSettings& driver, const PciFunctionEntry& function) {
    const std::vector<std::string> ids = hardware_ids(function);
    for (const std::string& wanted : driver.hardware_ids) {
        for (const std::string& id : ids) {
            if (upper(wanted) == id) return true;
        }
    }
    return false;
}

}  // namespace nrvmachine
