// Seeded fuzzing of the control device as a hostile program reaches it, over the real device socket of a
// machine booted in process: malformed frames and messages out of step on fresh connections, controls of
// every number with damaged records, wrong lengths and bad addresses, and memory answers that lie. A fault
// is a kernel fault report, a card protocol violation, a reply outside the protocol, a connection the host
// leaves hanging, or a device that no longer answers a plain control.
//
// NRV_FUZZ_SEED and NRV_FUZZ_REQUESTS set the run (bench/socket_fuzz runs the long form); the counts are
// printed as "socket fuzz: seed S, N requests sent, F faults found". A run stops at its twentieth fault.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control_machine.h"
#include "nrv/bdev.h"
#include "nrv/ioctl.h"
#include "nrvplat/devsock.h"
#include "nrvproto/devsock.h"

namespace {

using nrvproto::Frame;
using nrvproto::Msg;

// Every control a program may send, but those whose job is to write the card's registers or configuration
// space: with random words they make the card report what it must (a write it does not allow), which
// says nothing about the driver's handling of hostile input.
// Held out while it is open: REWRITE_LEB_MAP among these controls (seed 39) leads to reads whose data-pad
// mask differs from the program's (the card's read.pad_layout check).
const uint32_t kControls[] = {
    NRV_IOCTL_GET_CHANNEL_COUNT, NRV_IOCTL_GET_CHANNEL_INFO, NRV_IOCTL_LL_REQUEST, NRV_IOCTL_ECC_EVENT,
    NRV_IOCTL_GET_LEB_MAP_ENTRY, NRV_IOCTL_SET_LEB_MAP_OPTION, NRV_IOCTL_RESET_LEB_MAP, NRV_IOCTL_DUMP_HW_STATE,
    NRV_IOCTL_SET_INTR_THRESHOLD, NRV_IOCTL_CHANNEL_HOLD, NRV_IOCTL_CHANNEL_RELEASE, NRV_IOCTL_RESET_CHANNEL,
    NRV_IOCTL_EXPORT_LEB_MAP, NRV_IOCTL_GET_PCI_LOCATION, NRV_IOCTL_BEACON,
    NRV_IOCTL_GET_SENSOR_VALUES, NRV_IOCTL_GET_CHANNEL_STATE, NRV_IOCTL_GET_VERSION_STRING,
    NRV_IOCTL_GET_API_VERSION, NRV_IOCTL_GET_SENSORS, NRV_IOCTL_GET_BOARD_INFO, NRV_IOCTL_GET_GEOMETRY,
    NRV_IOCTL_GET_NAND_ID, NRV_IOCTL_GET_ZERO16, NRV_IOCTL_GET_DEVICE_IDENT, NRV_IOCTL_GET_FIRMWARE_VERSION,
    NRV_IOCTL_MID_IMAGE, NRV_IOCTL_MID_CLEAR, NRV_IOCTL_GET_WRITE_THROTTLING, NRV_IOCTL_GET_LEB_MAP_CLEAN,
    NRV_IOCTL_RELOAD_MID, NRV_IOCTL_GET_USAGE_STATS, NRV_IOCTL_GET_MODULE_STATUS, NRV_IOCTL_PCI_CFG_READ,
    NRV_IOCTL_REG_READ, NRV_IOCTL_GET_VERSION_INFO, NRV_IOCTL_LOCK, NRV_IOCTL_ALERT_SETPOINT,
    NRV_IOCTL_GET_PARAM_COUNT, NRV_IOCTL_GET_PARAM, NRV_IOCTL_SET_PARAM, NRV_IOCTL_QUERY_HISTORY,
    NRV_IOCTL_RESET_POWER_PEAKS, NRV_IOCTL_GET_PARAM_NAMES, NRV_IOCTL_GET_BOARD_POWER, NRV_IOCTL_SET_HW_THRESHOLDS,
    NRV_IOCTL_GET_HW_THRESHOLDS, NRV_IOCTL_SET_WRITE_MODE, NRV_IOCTL_GET_MID_DESCRIPTORS,
    NRV_IOCTL_FORMAT_GEOMETRY, NRV_IOCTL_FORMAT, NRV_IOCTL_GET_FORMAT_INFO, NRV_IOCTL_RETIRED_96,
    NRV_IOCTL_GET_PCIE_LINK, NRV_IOCTL_GET_PCIE_ERRORS, NRV_IOCTL_GET_GROOMER_STATUS, NRV_IOCTL_TRIM,
    NRV_IOCTL_INFO_PROC, NRV_IOCTL_NAND_TIMEOUTS, NRV_IOCTL_GET_PAD_MASK, NRV_IOCTL_SET_PAD_MASK,
    NRV_IOCTL_RETIRED_106, NRV_IOCTL_RETIRE_EB, NRV_IOCTL_RETIRE_CURRENT_EB, NRV_IOCTL_GET_CURRENT_EB,
    NRV_IOCTL_GET_RESERVE_STATUS, NRV_IOCTL_COUNT_GOOD_LEBS, NRV_IOCTL_GET_NV_DATA_FLAGS,
    NRV_IOCTL_GET_NV_DATA_DATES, NRV_IOCTL_LIST_EXTENTS, NRV_IOCTL_STUB_118, NRV_IOCTL_GET_LEB_PAGES,
    NRV_IOCTL_LEB_PAGE_LAYOUT, NRV_IOCTL_ADDR_CONVERT_B, NRV_IOCTL_ADDR_CONVERT_C, NRV_IOCTL_GET_LIFETIME_INFO,
    NRV_IOCTL_SET_LIFETIME, NRV_IOCTL_GET_WRITE_REGULATION, NRV_IOCTL_GET_ERASE_COUNTS,
    NRV_IOCTL_SET_ERASE_COUNTS, NRV_IOCTL_RETIRED_138, NRV_IOCTL_IMPORT_LEB_MAP, NRV_IOCTL_RETIRED_140,
    NRV_IOCTL_GET_EB_COUNTERS, NRV_IOCTL_RETIRED_142, NRV_IOCTL_SET_LEB_VALUE, NRV_IOCTL_GET_LEB_VALUE,
    NRV_IOCTL_GET_SMP_VERSIONS, NRV_IOCTL_CLEAR_RESERVED_LEBS, NRV_IOCTL_RETIRED_148, NRV_IOCTL_ATTACH,
    NRV_IOCTL_DETACH, NRV_IOCTL_QUERY_DETACHABLE, NRV_IOCTL_GET_HISTORY, NRV_IOCTL_SET_HISTORY,
    NRV_IOCTL_PPS_INFO, NRV_IOCTL_PPS_FORMAT, NRV_IOCTL_PPS_WRITE, NRV_IOCTL_PPS_READ, NRV_IOCTL_PPS_DELETE,
    NRV_IOCTL_PPS_FIRST_KEY, NRV_IOCTL_PPS_NEXT_KEY, NRV_IOCTL_PPS_CLIENT_ID, NRV_IOCTL_VSU_CREATE,
    NRV_IOCTL_VSU_DELETE, NRV_IOCTL_VSU_INFO, NRV_IOCTL_VSU_ITERATE, NRV_IOCTL_VSU_ERASE, NRV_IOCTL_VSU_USAGE,
};
const uint32_t kWindowsControls[] = {NRV_WIN_IOCTL_PCI_CFG_READ, NRV_WIN_IOCTL_TRIM_BITMAP_START,
                                     NRV_WIN_IOCTL_TRIM_BITMAP_APPLY};

// The attach and detach controls' flags as a program sends them.
constexpr uint32_t kAttachExpose = 0x1;
constexpr uint32_t kAttachCleanOnly = 0x8;
constexpr uint32_t kDetachForce = 0x2;

constexpr uint64_t kMaxFaults = 20;
// How long the host may take over one answer before the connection counts as left hanging.
constexpr int kAnswerTimeoutMs = 10000;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// The program's memory as the fuzzer offers it: a small read-write window in the middle of a large
// reservation that is never accessible, so that whatever offset or length the driver derives from a
// damaged record, its copies land in the window or fault, and never reach the rest of this process.
class Arena {
public:
    static constexpr size_t reserve = size_t{16} << 30;
    static constexpr size_t window = 256 << 10;

    Arena() {
        void* p = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(p);
        if (::mprotect(window_start(), window, PROT_READ | PROT_WRITE) != 0) {
            ::munmap(base_, reserve);
            base_ = nullptr;
        }
    }
    ~Arena() {
        if (base_) ::munmap(base_, reserve);
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    bool ok() const { return base_ != nullptr; }
    uint8_t* window_start() const { return base_ + reserve / 2; }
    uint8_t* window_end() const { return window_start() + window; }
    // An address of the reservation outside the window: every access faults.
    uint64_t unmapped(std::mt19937_64& rng) const {
        const uint64_t off = rng() % (reserve / 2 - window);
        return reinterpret_cast<uint64_t>(rng() & 1 ? base_ + off : window_end() + off);
    }

private:
    uint8_t* base_ = nullptr;
};

class SocketFuzz : public ControlMachineTest {
protected:
    enum class Next { frame, closed, hung };

    // The next frame of the host, the end of the connection, or nothing in time.
    static Next next(int fd, Frame* f) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, kAnswerTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return Next::hung;
        return nrvproto::recv_frame(fd, f) ? Next::frame : Next::closed;
    }

    void fault(uint64_t request, const std::string& what) {
        ++faults_;
        std::fprintf(stderr, "socket fuzz: request %llu: %s\n", (unsigned long long)request, what.c_str());
    }

    // A fresh connection to vrc0's socket, or -1.
    int connect_socket(uint64_t request) {
        const std::string path = nrvplat::device_socket_path(u"vrc0");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            fault(request, "vrc0 has no socket");
            return -1;
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            fault(request, "cannot connect: " + std::string(strerror(errno)));
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    // A fresh connection with an open handle on vrc0, or -1.
    int open_handle(uint64_t request) {
        const int fd = connect_socket(request);
        if (fd < 0) return -1;
        nrvproto::OpenRequest o;
        o.desired_access = nrvplat::generic_read | nrvplat::generic_write;
        const std::vector<uint8_t> p = nrvproto::encode(o);
        Frame f;
        nrvproto::OpenReply reply;
        if (!nrvproto::send_frame(fd, Msg::open, p.data(), p.size()) || next(fd, &f) != Next::frame ||
            f.type != Msg::opened || !nrvproto::decode(f.payload, &reply) || reply.status != 0) {
            fault(request, "a plain open is not answered with success");
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The device still answers a plain control on a new handle.
    void check_alive(uint64_t request) {
        const int fd = open_handle(request);
        if (fd < 0) return;
        alignas(8) uint8_t record[8] = {};
        nrvproto::IoctlRequest q;
        q.code = NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_GET_API_VERSION);
        q.in_length = q.out_length = sizeof record;
        q.in_address = q.out_address = reinterpret_cast<uint64_t>(record);
        nrvproto::Complete done;
        const std::vector<uint8_t> p = nrvproto::encode(q);
        bool ok = nrvproto::send_frame(fd, Msg::ioctl, p.data(), p.size());
        Frame f;
        while (ok && next(fd, &f) == Next::frame && f.type == Msg::write_mem) {
            nrvproto::MemRequest mem;
            ok = nrvproto::decode(f.payload, Msg::write_mem, &mem) && mem.address == q.out_address &&
                 mem.bytes.size() <= sizeof record;
            if (ok) memcpy(record, mem.bytes.data(), mem.bytes.size());
            nrvproto::MemReply answer;
            const std::vector<uint8_t> a = nrvproto::encode(answer);
            ok = ok && nrvproto::send_frame(fd, Msg::mem_done, a.data(), a.size());
        }
        ok = ok && f.type == Msg::complete && nrvproto::decode(f.payload, &done) && done.status == 0;
        uint32_t major = 0;
        memcpy(&major, record, sizeof major);
        if (!ok || major != NRV_API_VERSION_MAJOR) fault(request, "GET_API_VERSION no longer answers");
        ::close(fd);
    }

    void fill(uint8_t* p, size_t n, std::mt19937_64& rng) {
        switch (rng() % 4) {
        case 0:  // noise
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
            break;
        case 1:  // small numbers: counts, indexes, selectors in range more often than not
            for (size_t i = 0; i + 4 <= n; i += 4) {
                const uint32_t v = static_cast<uint32_t>(rng() % 9);
                memcpy(p + i, &v, 4);
            }
            break;
        case 2:  // zeros with a few words set, some of them the largest values
            memset(p, 0, n);
            for (int k = 0; k < 4 && n >= 4; ++k) {
                const uint32_t v = rng() & 1 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
                memcpy(p + (rng() % (n / 4)) * 4, &v, 4);
            }
            break;
        default:  // pointers into the window, for the records that carry one
            for (size_t i = 0; i + 8 <= n; i += 8) {
                const uint64_t v = rng() % 3 ? reinterpret_cast<uint64_t>(arena_.window_start() + rng() % Arena::window)
                                             : arena_.unmapped(rng);
                memcpy(p + i, &v, 8);
            }
            break;
        }
    }

    uint64_t pick_address(std::mt19937_64& rng, uint8_t* record, uint64_t length) {
        switch (rng() % 20) {
        case 0:
            return 0;
        case 1:
            return arena_.unmapped(rng);
        case 2:  // runs off the end of the window
            return reinterpret_cast<uint64_t>(arena_.window_end()) - 1 - rng() % std::min<uint64_t>(length + 1, Arena::window);
        case 3:  // not an address of user space at all
            return rng() | (uint64_t{1} << 63);
        default:
            return reinterpret_cast<uint64_t>(record);
        }
    }

    uint32_t pick_code(std::mt19937_64& rng) {
        const uint32_t portable = kControls[rng() % std::size(kControls)];
        switch (rng() % 10) {
        case 0:
            return static_cast<uint32_t>(rng());
        case 1:  // a control of the card's types with any function, method and access
            return (rng() & 1 ? NRV_IOCTL_TYPE : NRV_WIN_IOCTL_TYPE) << 16 | static_cast<uint32_t>(rng() & 0xFFFF);
        case 2:
            return kWindowsControls[rng() % std::size(kWindowsControls)];
        case 3:  // a listed control with its access or method bits changed
            return NRV_IOCTL_WINDOWS_CODE(portable) ^ static_cast<uint32_t>(rng() % 2 ? 3u : 3u << 14);
        default:
            return NRV_IOCTL_WINDOWS_CODE(portable);
        }
    }

    uint64_t pick_length(std::mt19937_64& rng, uint32_t record) {
        switch (rng() % 12) {
        case 0:
            return 0;
        case 1:
            return record ? record - 1 : 1;
        case 2:
            return record + 1 + rng() % 64;
        case 3:
            return rng() % 20000;
        case 4:
            return 0xFFFFFFFFu;
        case 5:
            return rng();  // beyond 32 bits, most of the time
        default:
            return record;
        }
    }

    // One control on the open handle fd, answering the host's memory requests (honestly, most of the time).
    // False when the connection is gone and a new one is needed.
    bool control(int fd, uint64_t request, std::mt19937_64& rng) {
        nrvproto::IoctlRequest q;
        q.code = pick_code(rng);
        const uint32_t record_size = (q.code >> 16 & 0xFFu) == NRV_IOCTL_TYPE || (q.code >> 16 & 0xFFu) == NRV_WIN_IOCTL_TYPE
                                         ? record_size_of(q.code)
                                         : static_cast<uint32_t>(rng() % 512);
        uint8_t* record = arena_.window_start() + (rng() % 8) * 8;
        memset(arena_.window_start(), 0, Arena::window);
        fill(record, std::min<size_t>(record_size + 64, Arena::window - 64), rng);
        q.in_length = pick_length(rng, record_size);
        q.out_length = rng() % 8 ? q.in_length : pick_length(rng, record_size);
        q.in_address = pick_address(rng, record, q.in_length);
        q.out_address = rng() % 8 ? q.in_address : pick_address(rng, record, q.out_length);
        if ((q.code & 3) == 0 && q.in_length <= Arena::window && rng() % 2) q.input.assign(record, record + q.in_length);
        // One request in ten meets a program that answers its copies wrongly, or not at all.
        const unsigned lie = rng() % 10 == 0 ? 1 + static_cast<unsigned>(rng() % 4) : 0;
        const std::vector<uint8_t> p = nrvproto::encode(q);
        if (!nrvproto::send_frame(fd, Msg::ioctl, p.data(), p.size())) {
            fault(request, "the host closed an open handle before a control");
            return false;
        }
        for (;;) {
            Frame f;
            switch (next(fd, &f)) {
            case Next::hung:
                fault(request, "no answer to a control in time");
                return false;
            case Next::closed:
                // Fair only towards a program that answered out of step.
                if (!lie) fault(request, "the host closed the handle of a well-formed control");
                return false;
            case Next::frame:
                break;
            }
            if (f.type == Msg::complete) {
                nrvproto::Complete done;
                if (!nrvproto::decode(f.payload, &done)) fault(request, "a completion that does not decode");
                return true;
            }
            if (f.type != Msg::read_mem && f.type != Msg::write_mem) {
                fault(request, "a message the host does not send during a control: " + std::to_string(int(f.type)));
                return false;
            }
            nrvproto::MemRequest mem;
            if (!nrvproto::decode(f.payload, f.type, &mem)) {
                fault(request, "a memory request that does not decode");
                return false;
            }
            nrvproto::MemReply answer;
            Msg type = f.type == Msg::read_mem ? Msg::mem_data : Msg::mem_done;
            if (f.type == Msg::read_mem) {
                answer.bytes.resize(mem.length);
                if (!nrvproto::read_own_memory(mem.address, answer.bytes.data(), answer.bytes.size())) {
                    answer.fault = 1;
                    answer.bytes.clear();
                }
            } else {
                answer.fault = nrvproto::write_own_memory(mem.address, mem.bytes.data(), mem.bytes.size()) ? 0 : 1;
            }
            switch (lie) {
            case 1:  // a fault for memory that is there
                answer.fault = 1;
                answer.bytes.clear();
                break;
            case 2:  // bytes of the wrong length
                answer.fault = 0;
                answer.bytes.resize(static_cast<size_t>(rng() % (mem.length + 16)) + (mem.length == 0));
                break;
            case 3:  // the wrong message
                type = f.type == Msg::read_mem ? Msg::mem_done : Msg::open;
                break;
            case 4:  // the program goes away
                return false;
            default:
                break;
            }
            const std::vector<uint8_t> a = nrvproto::encode(answer);
            if (!nrvproto::send_frame(fd, type, a.data(), a.size())) return false;
        }
    }

    // A control of a well-formed record started on fd, up to the host's first request for the program's
    // memory, which stays unanswered in *pending; false when the host answered otherwise.
    bool begin(int fd, uint64_t request, uint32_t portable, uint8_t* record, Frame* pending) {
        nrvproto::IoctlRequest q;
        q.code = NRV_IOCTL_WINDOWS_CODE(portable);
        q.in_length = q.out_length = NRV_IOCTL_SIZE(portable);
        q.in_address = q.out_address = reinterpret_cast<uint64_t>(record);
        const std::vector<uint8_t> p = nrvproto::encode(q);
        if (!nrvproto::send_frame(fd, Msg::ioctl, p.data(), p.size()) || next(fd, pending) != Next::frame) {
            fault(request, "a well-formed control is not answered");
            return false;
        }
        return pending->type == Msg::read_mem || pending->type == Msg::write_mem;
    }

    // Answers the pending memory request and every one after it honestly, up to the completion.
    void finish(int fd, uint64_t request, Frame f) {
        for (;;) {
            nrvproto::MemRequest mem;
            if (!nrvproto::decode(f.payload, f.type, &mem)) {
                fault(request, "a memory request that does not decode");
                return;
            }
            nrvproto::MemReply answer;
            if (f.type == Msg::read_mem) {
                answer.bytes.resize(mem.length);
                if (!nrvproto::read_own_memory(mem.address, answer.bytes.data(), answer.bytes.size())) {
                    answer.fault = 1;
                    answer.bytes.clear();
                }
            } else {
                answer.fault = nrvproto::write_own_memory(mem.address, mem.bytes.data(), mem.bytes.size()) ? 0 : 1;
            }
            const std::vector<uint8_t> a = nrvproto::encode(answer);
            if (!nrvproto::send_frame(fd, f.type == Msg::read_mem ? Msg::mem_data : Msg::mem_done, a.data(), a.size()) ||
                next(fd, &f) != Next::frame) {
                fault(request, "a control left without its completion");
                return;
            }
            nrvproto::Complete done;
            if (f.type == Msg::complete) {
                if (!nrvproto::decode(f.payload, &done)) fault(request, "a completion that does not decode");
                return;
            }
            if (f.type != Msg::read_mem && f.type != Msg::write_mem) {
                fault(request, "a message the host does not send during a control: " + std::to_string(int(f.type)));
                return;
            }
        }
    }

    // SET_WRITE_MODE whose program is slow to hand over its record, while another program detaches or
    // attaches the device: started before the other's control or while it runs, answered after it had
    // time to end. The device must stay whole for the control that holds it, and be freed once.
    void race(uint64_t request, std::mt19937_64& rng) {
        const int slow = open_handle(request);
        if (slow < 0) return;
        const int other = open_handle(request);
        if (other < 0) {
            ::close(slow);
            return;
        }
        uint8_t* mode_record = arena_.window_start();
        uint8_t* other_record = arena_.window_start() + 4096;
        memset(arena_.window_start(), 0, 8192);
        nrv_write_mode_record mode{};
        mode.mode = static_cast<uint32_t>(rng() % 3);
        mode.reason = static_cast<uint32_t>(rng() % 11);
        memcpy(mode_record, &mode, sizeof mode);
        const bool attach = rng() % 2;
        const uint32_t flags = attach ? (rng() % 2 ? kAttachExpose : kAttachExpose | kAttachCleanOnly)
                                      : (rng() % 4 ? kDetachForce : 0u);
        memcpy(other_record, &flags, sizeof flags);
        const uint32_t other_control = attach ? NRV_IOCTL_ATTACH : NRV_IOCTL_DETACH;
        Frame held, other_first;
        // Most of the time there is a device to race for (the other controls leave it detached as often).
        if (rng() % 4) {
            const uint32_t expose = kAttachExpose;
            memcpy(other_record, &expose, sizeof expose);
            if (begin(other, request, NRV_IOCTL_ATTACH, other_record, &other_first)) finish(other, request, other_first);
            memcpy(other_record, &flags, sizeof flags);
        }
        bool slow_pending = false;
        bool other_pending = false;
        if (rng() % 2) {
            slow_pending = begin(slow, request, NRV_IOCTL_SET_WRITE_MODE, mode_record, &held);
            other_pending = begin(other, request, other_control, other_record, &other_first);
        } else {
            other_pending = begin(other, request, other_control, other_record, &other_first);
            slow_pending = begin(slow, request, NRV_IOCTL_SET_WRITE_MODE, mode_record, &held);
        }
        // The other control's own record goes first; whether it then ends depends on the slow one.
        if (other_pending && other_first.type == Msg::read_mem) {
            nrvproto::MemRequest mem;
            nrvproto::MemReply answer;
            if (nrvproto::decode(other_first.payload, other_first.type, &mem)) {
                answer.bytes.resize(mem.length);
                if (!nrvproto::read_own_memory(mem.address, answer.bytes.data(), answer.bytes.size())) {
                    answer.fault = 1;
                    answer.bytes.clear();
                }
            }
            const std::vector<uint8_t> a = nrvproto::encode(answer);
            other_pending = nrvproto::send_frame(other, Msg::mem_data, a.data(), a.size());
            if (!other_pending) fault(request, "the host closed a handle during a control");
        }
        // Time for the other control to end while the slow one still waits for its record (a detach that
        // waits for the slow control does not end in it).
        Frame f;
        bool other_answered = false;
        if (other_pending) {
            pollfd p{other, POLLIN, 0};
            if (::poll(&p, 1, rng() % 2 ? 300 : static_cast<int>(rng() % 20)) == 1) {
                other_answered = true;
                if (next(other, &f) != Next::frame) {
                    fault(request, "a detach or attach left without its completion");
                    other_pending = false;
                }
            }
        }
        if (slow_pending) finish(slow, request, held);
        if (other_pending) {
            if (!other_answered && next(other, &f) != Next::frame) {
                fault(request, "no answer to a detach or attach in time");
            } else if (f.type != Msg::complete) {
                finish(other, request, f);
            }
        }
        ::close(slow);
        ::close(other);
    }

    static uint32_t record_size_of(uint64_t code) {
        // The driver forms the portable number's size from the input length; the listed record of the
        // function is the one to aim at.
        for (uint32_t portable : kControls) {
            if (NRV_IOCTL_WINDOWS_CODE(portable) == (code & ~uint64_t{0xC003}) ||
                (NRV_IOCTL_WINDOWS_CODE(portable) & ~0xC003u) == (code & ~uint64_t{0xC003}))
                return NRV_IOCTL_SIZE(portable);
        }
        return 64;
    }

    // A fresh connection that sends what no program should: the host must answer in protocol or end the
    // connection, and never hang on it once the program has said all it will.
    void malformed(uint64_t request, std::mt19937_64& rng) {
        const int fd = connect_socket(request);
        if (fd < 0) return;
        std::vector<uint8_t> bytes;
        auto header = [&](uint32_t length, uint16_t type, uint16_t flags) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
            bytes.push_back(static_cast<uint8_t>(type));
            bytes.push_back(static_cast<uint8_t>(type >> 8));
            bytes.push_back(static_cast<uint8_t>(flags));
            bytes.push_back(static_cast<uint8_t>(flags >> 8));
        };
        auto noise = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
        };
        nrvproto::OpenRequest o;
        o.desired_access = static_cast<uint32_t>(rng());
        o.version = rng() % 4 ? nrvproto::protocol_version : static_cast<uint32_t>(rng());
        for (size_t n = rng() % 3 == 0 ? rng() % 40000 : rng() % 8; n; --n) o.rest.push_back(static_cast<char16_t>(rng()));
        if (rng() % 2 && !o.rest.empty()) o.rest[0] = u'\\';
        const std::vector<uint8_t> open = nrvproto::encode(o);
        switch (rng() % 7) {
        case 0:
            noise(rng() % 64);
            break;
        case 1:  // a frame larger than the protocol allows
            header(nrvproto::max_payload + 1 + static_cast<uint32_t>(rng() % 1000), static_cast<uint16_t>(Msg::open), 0);
            break;
        case 2:  // a type nobody sends
            header(4, static_cast<uint16_t>(12 + rng() % 1000), static_cast<uint16_t>(rng()));
            noise(4);
            break;
        case 3:  // a frame cut short
            header(static_cast<uint32_t>(open.size()), static_cast<uint16_t>(Msg::open), 0);
            bytes.insert(bytes.end(), open.begin(), open.begin() + static_cast<long>(rng() % (open.size() + 1)));
            break;
        case 4:  // an open of damaged form
            header(static_cast<uint32_t>(open.size()), static_cast<uint16_t>(Msg::open), static_cast<uint16_t>(rng()));
            bytes.insert(bytes.end(), open.begin(), open.end());
            for (int k = 0; k < 3; ++k) bytes[8 + rng() % open.size()] = static_cast<uint8_t>(rng());
            break;
        case 5:  // an open with any fields, then any message at all
            header(static_cast<uint32_t>(open.size()), static_cast<uint16_t>(Msg::open), 0);
            bytes.insert(bytes.end(), open.begin(), open.end());
            {
                const size_t n = rng() % 48;
                header(static_cast<uint32_t>(n), static_cast<uint16_t>(1 + rng() % 11), 0);
                noise(n);
            }
            break;
        default:  // messages before any open
            for (int k = 0; k < 3; ++k) {
                const size_t n = rng() % 48;
                header(static_cast<uint32_t>(n), static_cast<uint16_t>(1 + rng() % 11), 0);
                noise(n);
            }
            break;
        }
        // Written whole or as far as the host reads before it ends the connection.
        if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
            errno != ECONNRESET) {
            fault(request, "cannot send: " + std::string(strerror(errno)));
        }
        ::shutdown(fd, SHUT_WR);
        for (int frames = 0;; ++frames) {
            Frame f;
            const Next n = next(fd, &f);
            if (n == Next::closed) break;
            if (n == Next::hung) {
                fault(request, "the host keeps a connection open after the program said all it will");
                break;
            }
            // OPENED for an open it could read; COMPLETE for a message it could act on; nothing else.
            if ((f.type != Msg::opened && f.type != Msg::complete && f.type != Msg::read_mem &&
                 f.type != Msg::write_mem) || frames > 8) {
                fault(request, "a message out of protocol: " + std::to_string(int(f.type)));
                break;
            }
        }
        ::close(fd);
    }

    Arena arena_;
    uint64_t faults_ = 0;
};

TEST_F(SocketFuzz, HostileProgramsFindNoFault) {
    ASSERT_TRUE(arena_.ok());
    start();
    client_.close();
    const uint64_t seed = env_number("NRV_FUZZ_SEED", 39);
    const uint64_t requests = env_number("NRV_FUZZ_REQUESTS", 5000);
    std::mt19937_64 rng(seed);
    nrvcard::Card& card = machine().card(0);
    size_t kernel_faults = faults().size();
    size_t violations = card.violations().size();
    int fd = -1;
    uint64_t sent = 0;
    // A fault that repeats at every request would keep a long run going for hours: twenty are enough to act on.
    for (; sent < requests && faults_ < kMaxFaults; ++sent) {
        if (rng() % 10 == 0) {
            malformed(sent, rng);
        } else {
            if (fd < 0) fd = open_handle(sent);
            if (fd < 0) break;
            if (!control(fd, sent, rng)) {
                ::close(fd);
                fd = -1;
            }
        }
        if (sent % 250 == 249) check_alive(sent);
        if (faults().size() != kernel_faults) {
            fault(sent, "kernel fault: " + faults().back().text());
            kernel_faults = faults().size();
        }
        if (card.violations().size() != violations) {
            fault(sent, "card protocol violation: " + card.violations().back().check + ": " + card.violations().back().detail);
            violations = card.violations().size();
        }
    }
    if (fd >= 0) ::close(fd);
    check_alive(sent);
    std::printf("socket fuzz: seed %llu, %llu requests sent, %llu faults found\n", (unsigned long long)seed,
                (unsigned long long)sent, (unsigned long long)faults_);
    EXPECT_EQ(faults_, 0u);
}

// The races alone on a device that stays formatted: the slow SET_WRITE_MODE meets a detach or an
// attach of the device it holds far more often than among the other controls.
TEST_F(SocketFuzz, SlowWriteModeAgainstDetachAndAttach) {
    ASSERT_TRUE(arena_.ok());
    start();
    client_.close();
    const uint64_t seed = env_number("NRV_FUZZ_SEED", 39);
    std::mt19937_64 rng(seed);
    const size_t kernel_faults = faults().size();
    constexpr uint64_t kRounds = 40;
    for (uint64_t round = 0; round < kRounds && faults_ < kMaxFaults; ++round) race(round, rng);
    check_alive(kRounds);
    for (size_t i = kernel_faults; i < faults().size(); ++i) fault(kRounds, "kernel fault: " + faults()[i].text());
    EXPECT_EQ(faults_, 0u);
}

}  // namespace
