// The machine's life: root check and lock, scenario, install, kernel start with the PCI model and the
// cards, device start with the driver file, power-down and power cut.
#include "nrvmachine/machine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nrvkmdf/manager.h"
#include "nrvstorage/storage.h"
#include "nrvplat/devsock.h"
#include "nrvplat/hardware.h"
#include "nrvplat/objects.h"
#include "nrvstore/registry_store.h"
#include "driver_file.h"
#include "factory_format.h"
#include "pci_model.h"

#ifndef NRV_DRIVER_IMAGE
#define NRV_DRIVER_IMAGE ""
#endif
#ifndef NRV_DEFAULT_SCENARIO
#define NRV_DEFAULT_SCENARIO ""
#endif

namespace nrvmachine {

namespace {

// Where the machine puts each card's registers and interrupts.
constexpr uint64_t bar_base = 0xF8000000ull;
constexpr uint64_t bar_stride = 0x00100000ull;
constexpr uint32_t msi_vector_base = 0x60;
constexpr uint32_t msi_vectors_per_card = 2;
constexpr uint32_t line_vector_base = 0x30;

const char* const services_key = "System\\CurrentControlSet\\Services\\";
const char* const eventlog_key = "System\\CurrentControlSet\\Services\\EventLog\\System\\";
const char* const enum_pci_key = "System\\CurrentControlSet\\Enum\\PCI\\";

// The pumped clock keeps pace with real time, so a time-out inside a sequence means what it would mean
// on a real clock, however slow the host (a sanitizer build) runs the work before it.
constexpr uint64_t pump_step_100ns = 2'000;  // 200 µs
constexpr auto pump_period = std::chrono::microseconds(200);

std::string errno_text(int e) { return std::strerror(e); }

// Moves a manual clock while a driver sequence runs on the calling thread.
class ClockPump {
public:
    explicit ClockPump(bool on) {
        if (!on || !nrvplat::kernel_running() || nrvplat::clock_mode() != nrvplat::ClockMode::manual) return;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(pump_period);
                nrvplat::clock_advance(pump_step_100ns);
            }
        });
    }
    ~ClockPump() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool make_dir(const std::string& path, mode_t mode, std::string* error) {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
    *error = "cannot create " + path + ": " + errno_text(errno);
    return false;
}

bool make_dirs(const std::string& path, std::string* error) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (!make_dir(path.substr(0, at), 0755, error)) return false;
    }
    return make_dir(path, 0755, error);
}

bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Written beside and renamed, so a reader (or a running image) never sees half a file.
bool write_file(const std::string& path, const std::string& data, std::string* error) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out.flush()) {
            *error = "cannot write " + tmp;
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + ": " + errno_text(errno);
        return false;
    }
    return true;
}

bool older(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec < b.st_mtim.tv_sec || (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// Stable per location: the parent bus and the device/function, as the bus driver derives it.
std::string instance_id(const PciFunctionEntry& f) {
    char text[32];
    std::snprintf(text, sizeof text, "3&%08X&0&%02X", 0x11583659u ^ (uint32_t)f.bus << 16, (unsigned)(f.device << 3 | f.function));
    return text;
}

// The disks the scenario's storage inventory holds come before the card's (one system disk by default).
unsigned inventory_disks(const Scenario& s) {
    for (const auto& [path, value] : s.kept) {
        if (path != "/storage") continue;
        auto it = value.find("disks");
        if (it != value.end() && it->is_array()) return (unsigned)it->size();
    }
    return 1;
}

bool is_generic_disk(WDFDEVICE child) {
    for (const std::u16string& id : nrvkmdf::record(child).identity.compatible_ids)
        if (id == u"GenDisk") return true;
    return false;
}

// The disk class binds to each generic disk child as it starts, and lets go before it is removed.
void hook_disk_class() {
    nrvkmdf::ChildHooks hooks;
    hooks.started = [](WDFDEVICE child) {
        if (!is_generic_disk(child)) return;
        nrvstorage::DiskInfo info;
        const NTSTATUS st = nrvstorage::bind_disk(WdfDeviceWdmGetDeviceObject(child), &info);
        if (NT_SUCCESS(st)) {
            std::fprintf(stderr, "nrv-machine: PhysicalDrive%u: %llu sectors of %u bytes (%s%s)\n", info.number,
                         (unsigned long long)info.sectors, info.sector_size, info.vendor.c_str(), info.product.c_str());
        } else {
            std::fprintf(stderr, "nrv-machine: the disk class could not bind to a disk: status 0x%08X\n", (unsigned)st);
        }
    };
    hooks.removing = [](WDFDEVICE child) { nrvstorage::unbind_disk(WdfDeviceWdmGetDeviceObject(child)); };
    nrvkmdf::set_child_hooks(hooks);
}

// Images left mapped by a power cut: threads are blocked in their code, and their globals stay as the cut
// left them.
std::mutex g_images_mu;
std::set<void*> g_abandoned_images;

void abandon_image(void* image) {
    if (!image) return;
    std::lock_guard<std::mutex> l(g_images_mu);
    g_abandoned_images.insert(image);
}

// dlopen of the installed file. Once an image of that file was abandoned, dlopen would answer it again:
// the driver is then loaded from a private copy (a file of its own is a new image), removed at once.
void* load_image(const std::string& path, std::string* why) {
    bool stale = false;
    if (void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        {
            std::lock_guard<std::mutex> l(g_images_mu);
            stale = g_abandoned_images.count(loaded) != 0;
        }
        ::dlclose(loaded);
    }
    if (!stale) {
        void* image = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!image) {
            const char* e = ::dlerror();
            *why = e ? e : "unknown error";
        }
        return image;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "nrv-image-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        *why = "cannot make a folder for a fresh copy of the image: " + errno_text(errno);
        return nullptr;
    }
    const std::string copy = folder + "/" + std::filesystem::path(path).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(path, copy, ec);
    void* image = ec ? nullptr : ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (ec) {
        *why = "cannot copy the image to " + copy + ": " + ec.message();
    } else if (!image) {
        const char* e = ::dlerror();
        *why = e ? e : "unknown error";
    }
    std::filesystem::remove_all(folder, ec);
    return image;
}

void print_violation(unsigned index, const nrvcard::Violation& v) {
    std::fprintf(stderr, "nrv-machine: card %u: protocol %s %s: %s\n", index, v.warning ? "warning" : "violation",
                 v.check.c_str(), v.detail.c_str());
}

}  // namespace

std::string build_driver_image() { return NRV_DRIVER_IMAGE; }

// The Windows programs the collector starts, where Windows keeps them: "place=built program|..." with
// places below the root. Each is a link to this build's program, made again at every boot.
static bool link_outside_programs(const std::string& root, std::string* error) {
    const std::string list = NRV_OUTSIDE_PROGRAMS;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        start = end + 1;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq + 1 == entry.size()) continue;
        const std::string place = root + "/" + entry.substr(0, eq), program = entry.substr(eq + 1);
        if (!make_dirs(place.substr(0, place.rfind('/')), error)) return false;
        ::unlink(place.c_str());
        if (::symlink(program.c_str(), place.c_str()) != 0) {
            *error = "cannot link " + place + " to " + program + ": " + errno_text(errno);
            return false;
        }
    }
    return true;
}
std::string build_default_scenario() { return NRV_DEFAULT_SCENARIO; }

// ---- Root and lock -------------------------------------------------------------------------------------

RootLock::~RootLock() { release(); }

void RootLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RootLock::acquire(const std::string& root, std::string* error) {
    release();
    if (root.empty()) {
        *error = "no root folder given";
        return false;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(root.c_str(), 0700) != 0 || ::stat(root.c_str(), &st) != 0) {
            *error = "cannot create the root " + root + ": " + errno_text(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the root " + root + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = "the root " + root + " is not owned by the caller";
        return false;
    }
    // The flash files hold the whole disk, the board image and the registry its settings: the owner's alone,
    // whoever made the root.
    if ((st.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
        *error = "cannot make the root " + root + " private: " + errno_text(errno);
        return false;
    }
    // The device sockets are the machine owner's alone.
    const std::string dev = root + "/dev";
    if (!make_dir(dev, 0700, error)) return false;
    if (::lstat(dev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *error = dev + " is not a folder of the caller";
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dev.c_str(), 0700) != 0) {
        *error = "cannot make " + dev + " private: " + errno_text(errno);
        return false;
    }
    if (!make_dir(root + "/lock", 0700, error)) return false;
    const std::string path = root + "/lock/machine";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + errno_text(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        *error = e == EWOULDBLOCK ? "another machine runs on the root " + root : "cannot lock " + path + ": " + errno_text(e);
        return false;
    }
    fd_ = fd;
    return true;
}

// ---- Machine ---------------------------------------------------------------------------------------------

Machine::Machine() : companion_(std::make_unique<nrvstorage::FakeCompanion>()) {}

Machine::~Machine() {
    if (cut_.load()) {
        power_cut();
    } else {
        power_down();
    }
}

nrvcard::Card& Machine::card(unsigned index) {
    for (MachineCard& c : cards_) {
        if (c.index == index) return *c.card;
    }
    throw std::out_of_range("no card " + std::to_string(index));
}

bool Machine::stopping(std::string* error) const {
    if (!stop_requested_.load()) return false;
    *error = "the boot was stopped";
    return true;
}

bool Machine::open(const std::string& root, const BootOptions& options, std::string* error) {
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    options_ = options;
    if (!lock_.acquire(root_, error)) return false;
    if (!prepare_scenario(options, error) || !install(error) || !write_registry(error) || stopping(error)) {
        lock_.release();
        return false;
    }
    return true;
}

bool Machine::prepare_scenario(const BootOptions& options, std::string* error) {
    const std::string path = root_ + "/" + scenario_file;
    std::string text, why;
    struct stat st {};
    if (options.scenario) {
        text = options.scenario->dump(2) + "\n";
        if (!write_file(path, text, error)) return false;
    } else if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string fallback = build_default_scenario();
        if (fallback.empty() || !read_file(fallback, &text)) text = "{}\n";
        if (!write_file(path, text, error)) return false;
    } else if (!read_regular_file(path, max_scenario_bytes, &text, &why)) {
        *error = path + " " + why;
        return false;
    }
    try {
        scenario_ = parse_scenario_text(text, options.default_clock);
    } catch (const ScenarioError& e) {
        *error = path + ": " + e.what();
        return false;
    }
    return true;
}

bool Machine::install(std::string* error) {
    const std::string target = root_ + "/" + installed_driver_path;
    if (!make_dirs(target.substr(0, target.rfind('/')), error)) return false;
    if (!make_dir(root_ + "/flash", 0700, error)) return false;
    std::string source = options_.driver_image;
    if (source.empty()) source = scenario_.driver.image;
    if (source.empty()) source = build_driver_image();
    struct stat src {}, dst {};
    const bool have_source = !source.empty() && ::stat(source.c_str(), &src) == 0;
    const bool have_target = ::stat(target.c_str(), &dst) == 0;
    if (have_source && (!have_target || older(dst, src))) {
        std::string image;
        if (!read_file(source, &image)) {
            *error = "cannot read the driver image " + source;
            return false;
        }
        if (!write_file(target, image, error)) return false;
        // The installed file takes the image's time, so "older" compares the images themselves.
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
        ::chmod(target.c_str(), 0755);
    } else if (!have_target && scenario_.driver.load_at_boot) {
        *error = source.empty() ? "no driver image to install" : "the driver image " + source + " is missing";
        return false;
    }
    if (!link_outside_programs(root_, error)) return false;
    // Sockets of an earlier run are stale: nothing serves them now.
    if (DIR* d = ::opendir((root_ + "/dev").c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string p = root_ + "/dev/" + e->d_name;
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.c_str());
        }
        ::closedir(d);
    }
    return true;
}

bool Machine::write_registry(std::string* error) {
    using nrvstore::RegValue;
    nrvstore::RegistryStore store(root_);
    const std::string service = services_key + scenario_.driver.service_name;
    nrvstore::RegKeyInfo info;
    first_boot_ = store.open_key(service, &info) == -ENOENT;
    int rc = 0;
    std::string failed_key;
    auto create = [&](const std::string& key) {
        bool created = false;
        if (rc == 0) rc = store.create_key(key, false, &info, &created);
        if (rc != 0 && failed_key.empty()) failed_key = key;
    };
    // A values file of a key the machine writes that does not parse is kept aside, as a refused flash
    // image is, and the key written again: a damaged file must not fail every boot from now on.
    auto set = [&](const std::string& key, const RegValue& value) {
        if (rc != 0) return;
        rc = store.set_value(key, value);
        std::string aside;
        if (rc == -EIO && store.set_aside_damaged(key, &aside) == 0 && !aside.empty()) {
            std::fprintf(stderr, "nrv-machine: %s does not parse: kept as %s, the key is written again\n",
                         store.values_path(key).c_str(), aside.c_str());
            rc = store.set_value(key, value);
        }
        if (rc != 0 && failed_key.empty()) failed_key = key;
    };
    create(service);
    set(service, RegValue::sz("ImagePath", "\\SystemRoot\\System32\\drivers\\quarneta_hxl.sys", nrvstore::reg_expand_sz));
    set(service, RegValue::dword("Type", 1));
    set(service, RegValue::dword("Start", 3));
    create(service + "\\Parameters");
    if (first_boot_) {
        for (const RegValue& v : scenario_.driver.parameters) set(service + "\\Parameters", v);
        for (const RegistryKeySeed& seed : scenario_.registry) {
            create(seed.path);
            for (const RegValue& v : seed.values) set(seed.path, v);
        }
    }
    const std::string source = eventlog_key + scenario_.driver.service_name;
    create(source);
    set(source, RegValue::sz("EventMessageFile", "%SystemRoot%\\System32\\drivers\\quarneta_hxl.sys", nrvstore::reg_expand_sz));
    set(source, RegValue::dword("TypesSupported", 7));
    // Bridges are functions of the bus too: the enumeration lists them with the others.
    std::vector<PciFunctionEntry> listed = scenario_.functions;
    for (const PciBridgeEntry& b : scenario_.bridges) listed.push_back(detail::bridge_function(b));
    std::vector<std::string> instance_keys;
    for (const PciFunctionEntry& f : listed) {
        const std::vector<std::string> ids = hardware_ids(f);
        // The key is named by the id without its bus prefix: Enum\PCI\VEN_...\<instance>.
        const std::string key = enum_pci_key + ids[0].substr(ids[0].find('\\') + 1) + "\\" + instance_id(f);
        instance_keys.push_back(key);
        char location[64];
        std::snprintf(location, sizeof location, "PCI bus %u, device %u, function %u", f.bus, f.device, f.function);
        create(key);
        set(key, RegValue::multi_sz("HardwareID", ids));
        set(key, RegValue::sz("DeviceDesc", f.description));
        set(key, RegValue::dword("Address", (uint32_t)f.device << 16 | f.function));
        set(key, RegValue::dword("BusNumber", f.bus));
        set(key, RegValue::sz("LocationInformation", location));
        if (f.slot) set(key, RegValue::dword("UINumber", *f.slot));
    }
    if (rc != 0) {
        const std::string file = store.values_path(failed_key);
        *error = "cannot write the machine's registry key " + failed_key + " (" +
                 (file.empty() ? root_ + "/registry" : file) + "): " + errno_text(-rc);
        return false;
    }
    rc = store.clear_volatile();
    if (rc != 0) {
        *error = "cannot clear the volatile registry keys under " + root_ + "/registry-volatile: " + errno_text(-rc);
        return false;
    }
    // What this boot found on the bus is present until the next boot clears the volatile tree.
    for (const std::string& key : instance_keys) {
        bool created = false;
        rc = store.create_key(key + "\\Control", true, &info, &created);
        if (rc != 0) {
            *error = "cannot write the machine's volatile registry key " + key + "\\Control under " + root_ +
                     "/registry-volatile: " + errno_text(-rc);
            return false;
        }
    }
    return true;
}

bool Machine::kernel_start(std::string* error) {
    if (kernel_up_) return true;
    if (stopping(error)) return false;
    if (nrvplat::kernel_running()) {
        *error = "a kernel runs in this process already";
        return false;
    }
    nrvplat::KernelConfig config = scenario_.kernel;
    config.root = root_;
    nrvplat::kernel_start(config);
    nrvplat::attach_thread("machine");
    machine_thread_ = std::this_thread::get_id();
    kernel_up_ = true;
    cut_ = false;
    for (const nrvplat::PoolFailRule& rule : scenario_.faults.pool) pool_rules_.push_back(nrvplat::add_pool_fail_rule(rule));
    if (scenario_.faults.dpc_concurrency) nrvplat::set_dpc_concurrency(true);
    for (const PciBridgeEntry& b : scenario_.bridges) nrvplat::pci_attach(b.bus, b.device, b.function, detail::make_bridge_space(b));
    unsigned placed = 0;
    for (const PciFunctionEntry& f : scenario_.functions) {
        if (!f.card) {
            nrvplat::pci_attach(f.bus, f.device, f.function, detail::make_function_space(f));
            continue;
        }
        MachineCard mc;
        mc.index = *f.card;
        mc.function = &f;
        mc.bar_physical = bar_base + bar_stride * placed;
        mc.vector = f.msi ? msi_vector_base + msi_vectors_per_card * placed : line_vector_base + scenario_.cards[*f.card].config.interrupt_line;
        ++placed;
        nrvcard::CardConfig config_card = scenario_.cards[*f.card].config;
        config_card.bar_address = (uint32_t)mc.bar_physical;
        mc.card = std::make_unique<nrvcard::Card>(config_card);
        nrvcard::Card* card = mc.card.get();
        const unsigned index = mc.index;
        card->set_violation_handler([index](const nrvcard::Violation& v) { print_violation(index, v); });
        card->set_flash_folder(root_ + "/flash/card" + std::to_string(index));
        const std::shared_ptr<std::atomic<bool>> link_down = mc.link_down;
        if (auto space = std::dynamic_pointer_cast<nrvplat::PlainConfigSpace>(card->config_space())) {
            detail::apply_capabilities(*space, f);
            // Behind a disabled link the card is cut off from the host: nothing reaches its registers and
            // nothing of its own reaches the host, so a card that runs by itself holds still until the link
            // is back. Its configuration space stays reachable, so that the link can be enabled again.
            const bool threaded = config_card.run_mode == nrvcard::RunMode::threaded;
            space->on_link_change = [card, link_down, threaded](bool down) {
                link_down->store(down);
                if (threaded) card->set_run_mode(down ? nrvcard::RunMode::stepped : nrvcard::RunMode::threaded);
            };
        }
        card->attach(f.bus, f.device, f.function);
        const bool crash = options_.crash_after > 0;
        if (!nrvplat::mmio_register(
                mc.bar_physical, card->bar_size(),
                [card, link_down](uint64_t offset) { return link_down->load() ? 0xFFFFFFFFu : card->mmio_read32(offset); },
                [this, card, crash, link_down](uint64_t offset, uint32_t value) {
                    if (link_down->load()) return;
                    card->mmio_write32(offset, value);
                    // Media work runs inside the write in inline mode: that is when the power goes, and
                    // from then on no driver code runs.
                    if (crash && card->power_lost() && !cut_.exchange(true)) nrvplat::halt(machine_thread_);
                })) {
            *error = "cannot map the registers of card " + std::to_string(index);
            cards_.push_back(std::move(mc));
            teardown();
            return false;
        }
        mc.bar_registered = true;
        const uint32_t vector = mc.vector;
        const bool msi = f.msi;
        card->set_interrupt_sink([vector, msi, link_down](unsigned message) {
            if (!link_down->load()) nrvplat::irq_raise(msi ? vector + message : vector);
        });
        for (const nrvcard::Fault& fault : scenario_.cards[*f.card].faults) card->inject(fault);
        if (crash) {
            // The power goes at the N-th media operation: the page being programmed is torn, the block
            // being erased is left partly erased.
            nrvcard::Fault cut;
            cut.kind = nrvcard::FaultKind::power_cut;
            cut.where.pipeline = nrvcard::any;
            cut.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
            cut.when.media_ops = options_.crash_after;
            cut.power_cut = nrvcard::PowerCutMode::torn;
            card->inject(cut);
        }
        cards_.push_back(std::move(mc));
    }
    return true;
}

bool Machine::device_start(std::string* error) {
    if (!kernel_up_) {
        *error = "the kernel is not started";
        return false;
    }
    if (stopping(error)) return false;
    if (!devices_up_ && scenario_.driver.load_at_boot && !start_devices(error)) return false;
    if (stopping(error)) return false;
    // Served last: a program's request must find the control queue started, on its own thread.
    std::string why;
    if (!nrvplat::start_device_sockets(root_ + "/dev", ::geteuid(), &why)) {
        *error = "cannot serve the device sockets: " + why;
        return false;
    }
    return true;
}

bool Machine::start_devices(std::string* error) {
    ClockPump pump(options_.pump_clock);
    const std::string path = root_ + "/" + installed_driver_path;
    // The event log names the driver's records by the provider its manifest gives.
    std::string provider;
    GUID provider_guid{};
    if (detail::manifest_provider(path, &provider, &provider_guid)) nrvplat::set_provider_name(provider_guid, provider);
    std::string why;
    image_ = load_image(path, &why);
    if (!image_) {
        *error = "cannot load the driver " + path + ": " + why;
        return false;
    }
    auto entry = (nrvkmdf::DriverEntryFn)::dlsym(image_, "DriverEntry");
    if (!entry) {
        *error = "the driver " + path + " has no DriverEntry";
        return false;
    }
    entry_status_ = nrvkmdf::load_driver(entry, scenario_.driver.service_name);
    if (!NT_SUCCESS(entry_status_)) {
        char text[96];
        std::snprintf(text, sizeof text, "DriverEntry failed with status 0x%08X", (unsigned)entry_status_);
        *error = text;
        return false;
    }
    driver_loaded_ = true;
    nrvstorage::StorageOptions storage;
    storage.dev_dir = root_ + "/dev";
    storage.first_number = inventory_disks(scenario_);
    storage.srb_at_dispatch = scenario_.faults.srb_at_dispatch;
    nrvstorage::storage_start(storage);
    hook_disk_class();
    device_status_.clear();
    for (const PciFunctionEntry& f : scenario_.functions) {
        if (!driver_binds(scenario_.driver, f)) continue;
        if (stopping(error)) break;
        nrvkmdf::PciDevice d;
        d.bus = f.bus;
        d.device = f.device;
        d.function = f.function;
        d.hardware_id = hardware_ids(f)[0];
        d.instance_id = instance_id(f);
        d.ui_number = f.slot;
        d.numa_node = f.numa_node;
        d.msi = f.msi;
        d.messages = 1;
        for (const MachineCard& mc : cards_) {
            if (mc.function != &f) continue;
            d.bar_physical = mc.bar_physical;
            d.bar_length = mc.card->bar_size();
            d.vector = mc.vector;
            d.messages = f.msi ? mc.card->config().pipelines : 1;
        }
        device_status_.push_back(nrvkmdf::add_device(d));
    }
    nrvkmdf::settle();
    devices_up_ = true;
    if (scenario_.factory_format) {
        std::string why;
        const bool formatted = detail::factory_format(*scenario_.factory_format, root_, first_boot_, &why);
        nrvkmdf::settle();
        if (!formatted) {
            *error = "factory format: " + why;
            return false;
        }
    }
    without_disk_ = detail::channels_without_disk();
    size_t pipelines = 0;
    for (const MachineCard& mc : cards_) pipelines += mc.card->config().pipelines;
    if (const size_t served = detail::control_devices(); served < pipelines) {
        without_disk_.push_back(std::to_string(pipelines - served) + " of the cards' " + std::to_string(pipelines) +
                                " pipeline(s): the driver made no control device for them (its log says why)");
    }
    return true;
}

bool Machine::poll_power_cut() {
    if (cut_.load()) return true;
    if (options_.crash_after == 0) return false;
    for (MachineCard& mc : cards_) {
        if (mc.card && mc.card->power_lost() && !cut_.exchange(true)) nrvplat::halt(machine_thread_);
    }
    return cut_.load();
}

void Machine::teardown() {
    devices_up_ = false;
    if (!kernel_up_) return;
    // The programs' handles go first, while the driver can still answer their closes.
    nrvplat::stop_device_sockets();
    bool cut = false;
    {
        ClockPump pump(options_.pump_clock);
        if (driver_loaded_) {
            // The companion's requests end first. The disk class flushes and shuts each disk down before
            // the devices leave D0, and lets go of them before they are removed; the departure call of D0
            // exit drops the companion's open counts, and it leaves before the devices are removed.
            // The power can go in any of these steps (the checkpoint's programs): from then on no driver
            // code runs, and nothing waits for what the halted threads or the dark card would have done.
            // With a cut armed they run on a kernel thread of their own, which the halt blocks for good
            // wherever it stands (this thread, the survivor, would wait there for the card for ever).
            const std::function<void()> steps[] = {
                [this] { companion_->quiesce(); },
                [] { nrvstorage::shutdown_disks(); },
                [] { nrvkmdf::power_down(); },
                [this] { companion_->leave(); },
                [] { nrvkmdf::set_child_hooks({}); },
                [] { nrvstorage::storage_stop(); },
                [] { nrvkmdf::remove_devices(); },
                [] { nrvkmdf::unload_driver(); },
            };
            std::atomic<bool> done{false};
            auto run_steps = [&] {
                for (const auto& step : steps) {
                    if (cut_.load()) break;
                    step();
                }
                done = true;
            };
            if (options_.crash_after == 0) {
                run_steps();
            } else {
                std::thread down([&] {
                    nrvplat::attach_thread("machine power-down");
                    run_steps();
                    nrvplat::detach_thread();
                });
                while (!done.load() && !poll_power_cut()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                nrvplat::join_or_abandon(down);
            }
            cut = poll_power_cut();
            if (!cut) driver_loaded_ = false;
        }
        if (!cut) {
            nrvkmdf::reset();
            unwire_cards();
            nrvplat::irq_settle();
        }
    }
    if (cut) {
        teardown_after_cut();
        return;
    }
    // An image with threads or queued work left stays mapped, as on Windows.
    const bool pending = nrvplat::live_system_threads() || nrvplat::pending_dpcs() || nrvplat::pending_system_work();
    stop_kernel();
    if (image_ && !pending) ::dlclose(image_);
    image_ = nullptr;
}

void Machine::unwire_cards() {
    for (MachineCard& mc : cards_) {
        if (mc.bar_registered) nrvplat::mmio_unregister(mc.bar_physical);
        mc.bar_registered = false;
        mc.card->set_interrupt_sink(nullptr);
    }
}

void Machine::stop_kernel() {
    for (int id : pool_rules_) nrvplat::remove_pool_fail_rule(id);
    pool_rules_.clear();
    if (scenario_.faults.dpc_concurrency) nrvplat::set_dpc_concurrency(false);
    // The cards outlive the driver, not the kernel their threads and clock belong to; destroying one
    // saves its flash.
    for (MachineCard& mc : cards_) mc.card->detach();
    cards_.clear();
    nrvplat::pci_clear();
    nrvplat::detach_thread();
    nrvplat::kernel_stop();
    kernel_up_ = false;
}

void Machine::power_down() {
    down_by_cut_ = cut_.load();
    if (!down_by_cut_) teardown();
    // A cut inside the teardown (the shutdown checkpoint) ended it as any other cut.
    if (cut_.load()) {
        down_by_cut_ = true;
        power_cut();
    }
}

void Machine::power_cut() {
    cut_ = true;
    if (kernel_up_) {
        // The cards go dark (a card's other pipeline with it) and the kernel halts: every driver thread
        // blocks at its next kernel call and no callback of the driver starts again.
        for (MachineCard& mc : cards_) mc.card->power_cut(nrvcard::PowerCutMode::atomic);
        if (!nrvplat::halted()) nrvplat::halt(machine_thread_);
        teardown_after_cut();
    }
    cut_ = false;
    // The root is free for the next boot, in this process or another.
    lock_.release();
}

// Everything goes without the driver: the programs' and the disks' connections end, the framework's and
// the storage stand-in's threads are joined or, blocked in the driver, abandoned; the flash is closed as
// the cut left it; the image stays mapped and is never used again.
void Machine::teardown_after_cut() {
    devices_up_ = false;
    nrvplat::stop_device_sockets();
    nrvkmdf::set_child_hooks({});
    nrvstorage::storage_stop();
    nrvkmdf::reset();
    if (driver_loaded_) abandon_image(image_);
    driver_loaded_ = false;
    image_ = nullptr;
    unwire_cards();
    stop_kernel();
}

bool Machine::sleep_resume() {
    if (!devices_up_ || !driver_loaded_ || cut_.load()) return false;
    ClockPump pump(options_.pump_clock);
    const bool resumed = nrvkmdf::sleep_resume();
    nrvkmdf::settle();
    return resumed;
}

bool Machine::reboot(std::string* error) {
    power_down();
    // A power cut let the root go: the machine takes it again, as any next boot would.
    if (!lock_.held() && (root_.empty() || !lock_.acquire(root_, error))) {
        if (root_.empty()) *error = "the machine is not open";
        return false;
    }
    if (!write_registry(error)) return false;
    return boot(error);
}

}  // namespace nrvmachine
