// The device-socket server: listening sockets made and removed with the \DosDevices links, one accept
// thread per socket, and one host thread per connection that becomes a kernel thread standing for the
// connected program and turns its messages into user-mode creates, controls and closes.
#include "nrvplat/devsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "devsock_internal.h"
#include "nrvplat/kernel.h"
#include "nrvplat/memory.h"
#include "nrvplat/objects.h"
#include "nrvproto/devsock.h"

namespace nrvplat {
namespace {

const std::u16string dos_prefix = u"\\DosDevices\\";
// The longest name a counted string carries: 65,532 bytes, and its terminating zero within 65,535.
constexpr size_t max_name_units = 32766;

struct Listener {
    std::u16string name;
    std::string path;
    int fd = -1;
    int wake[2] = {-1, -1};  // written to end the accept thread
    std::thread thread;
};

struct Connection {
    int fd = -1;        // owned by the host thread while it runs; closed under fd_mu
    std::mutex fd_mu;   // the close against stop's shutdown
    std::u16string name;
    uint32_t uid = 0, pid = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    // When the host began waiting on the program (for an answer, the rest of a frame, or room for a
    // reply), in steady-clock nanoseconds; 0 while it waits on nothing of the program's.
    std::atomic<int64_t> program_wait_since{0};
};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks the span in which the host thread is at the program's mercy; stop cuts such a wait short.
class ProgramWait {
public:
    explicit ProgramWait(Connection* c) : c_(c) { c_->program_wait_since = std::max<int64_t>(steady_ns(), 1); }
    ~ProgramWait() { c_->program_wait_since = 0; }
    ProgramWait(const ProgramWait&) = delete;
    ProgramWait& operator=(const ProgramWait&) = delete;

private:
    Connection* c_;
};

std::mutex g_mu;  // guards everything below
bool g_running = false;
std::string g_dev_dir;
uint32_t g_owner_uid = 0;
std::map<std::u16string, std::unique_ptr<Listener>> g_listeners;
std::list<std::unique_ptr<Connection>> g_connections;
int g_stop[2] = {-1, -1};  // readable once stop begins: idle host threads leave
// Per name, the connections turned away at the cap since the last one let through.
std::map<std::u16string, uint64_t> g_refused;
std::atomic<uint64_t> g_accept_failures{0};

std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        const uint32_t u = c;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The connection's program as the driver's copies see it. For a buffered control the input already came
// with the request and the output goes back with the completion; everything else crosses the socket.
class SocketProcess : public UserProcess {
public:
    SocketProcess(Connection* c, nrvproto::HostConnection* connection) : c_(c), connection_(connection), pid_(c->pid) {}

    void buffered(uint64_t in_address, const std::vector<uint8_t>* input, uint64_t out_address, uint64_t out_length,
                  std::vector<uint8_t>* output) {
        in_address_ = in_address;
        input_ = input;
        out_address_ = out_address;
        out_length_ = out_length;
        output_ = output;
    }
    void neither() {
        input_ = nullptr;
        output_ = nullptr;
    }

    bool read(uint64_t address, void* out, size_t length) override {
        if (input_ && address == in_address_ && length == input_->size()) {
            if (length) memcpy(out, input_->data(), length);
            return true;
        }
        ProgramWait wait(c_);
        return connection_->read_user(address, out, length);
    }
    bool write(uint64_t address, const void* in, size_t length) override {
        if (output_ && address == out_address_ && length <= out_length_) {
            const auto* p = static_cast<const uint8_t*>(in);
            output_->assign(p, p + length);
            return true;
        }
        ProgramWait wait(c_);
        return connection_->write_user(address, in, length);
    }
    uint32_t pid() const override { return pid_; }

private:
    Connection* c_;
    nrvproto::HostConnection* connection_;
    uint32_t pid_;
    uint64_t in_address_ = 0, out_address_ = 0, out_length_ = 0;
    const std::vector<uint8_t>* input_ = nullptr;
    std::vector<uint8_t>* output_ = nullptr;
};

// Waits for the next message of an idle connection; false when the server stops first.
bool wait_for_request(int fd) {
    int stop_fd;
    {
        std::lock_guard<std::mutex> l(g_mu);
        stop_fd = g_stop[0];
    }
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & POLLIN)) return false;
        if (p[1].revents) return true;  // data, or the end of stream recv_frame will see
    }
}

bool send_reply(Connection* c, nrvproto::Msg type, const std::vector<uint8_t>& payload) {
    ProgramWait wait(c);  // a program that reads nothing would hold a long reply
    return nrvproto::send_frame(c->fd, type, payload.data(), payload.size());
}

bool send_complete(Connection* c, NTSTATUS status, uint64_t information, std::vector<uint8_t> output = {}) {
    nrvproto::Complete m;
    m.status = static_cast<uint32_t>(status);
    m.information = information;
    m.output = std::move(output);
    return send_reply(c, nrvproto::Msg::complete, nrvproto::encode(m));
}

// OPEN: the administrator rule, then the create. False when no handle came of it.
bool serve_open(Connection& c, SocketProcess* process, const nrvproto::Frame& f, FILE_OBJECT** file,
                uint32_t* granted) {
    nrvproto::OpenRequest req;
    if (!nrvproto::decode(f.payload, &req)) return false;
    uint32_t owner;
    {
        std::lock_guard<std::mutex> l(g_mu);
        owner = g_owner_uid;
    }
    NTSTATUS status;
    if (c.uid != 0 && c.uid != owner) {
        status = STATUS_ACCESS_DENIED;
    } else if (req.version != nrvproto::protocol_version) {
        status = STATUS_NOT_SUPPORTED;
    } else if (!req.rest.empty() && req.rest[0] != u'\\') {
        // Appended as it stands, "vrc0" + "1" would name another device.
        status = STATUS_OBJECT_NAME_INVALID;
    } else if (dos_prefix.size() + c.name.size() + req.rest.size() > max_name_units) {
        // The file name would reach the driver cut to its low 16 bits of length: another name.
        status = STATUS_OBJECT_NAME_INVALID;
    } else {
        status = io_user_create(dos_prefix + c.name + req.rest, req.desired_access, process, file, granted);
    }
    nrvproto::OpenReply reply;
    reply.status = static_cast<uint32_t>(status);
    reply.granted = NT_SUCCESS(status) ? *granted : 0;
    if (!NT_SUCCESS(status)) *file = nullptr;
    const bool sent = send_reply(&c, nrvproto::Msg::opened, nrvproto::encode(reply));
    return sent && *file != nullptr;
}

// IOCTL on an open handle. False when the connection can no longer be trusted.
bool serve_ioctl(Connection& c, nrvproto::HostConnection* connection, SocketProcess* process, FILE_OBJECT* file,
                 uint32_t granted, const nrvproto::Frame& f) {
    nrvproto::IoctlRequest req;
    if (!nrvproto::decode(f.payload, &req)) return false;
    const bool buffered = (req.code & 3) == 0;
    // The output of a buffered control must fit the completion's frame, and its input a request's: the
    // system buffer is the larger of the two, so a length the program could never send would only make
    // the host allocate it.
    if (req.code > 0xFFFFFFFFu || req.in_length > 0xFFFFFFFFu || req.out_length > 0xFFFFFFFFu ||
        (!buffered && !req.input.empty()) || (buffered && !req.input.empty() && req.input.size() != req.in_length) ||
        (buffered && (req.in_length > nrvproto::max_payload || req.out_length > nrvproto::max_complete_output))) {
        return send_complete(&c, STATUS_INVALID_PARAMETER, 0);
    }
    std::vector<uint8_t> output;
    if (buffered) {
        process->buffered(req.in_address, req.input.empty() ? nullptr : &req.input, req.out_address, req.out_length,
                          &output);
    } else {
        process->neither();
    }
    ULONG_PTR information = 0;
    detail::socket_request_begin();
    const NTSTATUS status = io_user_device_control(file, granted, static_cast<ULONG>(req.code), req.in_address,
                                                   static_cast<ULONG>(req.in_length), req.out_address,
                                                   static_cast<ULONG>(req.out_length), process, &information);
    detail::socket_request_end();
    process->neither();
    if (connection->broken()) return false;
    if (buffered && NT_SUCCESS(status)) output.resize(information < output.size() ? information : output.size());
    else output.clear();
    return send_complete(&c, status, information, std::move(output));
}

// READ or WRITE on a disk handle: the data travels in the frames, the request is buffered. False when
// the connection can no longer be trusted.
bool serve_data(Connection& c, SocketProcess* process, FILE_OBJECT* file, uint32_t granted, const nrvproto::Frame& f) {
    const bool write = f.type == nrvproto::Msg::write;
    nrvproto::DataRequest req;
    // The frame came whole, so the stream is still in step: a request out of form (a length beyond one
    // frame's, data that is not the length) is only refused.
    if (!nrvproto::decode(f.payload, f.type, &req)) return send_complete(&c, STATUS_INVALID_PARAMETER, 0);
    std::vector<uint8_t> buffer = write ? std::move(req.data) : std::vector<uint8_t>(req.length);
    process->neither();
    ULONG_PTR information = 0;
    detail::socket_request_begin();
    const NTSTATUS status = io_user_read_write(file, granted, write, req.offset, buffer.data(), req.length, process,
                                               &information);
    detail::socket_request_end();
    if (write || !NT_SUCCESS(status)) buffer.clear();
    else buffer.resize(information);
    return send_complete(&c, status, information, std::move(buffer));
}

void serve(Connection* c) {
    // Named for fault reports: the socket and the program it stands for.
    attach_thread(("device socket " + utf8(c->name) + " pid " + std::to_string(c->pid)).c_str());
    nrvproto::HostConnection connection(c->fd);
    SocketProcess process(c, &connection);
    FILE_OBJECT* file = nullptr;
    uint32_t granted = 0;
    bool open_seen = false;
    for (bool go = true; go && wait_for_request(c->fd);) {
        nrvproto::Frame f;
        bool received;
        {
            ProgramWait wait(c);  // a frame begun must be finished
            received = nrvproto::recv_frame(c->fd, &f);
        }
        if (!received) break;
        switch (f.type) {
        case nrvproto::Msg::open:
            // One handle per connection: a second OPEN, or one after a refusal, is out of step.
            go = !open_seen && serve_open(*c, &process, f, &file, &granted);
            open_seen = true;
            break;
        case nrvproto::Msg::ioctl:
            go = file && serve_ioctl(*c, &connection, &process, file, granted, f);
            break;
        case nrvproto::Msg::read:
        case nrvproto::Msg::write:
            go = file && serve_data(*c, &process, file, granted, f);
            break;
        default:  // CLOSE, or a message only the host sends
            go = false;
            break;
        }
    }
    // A machine whose power went closes nothing: its driver never hears of the handle again.
    if (file && !halted()) io_close(file);
    detach_thread();
    {
        std::lock_guard<std::mutex> l(c->fd_mu);
        ::close(c->fd);
        c->fd = -1;
    }
    c->done = true;
}

// Joins the host threads that have ended. Called with g_mu held.
void reap_locked() {
    for (auto it = g_connections.begin(); it != g_connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = g_connections.erase(it);
        } else {
            ++it;
        }
    }
}

// A connection over the cap is answered before its OPEN is read: the refusal is the open's status, so the
// program sees why, and no host thread is spent on it.
void refuse_connection(int fd, const std::u16string& name, uint32_t pid, size_t live) {
    nrvproto::OpenReply reply;
    reply.status = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
    const std::vector<uint8_t> p = nrvproto::encode(reply);
    // A new connection's buffer holds a reply this small: the send cannot block on the program.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    nrvproto::send_frame(fd, nrvproto::Msg::opened, p.data(), p.size());
    ::close(fd);
    // One line when the refusals begin and one with their count when a connection is let through again, so
    // that a flood of connections does not become a flood of lines.
    if (g_refused[name]++ == 0) {
        fprintf(stderr, "device sockets: %s has %zu connections open, its limit: the connection of pid %u is refused\n",
                utf8(name).c_str(), live, pid);
    }
}

// Takes fd (the server's end of a connection): served from now on, or answered with a refusal; false when
// it was closed with no answer (the server stops, no thread for it).
bool start_connection(int fd, const std::u16string& name, std::optional<uint32_t> peer_uid = std::nullopt) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(fd);
        return false;
    }
    if (peer_uid) cred.uid = *peer_uid;
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) {
        ::close(fd);
        return false;
    }
    reap_locked();
    const size_t live = static_cast<size_t>(std::count_if(
        g_connections.begin(), g_connections.end(), [&](const std::unique_ptr<Connection>& c) { return c->name == name; }));
    if (live >= max_device_socket_connections) {
        refuse_connection(fd, name, static_cast<uint32_t>(cred.pid), live);
        return true;
    }
    if (auto it = g_refused.find(name); it != g_refused.end()) {
        fprintf(stderr, "device sockets: %s refused %llu connections at its limit of %zu\n", utf8(name).c_str(),
                static_cast<unsigned long long>(it->second), max_device_socket_connections);
        g_refused.erase(it);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->name = name;
    c->uid = cred.uid;
    c->pid = static_cast<uint32_t>(cred.pid);
    Connection* raw = c.get();
    try {
        c->thread = std::thread([raw] { serve(raw); });
    } catch (const std::system_error&) {
        // Out of threads: this program is turned away, the host goes on.
        ::close(fd);
        return false;
    }
    g_connections.push_back(std::move(c));
    return true;
}

// Out of descriptors (ours or the system's), the pending connection stays readable: retrying at once
// would spin. The wait doubles up to a second and ends early at a stop.
constexpr int accept_backoff_first_ms = 10;
constexpr int accept_backoff_last_ms = 1000;

bool accept_error_is_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void accept_loop(Listener* s) {
    int backoff_ms = 0;
    for (;;) {
        pollfd p[2] = {{s->wake[0], POLLIN, 0}, {s->fd, POLLIN, 0}};
        // While backing off only the wake pipe is watched, for as long as the backoff lasts.
        const int r = backoff_ms ? ::poll(p, 1, backoff_ms) : ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & POLLIN)) return;
        if (!backoff_ms && !(p[1].revents & POLLIN)) continue;
        const int fd = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int e = errno;
        if (fd < 0 && accept_error_is_shortage(e)) {
            g_accept_failures.fetch_add(1);
            if (!backoff_ms) {
                fprintf(stderr, "device sockets: cannot accept on %s: %s; waiting\n", s->path.c_str(), strerror(e));
                backoff_ms = accept_backoff_first_ms;
            } else {
                backoff_ms = std::min(backoff_ms * 2, accept_backoff_last_ms);
            }
            continue;
        }
        // Accepted, or nothing to accept any more (a connection withdrawn before accept, and the like).
        if (backoff_ms) fprintf(stderr, "device sockets: %s accepts again\n", s->path.c_str());
        backoff_ms = 0;
        if (fd >= 0) start_connection(fd, s->name);
    }
}

// The socket file goes while the name is still taken, so a listener made again for the same name at once
// cannot lose its new file to this one's removal.
void unlink_locked(const Listener& s) { ::unlink(s.path.c_str()); }

void close_listener(std::unique_ptr<Listener> s) {
    const char b = 1;
    if (::write(s->wake[1], &b, 1) < 0) {
        // A pipe with room always takes one byte; the thread would block for good otherwise.
    }
    if (s->thread.joinable()) s->thread.join();
    ::close(s->fd);
    ::close(s->wake[0]);
    ::close(s->wake[1]);
}

bool resolves_to_device(const std::u16string& dos_name) {
    Resolved r = resolve(dos_prefix + dos_name);
    if (!r.device) return false;
    ObDereferenceObject(r.device);
    return NT_SUCCESS(r.status);
}

// "" when the name is served (or is none to serve), else why it cannot be.
std::string add_listener(const std::u16string& name) {
    // The name becomes one file of the folder: nothing that would step out of it or into a subfolder.
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) return "";
    if (!resolves_to_device(name)) return "";
    std::unique_lock<std::mutex> l(g_mu);
    if (!g_running || g_listeners.count(name)) return "";
    auto s = std::make_unique<Listener>();
    s->name = name;
    s->path = g_dev_dir + "/" + utf8(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s->path.size() >= sizeof addr.sun_path) {
        return "the socket path " + s->path + " is too long for a socket (" + std::to_string(s->path.size()) +
               " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + ")";
    }
    memcpy(addr.sun_path, s->path.c_str(), s->path.size() + 1);
    ::unlink(s->path.c_str());  // a stale socket of an earlier boot
    // Non-blocking, so a connection withdrawn between poll and accept cannot hold the accept thread.
    s->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Owner only, whatever the umask, before anyone can connect (that takes listen): the folder keeps others
    // out as well, the file does not rely on it.
    if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(s->path.c_str(), 0600) != 0 || ::listen(s->fd, 16) != 0 || ::pipe2(s->wake, O_CLOEXEC) != 0) {
        const std::string why = "cannot listen on " + s->path + ": " + strerror(errno);
        if (s->fd >= 0) ::close(s->fd);
        ::unlink(s->path.c_str());
        return why;
    }
    Listener* raw = s.get();
    try {
        s->thread = std::thread([raw] { accept_loop(raw); });
    } catch (const std::system_error&) {
        ::close(s->fd);
        ::close(s->wake[0]);
        ::close(s->wake[1]);
        ::unlink(s->path.c_str());
        return "no thread to accept on " + s->path;
    }
    g_listeners[name] = std::move(s);
    return "";
}

void remove_listener(const std::u16string& name) {
    std::unique_ptr<Listener> s;
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_listeners.find(name);
        if (it == g_listeners.end()) return;
        s = std::move(it->second);
        g_listeners.erase(it);
        unlink_locked(*s);
    }
    close_listener(std::move(s));
}

std::u16string lower(std::u16string s) {
    for (char16_t& ch : s)
        if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
    return s;
}

void finish_connections(std::list<std::unique_ptr<Connection>>& connections);
void abandon_connections(std::list<std::unique_ptr<Connection>> connections);

}  // namespace

namespace detail {

std::atomic<uint32_t> g_socket_requests{0};

void socket_request_begin() { g_socket_requests.fetch_add(1); }
void socket_request_end() { g_socket_requests.fetch_sub(1); }
uint32_t socket_requests_live() { return g_socket_requests.load(); }

}  // namespace detail

bool start_device_sockets(const std::string& dev_dir, uint32_t owner_uid, std::string* error) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (g_running) return true;
        if (::pipe2(g_stop, O_CLOEXEC) != 0) {
            if (error) *error = std::string("cannot make the stop pipe: ") + strerror(errno);
            return false;
        }
        g_running = true;
        // Requests of a server abandoned at a power cut never ended; none runs before this one serves.
        detail::g_socket_requests = 0;
        g_dev_dir = dev_dir;
        g_owner_uid = owner_uid;
    }
    // A link made later (a pipeline or disk coming up) can only be reported.
    set_dos_device_hook([](const std::u16string& name, bool created) {
        if (!created) {
            remove_listener(name);
        } else if (const std::string why = add_listener(name); !why.empty()) {
            fprintf(stderr, "device sockets: %s\n", why.c_str());
        }
    });
    std::string failed;
    for (const SymbolicLink& link : symbolic_links()) {
        if (link.name.size() > dos_prefix.size() && lower(link.name.substr(0, dos_prefix.size())) == lower(dos_prefix)) {
            const std::string why = add_listener(lower(link.name.substr(dos_prefix.size())));
            if (!why.empty()) failed += (failed.empty() ? "" : "; ") + why;
        }
    }
    if (error) *error = failed;
    return failed.empty();
}

void stop_device_sockets() {
    set_dos_device_hook(nullptr);
    std::map<std::u16string, std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (!g_running) return;
        g_running = false;  // no listener and no connection starts from here on
        g_refused.clear();
        listeners.swap(g_listeners);
        for (auto& [name, s] : listeners) unlink_locked(*s);
    }
    for (auto& [name, s] : listeners) close_listener(std::move(s));
    const char b = 1;
    if (::write(g_stop[1], &b, 1) < 0) {
        // Nothing else writes the pipe: one byte always fits.
    }
    // Idle host threads see the stop; a busy one finishes its request first, then sees it.
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> l(g_mu);
        connections.swap(g_connections);
    }
    if (halted()) {
        abandon_connections(std::move(connections));
    } else {
        finish_connections(connections);
    }
    std::lock_guard<std::mutex> l(g_mu);
    ::close(g_stop[0]);
    ::close(g_stop[1]);
    g_stop[0] = g_stop[1] = -1;
}

namespace {

// The driver is waited for as long as it takes; the program is not. One that keeps the host waiting past
// the grace (stopped mid-request, a memory request unanswered, a frame half sent, a reply unread) has its
// socket shut: its copies fail, its request completes, its handle closes.
void finish_connections(std::list<std::unique_ptr<Connection>>& connections) {
    const int64_t grace_ns = int64_t{device_socket_stop_grace_ms} * 1000000;
    for (bool busy = true; busy;) {
        busy = false;
        const int64_t now = steady_ns();
        for (auto& c : connections) {
            if (c->done) continue;
            busy = true;
            const int64_t since = c->program_wait_since;
            if (since != 0 && now - since > grace_ns) {
                std::lock_guard<std::mutex> l(c->fd_mu);
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& c : connections) c->thread.join();
}

// After a power cut every program sees its connection end at once. A host thread that was serving a
// request has blocked for good in the driver: it and its connection are abandoned with the machine.
void abandon_connections(std::list<std::unique_ptr<Connection>> connections) {
    static auto* abandoned = new std::list<std::unique_ptr<Connection>>;
    for (auto& c : connections) {
        std::lock_guard<std::mutex> l(c->fd_mu);
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : connections) {
        join_or_abandon(c->thread);
        if (c->done) continue;
        {
            std::lock_guard<std::mutex> l(c->fd_mu);
            if (c->fd >= 0) ::close(c->fd);
            c->fd = -1;
        }
        abandoned->push_back(std::move(c));
    }
}

}  // namespace

std::string device_socket_path(const std::u16string& dos_name) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_listeners.find(lower(dos_name));
    return it == g_listeners.end() ? std::string() : it->second->path;
}

int connect_in_process(const std::u16string& dos_name, std::optional<uint32_t> peer_uid) {
    const std::u16string name = lower(dos_name);
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (!g_listeners.count(name)) {
            errno = ENOENT;
            return -1;
        }
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    if (!start_connection(pair[1], name, peer_uid)) {
        ::close(pair[0]);
        errno = ENOENT;
        return -1;
    }
    return pair[0];
}

uint64_t device_socket_accept_failures() { return g_accept_failures.load(); }

void set_device_socket_owner(uint32_t owner_uid) {
    std::lock_guard<std::mutex> l(g_mu);
    g_owner_uid = owner_uid;
}

}  // namespace nrvplat
