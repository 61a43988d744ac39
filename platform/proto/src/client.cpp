// The program's end of a device connection: connect, OPEN, and IOCTL with the driver's copies served
// against this process's own memory, checked so that a bad address answers a fault and never a signal.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "nrvproto/devsock.h"

namespace nrvproto {

namespace {

// Set once process_vm_readv/writev on ourselves is refused (seccomp, a kernel without them): every
// later copy goes through a pipe, whose kernel-side copy answers EFAULT the same way.
std::atomic<bool> vm_copies_refused{false};

enum class VmResult { done, fault, refused };

VmResult vm_copy(bool to_self_from_address, uint64_t address, void* local, size_t length) {
    size_t done = 0;
    while (done < length) {
        iovec mine{static_cast<uint8_t*>(local) + done, length - done};
        iovec theirs{reinterpret_cast<void*>(address + done), length - done};
        ssize_t n = to_self_from_address ? process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0)
                                         : process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPERM || errno == ENOSYS) return VmResult::refused;
            return VmResult::fault;
        }
        // A partial count stops at the first page that is not there; the retry from it answers EFAULT.
        if (n == 0) return VmResult::fault;
        done += static_cast<size_t>(n);
    }
    return VmResult::done;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
    bool ok() const { return fd[0] >= 0; }
};

// A fresh pipe per copy, so bytes a fault leaves behind never reach a later copy.
constexpr size_t pipe_chunk = 4096;

bool pipe_read_address(uint64_t address, void* out, size_t length) {
    Pipe p;
    if (!p.ok()) return false;
    for (size_t done = 0; done < length;) {
        const size_t chunk = length - done < pipe_chunk ? length - done : pipe_chunk;
        ssize_t n = ::write(p.fd[1], reinterpret_cast<const void*>(address + done), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t got = 0; got < n;) {
            ssize_t r = ::read(p.fd[0], static_cast<uint8_t*>(out) + done + got, static_cast<size_t>(n - got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += r;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool pipe_write_address(uint64_t address, const void* in, size_t length) {
    Pipe p;
    if (!p.ok()) return false;
    for (size_t done = 0; done < length;) {
        const size_t chunk = length - done < pipe_chunk ? length - done : pipe_chunk;
        ssize_t n = ::write(p.fd[1], static_cast<const uint8_t*>(in) + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t put = 0; put < n;) {
            ssize_t r = ::read(p.fd[0], reinterpret_cast<void*>(address + done + put), static_cast<size_t>(n - put));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            put += r;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool range_wraps(uint64_t address, size_t length) { return length != 0 && address + length < address; }

}  // namespace

// Lets a test reach the pipe path on a kernel that does allow the direct copies.
void force_pipe_copies_for_tests(bool on) { vm_copies_refused.store(on); }

bool read_own_memory(uint64_t address, void* out, size_t length) {
    if (length == 0) return true;
    if (range_wraps(address, length)) return false;
    if (!vm_copies_refused.load()) {
        VmResult r = vm_copy(true, address, out, length);
        if (r != VmResult::refused) return r == VmResult::done;
        vm_copies_refused.store(true);
    }
    return pipe_read_address(address, out, length);
}

bool write_own_memory(uint64_t address, const void* in, size_t length) {
    if (length == 0) return true;
    if (range_wraps(address, length)) return false;
    if (!vm_copies_refused.load()) {
        VmResult r = vm_copy(false, address, const_cast<void*>(in), length);
        if (r != VmResult::refused) return r == VmResult::done;
        vm_copies_refused.store(true);
    }
    return pipe_write_address(address, in, length);
}

ClientConnection::~ClientConnection() { close(); }

bool ClientConnection::connect(const std::string& socket_path, int* error_number) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
        if (error_number) *error_number = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error_number) *error_number = errno;
        return false;
    }
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (error_number) *error_number = errno;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool ClientConnection::open(const OpenRequest& request, OpenReply* reply) {
    if (fd_ < 0) return false;
    const std::vector<uint8_t> p = encode(request);
    Frame f;
    // A host that turns the connection away answers before it reads the request and closes: the request
    // may find the socket closed, the answer is still there to read.
    const bool sent = send_frame(fd_, Msg::open, p.data(), p.size());
    return recv_frame(fd_, &f) && f.type == Msg::opened && decode(f.payload, reply) && (sent || reply->status != 0);
}

bool ClientConnection::ioctl(const IoctlRequest& request, Complete* reply) {
    if (fd_ < 0) return false;
    const std::vector<uint8_t> p = encode(request);
    if (!send_frame(fd_, Msg::ioctl, p.data(), p.size())) return false;
    for (;;) {
        Frame f;
        if (!recv_frame(fd_, &f)) return false;
        MemRequest mem;
        MemReply answer;
        switch (f.type) {
        case Msg::read_mem: {
            if (!decode(f.payload, Msg::read_mem, &mem)) return false;
            answer.bytes.resize(mem.length);
            if (!read_own_memory(mem.address, answer.bytes.data(), answer.bytes.size())) {
                answer.fault = 1;
                answer.bytes.clear();
            }
            const std::vector<uint8_t> a = encode(answer);
            if (!send_frame(fd_, Msg::mem_data, a.data(), a.size())) return false;
            break;
        }
        case Msg::write_mem: {
            if (!decode(f.payload, Msg::write_mem, &mem)) return false;
            answer.fault = write_own_memory(mem.address, mem.bytes.data(), mem.bytes.size()) ? 0 : 1;
            const std::vector<uint8_t> a = encode(answer);
            if (!send_frame(fd_, Msg::mem_done, a.data(), a.size())) return false;
            break;
        }
        case Msg::complete:
            return decode(f.payload, reply);
        default:
            // The host is out of step with the request: nothing it sends later can be matched to it.
            return false;
        }
    }
}

bool ClientConnection::transfer(Msg type, const DataRequest& request, Complete* reply) {
    if (fd_ < 0 || (type != Msg::read && type != Msg::write)) return false;
    const std::vector<uint8_t> p = encode(request, type);
    if (!send_frame(fd_, type, p.data(), p.size())) return false;
    Frame f;
    // A data request asks nothing of the caller's memory: anything but its completion is out of step.
    return recv_frame(fd_, &f) && f.type == Msg::complete && decode(f.payload, reply);
}

void ClientConnection::close() {
    if (fd_ < 0) return;
    send_frame(fd_, Msg::close, nullptr, 0);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace nrvproto
