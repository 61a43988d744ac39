// The maintenance socket: the commands a running machine takes from its owner, the server that queues
// them for the machine's thread, and the client of `nrv-machine --ctl`.
#include "nrvmachine/maintenance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <vector>

#include "nrvmachine/machine.h"
#include "nrvplat/kernel.h"
#include "nrvstorage/storage.h"

namespace nrvmachine {

namespace {

// The client sees this text only when its command is empty or unknown. run_maintenance matches the
// words itself, so a command added there has to be added here as well.
constexpr const char* kCommands = "status, sleep, power-down, clock advance <µs>, cpu add <index>";
// Seconds the client waits for each piece of the answer. It is long because a command runs on the
// machine's thread and may first wait for others queued before it.
constexpr int kReplyWaitS = 120;

// Runs of whitespace count as one separator, so "  clock   advance 5" gives three words and a
// blank line gives none.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A decimal count without sign, or false.
bool number(const std::string& text, uint64_t max, uint64_t* out) {
    // UINT64_MAX has 20 digits. Leading zeros count towards the length, so a small number padded
    // to 21 characters is refused too.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = (uint64_t)(c - '0');
        // Tested before the multiplication so that v never wraps. With max 4294967295 and v
        // 429496729, a digit 5 passes, but a digit 6 makes the right side 429496728 and is
        // refused. max must be at least 9, or max - d would wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// The last field is the power-down request, which neither helper sets; the power-down command
// builds its reply by hand for that reason.
MaintenanceReply ok(std::string text) { return {true, std::move(text), false}; }
MaintenanceReply refused(std::string text) { return {false, std::move(text), false}; }

std::string status_text(Machine& machine) {
    std::string t = machine.devices_up() ? "up" : "booted without devices";
    t += "; computer " + machine.scenario().kernel.computer_name;
    t += "; cards " + std::to_string(machine.cards().size());
    for (const nrvstorage::DiskInfo& d : nrvstorage::disks()) {
        t += "; PhysicalDrive" + std::to_string(d.number) + " " + std::to_string(d.sectors) + " sectors of " +
             std::to_string(d.sector_size) + " bytes";
        if (!d.nbd_path.empty()) t += " at " + d.nbd_path;
    }
    // The clock counts units of 100 ns, ten to a microsecond; the division drops the remainder, so
    // 25 units read as 2 µs.
    t += "; clock " + std::to_string(nrvplat::clock_elapsed() / 10) + " µs";
    return t;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error return, where SIGPIPE would otherwise end the whole machine.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Takes over the descriptor and closes it whether or not the write succeeded. The close also tells
// the client that its answer is complete, since maintenance_request reads until the end of the
// stream.
void answer(int fd, const MaintenanceReply& r) {
    write_all(fd, std::string(r.ok ? "ok " : "error ") + r.text + "\n");
    ::close(fd);
}

}  // namespace

// Runs on the thread that calls serve_pending, not on the acceptor. The word count has to match as
// well as the words, so "status now" falls through to the unknown command at the end.
MaintenanceReply run_maintenance(Machine& machine, const std::string& command) {
    const std::vector<std::string> w = words(command);
    if (w.empty()) return refused(std::string("no command; the commands are: ") + kCommands);
    if (w.size() == 1 && w[0] == "status") return ok(status_text(machine));
    if (w.size() == 1 && w[0] == "sleep") {
        if (!machine.devices_up()) return refused("no devices are up to sleep");
        return machine.sleep_resume() ? ok("slept and resumed") : refused("slept; a device did not come back to D0");
    }
    // Nothing is powered down here: the flag makes serve_pending return true, and the main loop
    // does the rest after the client has its answer.
    if (w.size() == 1 && w[0] == "power-down") return {true, "powering down", true};
    if (w.size() == 3 && w[0] == "clock" && w[1] == "advance") {
        uint64_t us = 0;
        // The upper bound keeps us * 10 below from wrapping.
        if (!number(w[2], UINT64_MAX / 10, &us) || us == 0)
            return refused("clock advance needs a count of microseconds above 0, not \"" + w[2] + "\"");
        // The system time is the boot time plus the clock, a signed count of 100 ns: past its end it
        // would read as a time before 1601, and the clock itself would wrap.
        const uint64_t boot = nrvplat::kernel_config().boot_system_time;
        const uint64_t room = boot < (uint64_t)INT64_MAX ? (uint64_t)INT64_MAX - boot : 0;
        const uint64_t elapsed = nrvplat::clock_elapsed();
        // elapsed > room comes first because room - elapsed is unsigned and would wrap. With room
        // 1000 and elapsed 400, 600 units are left: 60 µs is accepted and 61 is refused.
        if (elapsed > room || us > (room - elapsed) / 10)
            return refused("clock advance " + w[2] + " would take the system time past its end");
        nrvplat::clock_advance(us * 10);
        return ok("clock at " + std::to_string(nrvplat::clock_elapsed() / 10) + " µs");
    }
    if (w.size() == 3 && w[0] == "cpu" && w[1] == "add") {
        uint64_t index = 0;
        // The bound makes the cast to uint32_t below lossless.
        if (!number(w[2], UINT32_MAX, &index)) return refused("cpu add needs a processor index, not \"" + w[2] + "\"");
        if (!nrvplat::hot_add_processor((uint32_t)index))
            return refused("processor " + w[2] + " is not one the machine can add");
        return ok("processor " + w[2] + " added");
    }
    return refused("unknown command \"" + command + "\"; the commands are: " + kCommands);
}

// ---- Server ----------------------------------------------------------------------------------------------

MaintenanceServer::~MaintenanceServer() { stop(); }

bool MaintenanceServer::listen(const std::string& root, uint32_t owner_uid, std::string* why) {
    // Lets listen be called again on a server that is already running: the old thread, socket and
    // queue are gone before path_ changes.
    stop();
    path_ = root + "/dev/" + maintenance_socket_name;
    owner_uid_ = owner_uid;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An equal length is refused too, because the copy below includes the terminating zero.
    if (path_.size() >= sizeof a.sun_path) {
        *why = "the socket path " + path_ + " is too long for a socket";
        return false;
    }
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    // Non-blocking, so that a client that leaves between poll and accept4 cannot hold the acceptor
    // in accept4, where it would miss the wake from stop().
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is narrowed between bind and listen: until listen succeeds no client can connect,
    // so none gets in under the wider mode.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        *why = "cannot listen on " + path_ + ": " + std::strerror(errno);
        // Comes after the message is built, since the calls in stop() may change errno. It
        // releases whichever of the descriptors were opened.
        stop();
        return false;
    }
    // Started last, when both descriptors that accept_loop polls exist.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void MaintenanceServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the listening socket, so stop() is obeyed even while
        // clients are waiting.
        if (r < 0 || (p[0].revents & POLLIN)) return;
        if (!(p[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // When descriptors or memory run out, the connection stays queued and poll would
            // report it again at once; the 10 ms pause keeps this loop from spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 10);
            continue;
        }
        // Clients are read one after another on this thread, so a slow one delays the next, and
        // also stop(), until its time is up.
        take(fd);
    }
}

// Reads the command line (a client that sends none in time, or a longer one, is answered at once) and
// queues it for the machine's thread.
void MaintenanceServer::take(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != owner_uid_)) {
        answer(fd, refused("access denied"));
        return;
    }
    std::string line;
    // One deadline for the whole line: a client that sends a byte now and then does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maintenance_read_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, (int)left.count()) <= 0) {
            answer(fd, refused("no command line arrived"));
            return;
        }
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return;
        }
        line.append(buffer, (size_t)n);
        const size_t end = line.find('\n');
        if (end != std::string::npos) {
            line.resize(end);
            break;
        }
        if (n == 0) break;  // the end of the stream ends the line too
        // Stops the line from growing without bound. It can exceed the limit by up to one buffer
        // here, and the check after the loop refuses it.
        if (line.size() > max_maintenance_command) break;
    }
    // Removed before the length check, so a carriage return does not count towards the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_maintenance_command) {
        answer(fd, refused("the command is longer than " + std::to_string(max_maintenance_command) + " bytes"));
        return;
    }
    std::lock_guard<std::mutex> l(mu_);
    // The queue now owns the descriptor: serve_pending answers and closes it, or stop() closes it
    // without an answer.
    pending_.push_back({fd, line});
}

bool MaintenanceServer::serve_pending(Machine& machine) {
    bool power_down = false;
    for (;;) {
        Pending p;
        {
            // Held only while taking one entry, so the acceptor can go on queueing while a command
            // runs.
            std::lock_guard<std::mutex> l(mu_);
            if (pending_.empty()) break;
            p = pending_.front();
            pending_.pop_front();
        }
        const MaintenanceReply r = run_maintenance(machine, p.command);
        answer(p.fd, r);
        power_down |= r.power_down;
        // A power-down ends the machine: what came after it is not run.
        if (power_down) break;
    }
    // Commands still queued after a power-down stay there until stop() closes their connections;
    // their clients then report that no answer came.
    return power_down;
}

void MaintenanceServer::stop() {
    if (acceptor_.joinable()) {
        // The byte makes the pipe readable, which ends the poll in accept_loop.
        const char b = 1;
        if (::write(wake_[1], &b, 1) < 0) {
            // A fresh pipe always takes one byte.
        }
        // The thread must be gone before the descriptors it polls are closed; afterwards nothing
        // adds to the queue either.
        acceptor_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    // Resetting the descriptors makes a second stop(), such as the destructor's after an explicit
    // one, do nothing.
    listen_fd_ = -1;
    for (int& w : wake_) {
        if (w >= 0) ::close(w);
        w = -1;
    }
    std::lock_guard<std::mutex> l(mu_);
    for (const Pending& p : pending_) ::close(p.fd);
    pending_.clear();
}

// ---- Client ----------------------------------------------------------------------------------------------

bool maintenance_request(const std::string& root, const std::string& command, std::string* reply, std::string* why) {
    const std::string path = root + "/dev/" + maintenance_socket_name;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        *why = "the socket path " + path + " is too long for a socket";
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *why = "no machine answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Applies to each recv, not to the exchange as a whole; when it runs out, recv fails and the
    // loop below ends.
    const timeval bound{kReplyWaitS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string text;
    bool sent = write_all(fd, command + "\n");
    for (char buffer[4096]; sent;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, (size_t)n);
    }
    ::close(fd);
    // answer() ends each reply with a newline, so text without one was cut off by a timeout or a
    // lost connection and is not passed on.
    if (!sent || text.empty() || text.back() != '\n') {
        *why = "the machine on " + root + " gave no answer";
        return false;
    }
    text.pop_back();
    *reply = text;
    return true;
}

}  // namespace nrvmachine
