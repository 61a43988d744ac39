// The factory format of a blank card: through each pipeline's control device, as a factory tool sends
// them, the format geometry, the format, a wait for the job to end, and the attach.
#include "factory_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nrv/ident.h"
#include "nrv/ioctl.h"
#include "nrvplat/objects.h"

namespace nrvmachine::detail {
namespace {

// The format records as the control takes them (56 bytes each, little-endian).
constexpr size_t kRecordBytes = 56;
constexpr size_t kSectorSizeAt = 0;       // both records: sector size
constexpr size_t kOsLimitAt = 24;         // geometry out: largest formatted size in bytes
constexpr size_t kFactorySizeAt = 40;     // geometry out: factory size in bytes
constexpr size_t kSectorCountAt = 16;     // format: sector count
constexpr size_t kUuidAt = 24;            // format: the format's UUID
constexpr size_t kQuickAt = 40;           // format: no read check after erase
constexpr size_t kFastRescanAt = 41;      // format: fast rescan support level
constexpr size_t kJobIdAt = 52;           // format out: job id
constexpr uint8_t kFastRescanLevel = 1;
constexpr uint32_t kAutomaticAttachFlags = 1;
constexpr uint32_t kAttachStateIdle = 1;
constexpr uint32_t kAttachStateStarting = 2;
constexpr uint32_t kAttachStateAttached = 6;
constexpr uint32_t kAttachStateEnding = 7;
// How often a long format or attach says how far it is.
constexpr auto kProgressEvery = std::chrono::seconds(5);
// A format of the largest card the machine models ends well within this, however slow the host.
constexpr auto kFormatWait = std::chrono::minutes(30);

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// A control of the driver's portable number with one record in and out; the driver's result as errno.
int control(FILE_OBJECT* file, uint32_t portable, void* record) {
    const ULONG size = NRV_IOCTL_SIZE(portable);
    ULONG_PTR information = 0;
    const NTSTATUS st = nrvplat::io_device_control(file, NRV_IOCTL_WINDOWS_CODE(portable), record, size, record, size,
                                                   &information);
    if (NT_SUCCESS(st)) return 0;
    // The driver's status mapping, read back (private results travel as 0xC0014000 + n).
    static const struct {
        uint32_t status;
        int error;
    } known[] = {{0xC0000183u, EPERM},  {0xC0000225u, ENOENT}, {0xC0000184u, EIO},    {0xC000000Eu, ENXIO},
                 {0xC00000B5u, EAGAIN}, {0xC000009Au, ENOMEM}, {0xC0000022u, EACCES}, {0xC0000005u, EFAULT},
                 {0x80000011u, EBUSY},  {0xC00000FAu, EINVAL}, {0xC0000010u, ENOTTY}, {0xC00000A2u, EROFS}};
    const uint32_t u = (uint32_t)st;
    for (const auto& k : known)
        if (k.status == u) return k.error;
    if (u > 0xC0014000u && u <= 0xC0015000u) return (int)(u - 0xC0014000u);
    return -1;
}

std::string describe(int e) { return e > 0 ? std::strerror(e) : "the control failed"; }

std::string link_name(const std::u16string& link) { return std::string(link.begin() + link.rfind(u'\\') + 1, link.end()); }

// A format that has begun and not ended leaves this file: the next boot formats that card again.
std::string pending_marker(const std::string& root, const std::string& name) { return root + "/format-pending-" + name; }

bool format_one(const std::u16string& link, const FactoryFormat& settings, const std::string& root, bool first_boot,
                std::string* error) {
    const std::string name = link_name(link);
    const std::string marker = pending_marker(root, name);
    FILE_OBJECT* file = nullptr;
    if (!NT_SUCCESS(nrvplat::io_create(link, &file))) {
        *error = name + ": cannot open the control device";
        return false;
    }
    auto fail = [&](const std::string& why) {
        nrvplat::io_close(file);
        *error = name + ": " + why;
        return false;
    };
    ctl_channel_state state{};
    if (int e = control(file, NRV_IOCTL_GET_CHANNEL_STATE, &state); e != 0) return fail("channel state: " + describe(e));
    if (state.state != kAttachStateIdle) {
        nrvplat::io_close(file);
        if (state.state == kAttachStateAttached) ::unlink(marker.c_str());   // the format ended before the stop
        return true;  // formatted or attached already: nothing for the factory to do
    }
    // A channel that found no LEB map on its media has none to format over: lay both copies down first.
    version_info version{};
    if (int e = control(file, NRV_IOCTL_GET_VERSION_INFO, &version); e != 0) return fail("version info: " + describe(e));
    const bool blank = version.lebmap_clean == 1 && version.lebmap_upgrade == 1;
    // A card with a LEB map that did not attach keeps its data for its administrator, unless it is this
    // machine's own format that never ended.
    const bool pending = ::access(marker.c_str(), F_OK) == 0;
    if (!first_boot && !blank && !pending) {
        nrvplat::io_close(file);
        return true;
    }
    const int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (m < 0) return fail("cannot note the format in " + marker + ": " + std::strerror(errno));
    ::close(m);
    if (pending) std::fprintf(stderr, "nrv-machine: %s: the factory format of an earlier boot did not end: formatting again\n", name.c_str());
    if (blank) {
        if (int e = control(file, NRV_IOCTL_REWRITE_LEB_MAP, nullptr); e != 0) return fail("rewrite LEB map: " + describe(e));
    }
    uint8_t geometry[kRecordBytes] = {};
    store<uint32_t>(geometry + kSectorSizeAt, settings.sector_size);
    if (int e = control(file, NRV_IOCTL_FORMAT_GEOMETRY, geometry); e != 0) return fail("format geometry: " + describe(e));
    uint64_t sectors = settings.sector_count;
    if (sectors == 0) sectors = load<uint64_t>(geometry + kFactorySizeAt) / settings.sector_size;
    if (sectors == 0 || sectors > load<uint64_t>(geometry + kOsLimitAt) / settings.sector_size)
        return fail("the card's size does not allow " + std::to_string(sectors) + " sectors");
    uint8_t params[kRecordBytes] = {};
    store<uint32_t>(params + kSectorSizeAt, settings.sector_size);
    store<uint64_t>(params + kSectorCountAt, sectors);
    for (size_t i = 0; i < 16; ++i) params[kUuidAt + i] = (uint8_t)(0xA0 + i * 7 + sectors);
    params[kQuickAt] = settings.quick ? 1 : 0;
    params[kFastRescanAt] = kFastRescanLevel;
    std::fprintf(stderr, "nrv-machine: %s: factory format, %llu sectors of %u bytes\n", name.c_str(),
                 (unsigned long long)sectors, settings.sector_size);
    if (int e = control(file, NRV_IOCTL_FORMAT, params); e != 0) return fail("format: " + describe(e));
    const uint32_t job = load<uint32_t>(params + kJobIdAt);
    const auto deadline = std::chrono::steady_clock::now() + kFormatWait;
    auto report = std::chrono::steady_clock::now() + kProgressEvery;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = {};
        if (int e = control(file, NRV_IOCTL_GET_CHANNEL_STATE, &state); e != 0) return fail("channel state: " + describe(e));
        if (state.state == NRV_CHANNEL_STATE_FAILED_CODE) return fail("the channel failed during format job " + std::to_string(job));
        if (state.state == kAttachStateIdle) break;
        if (std::chrono::steady_clock::now() > deadline) return fail("format job " + std::to_string(job) + " did not end");
        if (std::chrono::steady_clock::now() > report) {
            report += kProgressEvery;
            if (state.progress >= 0) std::fprintf(stderr, "nrv-machine: %s: formatting, %d%%\n", name.c_str(), state.progress);
            else std::fprintf(stderr, "nrv-machine: %s: formatting\n", name.c_str());
        }
    }
    if (state.format_magic && state.format_result != 0)
        return fail("format job " + std::to_string(job) + " failed: " + describe(-state.format_result));
    uint32_t flags = kAutomaticAttachFlags;
    if (int e = control(file, NRV_IOCTL_ATTACH, &flags); e != 0) return fail("attach after format: " + describe(e));
    nrvplat::io_close(file);
    ::unlink(marker.c_str());
    std::fprintf(stderr, "nrv-machine: %s: formatted and attached\n", name.c_str());
    return true;
}

std::vector<std::u16string> control_links() {
    std::vector<std::u16string> links;
    static const std::u16string prefix = u"\\DosDevices\\vrc";
    for (const nrvplat::SymbolicLink& l : nrvplat::symbolic_links()) {
        if (l.name.compare(0, prefix.size(), prefix) == 0) links.push_back(l.name);
    }
    return links;
}

}  // namespace

bool factory_format(const FactoryFormat& settings, const std::string& root, bool first_boot, std::string* error) {
    bool ok = true;
    for (const std::u16string& link : control_links()) {
        std::string why;
        if (!format_one(link, settings, root, first_boot, &why)) {
            if (!error->empty()) *error += "; ";
            *error += why;
            ok = false;
        }
    }
    return ok;
}

size_t control_devices() { return control_links().size(); }

// An attach still running is waited for, saying how far it is every few seconds.
std::vector<std::string> channels_without_disk() {
    std::vector<std::string> missing;
    for (const std::u16string& link : control_links()) {
        const std::string name = link_name(link);
        FILE_OBJECT* file = nullptr;
        if (!NT_SUCCESS(nrvplat::io_create(link, &file))) {
            missing.push_back(name + ": cannot open the control device");
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + kFormatWait;
        auto report = std::chrono::steady_clock::now() + kProgressEvery;
        ctl_channel_state state{};
        std::string why;
        for (;;) {
            state = {};
            if (int e = control(file, NRV_IOCTL_GET_CHANNEL_STATE, &state); e != 0) {
                why = "channel state: " + describe(e);
                break;
            }
            // Starting, loading, replaying, or ending an attach that failed: it will move on.
            const bool settling = state.state >= kAttachStateStarting && state.state <= kAttachStateEnding &&
                                  state.state != kAttachStateAttached;
            if (!settling || std::chrono::steady_clock::now() > deadline) break;
            if (std::chrono::steady_clock::now() > report) {
                report += kProgressEvery;
                std::fprintf(stderr, "nrv-machine: %s: attaching (state %u%s)\n", name.c_str(), state.state,
                             state.progress >= 0 ? (", " + std::to_string(state.progress) + "%").c_str() : "");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        nrvplat::io_close(file);
        if (why.empty() && state.state == kAttachStateAttached) continue;
        if (why.empty()) {
            why = state.state == kAttachStateIdle ? "the channel is not attached (the driver's log says why)"
                  : state.state == NRV_CHANNEL_STATE_FAILED_CODE ? "the channel's log failed"
                  : state.state == kAttachStateEnding ? "the attach failed"
                  : state.state >= kAttachStateStarting && state.state < kAttachStateAttached
                      ? "the attach did not end (state " + std::to_string(state.state) + ")"
                      : "the channel did not start (state " + std::to_string(state.state) + ")";
        }
        missing.push_back(name + ": " + why);
    }
    return missing;
}

}  // namespace nrvmachine::detail
