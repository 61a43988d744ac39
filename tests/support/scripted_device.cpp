// The scripted control device: an accept thread and one thread per connection, each serving OPEN and IOCTL
// through the protocol's host side, so the handlers' copies reach the caller exactly as the driver's do.
#include "scripted_device.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

// Runs a Unix-socket server that plays a control device for a test. The accept loop gives each
// connection its own thread, which decodes frames, passes controls to answer() for a result, and
// sends that result back as a status, a byte count and any buffered output. Handlers, planned
// failures, counters and logs are shared by the connection threads and the test's own calls under
// one mutex, which is released while a handler runs. Construction ends with the socket listening,
// and destruction stops the accept thread before it ends the connections. ScriptedRoot has to
// exist first, because bind needs its dev folder.
constexpr uint32_t generic_read = 0x80000000u;
constexpr uint32_t generic_write = 0x40000000u;
constexpr uint32_t granted_read_data = 1;
constexpr uint32_t granted_write_data = 2;

constexpr int result_enotty = -25;

struct ResultStatus {
    int result;
    uint32_t status;
};
// The driver's fixed rows; other results up to -4096 are private codes, the rest one catch-all status.
constexpr ResultStatus result_statuses[] = {
    {-1, 0xC0000183u},  {-2, 0xC0000225u},  {-5, 0xC0000184u},  {-6, 0xC000000Eu},  {-9, 0xC0000014u},
    {-11, 0xC00000B5u}, {-12, 0xC000009Au}, {-13, 0xC0000022u}, {-14, 0xC0000005u}, {-16, 0x80000011u},
    {-22, 0xC00000FAu}, {-25, 0xC0000010u}, {-30, 0xC00000A2u},
};
constexpr uint32_t private_status_base = 0xC0014000u;
constexpr int private_result_max = 4096;
constexpr uint32_t unlisted_result_status = 0xC0000122u;

}  // namespace

ScriptedRoot::ScriptedRoot() {
    char dir[] = "/tmp/nrvs-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    path_ = dir;
    if (mkdir(dev().c_str(), 0700) != 0) abort();
    // The old value is copied before setenv replaces it. The flag keeps a variable that was set
    // but empty distinct from one that was unset, so the destructor can restore either state.
    if (const char* previous = getenv("NRV_SIM_ROOT")) {
        had_previous_ = true;
        previous_ = previous;
    }
    setenv("NRV_SIM_ROOT", path_.c_str(), 1);
}

ScriptedRoot::~ScriptedRoot() {
    if (had_previous_) {
        setenv("NRV_SIM_ROOT", previous_.c_str(), 1);
    } else {
        unsetenv("NRV_SIM_ROOT");
    }
    std::error_code ec;
    // A test may have taken permissions away from the folder, and remove_all could then fail to
    // empty it. The error_code overloads keep filesystem errors from throwing out of the
    // destructor.
    std::filesystem::permissions(dev(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

ScriptedDevice::Request::Request(nrvproto::HostConnection& user, const nrvproto::IoctlRequest& ioctl,
                                 uint32_t portable)
    : user_(user), ioctl_(ioctl), portable_(portable) {}

// For a buffered code the record is the input carried in the message, so asking for more than
// arrived returns false and leaves out untouched. Other codes read the caller's memory through the
// connection.
bool ScriptedDevice::Request::read_record(void* out, size_t length) {
    if (!buffered()) return user_.read_user(ioctl_.in_address, out, length);
    if (length > ioctl_.input.size()) return false;
    memcpy(out, ioctl_.input.data(), length);
    return true;
}

bool ScriptedDevice::Request::write_record(const void* in, size_t length) {
    if (!buffered()) return user_.write_user(ioctl_.out_address, in, length);
    if (length > ioctl_.out_length) return false;
    // The bytes wait here until serve() puts them in the completion. A second write replaces the
    // first rather than appending to it.
    output_.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + length);
    return true;
}

ScriptedDevice::ScriptedDevice(const std::string& root, const std::string& name) : path_(root + "/dev/" + name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path, hence >= rather than >.
    if (path_.size() >= sizeof addr.sun_path) abort();
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || wake_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        abort();
    // Started last, so the thread sees a listening socket, and a client can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedDevice::~ScriptedDevice() {
    stopping_ = true;
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != sizeof one) abort();
    // Once the accept thread is joined, no descriptor or connection thread can be added, so the
    // lists taken below are complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(lock_);
        // Shutdown wakes threads blocked on receiving. The descriptors are closed only after the
        // joins, so no thread is left using a number that could be reused.
        for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    // Joined without the mutex, since a connection thread may still need it in answer() or for an
    // OPEN before it can finish.
    for (std::thread& t : threads) t.join();
    for (int fd : connection_fds_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::unlink(path_.c_str());
}

void ScriptedDevice::on(uint32_t portable, Handler handler) {
    std::lock_guard<std::mutex> l(lock_);
    by_number_[portable] = std::move(handler);
}

void ScriptedDevice::on_code(uint32_t code, Handler handler) {
    std::lock_guard<std::mutex> l(lock_);
    by_code_[code] = std::move(handler);
}

void ScriptedDevice::fail_nth(uint32_t portable, unsigned n, int result) {
    std::lock_guard<std::mutex> l(lock_);
    failures_.push_back({portable, n, result});
}

void ScriptedDevice::set_open_status(uint32_t status) {
    std::lock_guard<std::mutex> l(lock_);
    open_status_ = status;
}

std::vector<ScriptedDevice::Call> ScriptedDevice::calls() const {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
}

std::vector<ScriptedDevice::Open> ScriptedDevice::opens() const {
    std::lock_guard<std::mutex> l(lock_);
    return opens_;
}

// Bits 14-15 of the code land in bits 30-31, the input length goes in from bit 16, the device type
// in bits 8-15, and the function number less 0x800 in the low byte. Code 0x0046E007 with length 16
// gives 0xC0104601.
uint32_t ScriptedDevice::portable_number(uint32_t code, uint64_t in_length) {
    const uint32_t length = static_cast<uint32_t>(in_length);
    return (((code & 0xFFFFC000u) | length) << 16) | (((code >> 2) & 0xFFFu) - 0x800u) | ((code >> 8) & 0xFFFF00u);
}

// The length field is dropped, so portable_number() needs it supplied again: 0xC0104601 becomes
// 0x0046E007 whatever its size bits hold.
uint32_t ScriptedDevice::windows_code(uint32_t portable) {
    return ((portable >> 8) & 0xFFu) << 16 | (portable >> 30) << 14 | (0x800u + (portable & 0xFFu)) << 2 | 3u;
}

// Counts and zero both map to status 0. Of the negative results, -22 is found in the table, -7
// becomes 0xC0014007, and -5000 is past the private range and gets the catch-all.
uint32_t ScriptedDevice::status_of(int result) {
    if (result >= 0) return 0;
    for (const ResultStatus& row : result_statuses) {
        if (row.result == result) return row.status;
    }
    if (result >= -private_result_max) return private_status_base + static_cast<uint32_t>(-result);
    return unlisted_result_status;
}

void ScriptedDevice::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The eventfd is never read, so it stays readable and a wake-up sent before poll() is not
        // lost.
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held across both additions, so the descriptor and its thread are recorded together; a
        // new thread that needs the mutex waits until then.
        std::lock_guard<std::mutex> l(lock_);
        connection_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

int ScriptedDevice::answer(const nrvproto::IoctlRequest& ioctl, Request& request) {
    const uint32_t portable = request.portable();
    Handler handler;
    int result = result_enotty;
    bool failed = false;
    {
        std::lock_guard<std::mutex> l(lock_);
        // Every control counts, including those that fail by plan or have no handler. The count
        // runs from the device's creation, not from the fail_nth() call: with n = 2 added after
        // one call of that number, the very next one fails.
        const unsigned nth = ++seen_[portable];
        ++seen_total_;
        for (const Failure& f : failures_) {
            if ((f.portable == any_number && f.n == seen_total_) || (f.portable == portable && f.n == nth)) {
                result = f.result;
                failed = true;
                break;
            }
        }
        if (!failed) {
            auto code = by_code_.find(static_cast<uint32_t>(ioctl.code));
            if (code != by_code_.end()) {
                // The handler is copied so that it can run after the mutex is released. It may
                // then call on() or calls() on this device without deadlock, and other connections
                // are not held up.
                handler = code->second;
            } else if ((ioctl.code & 3) == 3) {
                auto number = by_number_.find(portable);
                if (number != by_number_.end()) handler = number->second;
            }
        }
    }
    if (handler) result = handler(request);
    Call call;
    call.code = static_cast<uint32_t>(ioctl.code);
    call.portable = portable;
    call.in_length = ioctl.in_length;
    call.out_length = ioctl.out_length;
    call.in_address = ioctl.in_address;
    call.out_address = ioctl.out_address;
    call.result = result;
    // Logged after the handler returns, so entries stand in order of completion, and a handler
    // reading calls() does not find its own call there.
    std::lock_guard<std::mutex> l(lock_);
    calls_.push_back(call);
    return result;
}

void ScriptedDevice::serve(int fd) {
    nrvproto::HostConnection user(fd);
    for (;;) {
        nrvproto::Frame f;
        if (!nrvproto::recv_frame(fd, &f)) break;
        if (f.type == nrvproto::Msg::open) {
            nrvproto::OpenRequest open;
            if (!nrvproto::decode(f.payload, &open)) break;
            nrvproto::OpenReply reply;
            {
                std::lock_guard<std::mutex> l(lock_);
                opens_.push_back({open.rest, open.desired_access, open.share_mode, open.disposition, open.thread_id});
                reply.status = open_status_;
            }
            // Each generic right maps to one bit: desired access 0xC0000000 is granted 3. The mask
            // is filled in even when the scripted status is a failure.
            reply.granted = ((open.desired_access & generic_read) ? granted_read_data : 0) |
                            ((open.desired_access & generic_write) ? granted_write_data : 0);
            const std::vector<uint8_t> p = nrvproto::encode(reply);
            if (!nrvproto::send_frame(fd, nrvproto::Msg::opened, p.data(), p.size())) break;
        } else if (f.type == nrvproto::Msg::ioctl) {
            nrvproto::IoctlRequest ioctl;
            if (!nrvproto::decode(f.payload, &ioctl)) break;
            Request request(user, ioctl, portable_number(static_cast<uint32_t>(ioctl.code), ioctl.in_length));
            const int result = answer(ioctl, request);
            // A connection that broke during the handler's memory copies gets no completion; the
            // loop ends instead.
            if (user.broken()) break;
            nrvproto::Complete done;
            done.status = status_of(result);
            // A positive result doubles as the byte count, so 16 reports status 0 with information
            // 16, while an error reports 0 bytes.
            done.information = result > 0 ? static_cast<uint64_t>(result) : 0;
            done.output = request.output();
            const std::vector<uint8_t> p = nrvproto::encode(done);
            if (!nrvproto::send_frame(fd, nrvproto::Msg::complete, p.data(), p.size())) break;
        } else {
            break;  // CLOSE, or a message out of step
        }
    }
    ::shutdown(fd, SHUT_RDWR);
}
