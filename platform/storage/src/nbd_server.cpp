// The NBD server: an acceptor per socket, and per connection a reader that negotiates and then submits
// requests as they arrive, and a writer that sends each reply as its request completes (in any order).
#include "nrvstorage/nbd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "nbd_protocol.h"
#include "nrvplat/kernel.h"

namespace nrvstorage {

using namespace nbd;

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (56 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// read_all within a deadline: false when the line breaks or the time is up first.
bool read_by(int fd, void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd w{fd, POLLIN, 0};
        const int ready = ::poll(&w, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The iovecs past their first `done` bytes: the first one left, its count in *count.
iovec* iov_past(iovec* iov, int* count, size_t done) {
    while (*count && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --*count;
    }
    if (*count) {
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
        iov->iov_len -= done;
    }
    return iov;
}

// Sends the iovecs whole (flags 0) or as much as the socket takes now (MSG_DONTWAIT): the count sent,
// or -1 when the line is broken.
ssize_t send_iov(int fd, iovec* iov, int count, int flags) {
    size_t sent = 0;
    while (count) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)count;
        ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) return -1;
        sent += (size_t)w;
        iov = iov_past(iov, &count, (size_t)w);
    }
    return (ssize_t)sent;
}

bool write_iov(int fd, iovec* iov, int count) { return send_iov(fd, iov, count, 0) >= 0; }

ssize_t write_ready(int fd, iovec* iov, int count) { return send_iov(fd, iov, count, MSG_DONTWAIT); }

bool write_all(int fd, const void* buf, size_t n) {
    iovec v{const_cast<void*>(buf), n};
    return write_iov(fd, &v, 1);
}

struct FreeBuffer {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

Buffer page_buffer(size_t n) {
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, std::max<size_t>(n, 1)) != 0) return nullptr;
    return Buffer(static_cast<uint8_t*>(p));
}

// A connection's request buffers, kept for its next requests of the same size class: a fresh buffer of
// a hundred kilobytes comes from the system each time, and its first touches fault every page in again.
class BufferPool {
public:
    Buffer take(size_t n, size_t* capacity) {
        size_t size = kSmallest;
        while (size < n) size *= 2;
        *capacity = size;
        {
            std::lock_guard lk(mu_);
            for (auto it = spare_.begin(); it != spare_.end(); ++it) {
                if (it->first != size) continue;
                Buffer b = std::move(it->second);
                spare_bytes_ -= size;
                spare_.erase(it);
                return b;
            }
        }
        return page_buffer(size);
    }
    void give(Buffer b, size_t capacity) {
        if (!b) return;
        std::lock_guard lk(mu_);
        if (spare_bytes_ + capacity > kSpareBytes) return;   // b goes back to the system
        spare_bytes_ += capacity;
        spare_.emplace_back(capacity, std::move(b));
    }

private:
    static constexpr size_t kSmallest = 4096;
    static constexpr size_t kSpareBytes = 32u << 20;
    std::mutex mu_;
    std::vector<std::pair<size_t, Buffer>> spare_;
    size_t spare_bytes_ = 0;
};

struct Reply {
    uint64_t handle = 0;
    uint32_t error = 0;
    const char* message = nullptr;
    bool read = false;
    uint64_t offset = 0;
    uint32_t length = 0;
    Buffer data;
    size_t capacity = 0;   // of data, for the pool
};

// A reply as the line carries it: its header and error body here, its data in the reply's buffer.
struct Frame {
    uint8_t head[kStructuredHeaderSize + 8];
    uint8_t error[6];
    iovec v[3];
    int n = 0;
    size_t bytes = 0;
};

void frame_reply(const Reply& r, bool structured, Frame* f) {
    uint8_t* h = f->head;
    const bool with_data = r.read && r.error == 0;
    f->n = 0;
    if (!structured) {
        put32(h, kSimpleReplyMagic);
        put32(h + 4, r.error);
        put64(h + 8, r.handle);
        f->v[f->n++] = {h, kSimpleReplySize};
        if (with_data) f->v[f->n++] = {r.data.get(), r.length};
    } else if (r.error) {
        const size_t mlen = r.message ? std::strlen(r.message) : 0;
        put32(h, kStructuredReplyMagic);
        put16(h + 4, kReplyFlagDone);
        put16(h + 6, kReplyTypeError);
        put64(h + 8, r.handle);
        put32(h + 16, (uint32_t)(6 + mlen));
        put32(f->error, r.error);
        put16(f->error + 4, (uint16_t)mlen);
        f->v[f->n++] = {h, kStructuredHeaderSize};
        f->v[f->n++] = {f->error, sizeof f->error};
        if (mlen) f->v[f->n++] = {const_cast<char*>(r.message), mlen};
    } else {
        put32(h, kStructuredReplyMagic);
        put16(h + 4, kReplyFlagDone);
        put16(h + 6, with_data ? kReplyTypeOffsetData : kReplyTypeNone);
        put64(h + 8, r.handle);
        put32(h + 16, with_data ? 8 + r.length : 0);
        put64(h + 20, r.offset);
        f->v[f->n++] = {h, with_data ? kStructuredHeaderSize + 8 : kStructuredHeaderSize};
        if (with_data) f->v[f->n++] = {r.data.get(), r.length};
    }
    f->bytes = 0;
    for (int i = 0; i < f->n; ++i) f->bytes += f->v[i].iov_len;
}

// The frame's iovecs past its first `done` bytes.
iovec* frame_rest(Frame* f, size_t done, int* count) {
    *count = f->n;
    return iov_past(f->v, count, done);
}

// What the reader has taken off the line and not yet parsed: one recv brings in as many requests (and a
// small write's payload with its header) as the client has sent, instead of one call per header and one
// per payload.
struct Inbound {
    static constexpr size_t kSize = 64u << 10;
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kSize]};
    size_t at = 0, end = 0;
    // How much one refill asks for. After a large payload only the next header: a stream of large writes
    // would otherwise bring half of each payload in here and copy it out again.
    size_t ahead = kSize;
};

// Reads n bytes whole: what is buffered first, then a large rest straight into buf, a small one through
// the buffer.
bool read_buffered(int fd, Inbound* in, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        if (in->at == in->end) {
            if (n >= Inbound::kSize / 2) return read_all(fd, p, n);
            ssize_t r = ::recv(fd, in->bytes.get(), in->ahead, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            in->at = 0;
            in->end = (size_t)r;
        }
        const size_t take = std::min(n, in->end - in->at);
        std::memcpy(p, in->bytes.get() + in->at, take);
        in->at += take;
        p += take;
        n -= take;
    }
    return true;
}

}  // namespace

struct Conn;

namespace {

// A submitted request's reply, waiting for its completion. Kept on the connection's spare list between
// requests, and named by one pointer in the completion, which then fits the function's own storage: the
// server allocates nothing per request once its connection is warm.
struct Pending {
    NbdServer::Impl* server = nullptr;
    Conn* conn = nullptr;
    Reply reply;
    size_t bytes = 0;   // counted in the connection's bytes in flight
    Pending* next_spare = nullptr;
};

}  // namespace

struct Conn {
    int fd = -1;
    Inbound inbound;  // the reader's alone
    std::thread reader, writer;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Reply> replies;
    size_t in_flight = 0;
    size_t in_flight_bytes = 0;
    bool reader_done = false;
    bool structured = false;
    std::atomic<bool> finished{false};
    BufferPool buffers;
    // The line goes to one sender at a time: the writer, or a completion that finds it free and sends
    // its reply at once, leaving to the writer what the socket did not take.
    bool sending = false;
    bool broken = false;  // the client is gone: replies are dropped, the requests still ran
    bool has_partial = false;
    Reply partial;
    size_t partial_sent = 0;
    Pending* spare = nullptr;  // under mu

    ~Conn() {
        while (Pending* p = spare) {
            spare = p->next_spare;
            delete p;
        }
    }
};

struct NbdServer::Impl {
    BlockTarget* target;
    NbdOptions options;
    std::string path;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    mutable std::mutex mu;
    std::condition_variable idle;
    std::list<std::unique_ptr<Conn>> conns;
    std::atomic<bool> accepting{true};
    size_t outstanding = 0;  // submitted and not done, over all connections
    std::atomic<uint64_t> served{0};

    uint16_t transmission_flags() const {
        return kTransHasFlags | kTransSendFlush | kTransSendFua | kTransSendTrim | kTransSendWriteZeroes |
               kTransCanMultiConn;
    }

    void start_conn(int fd);
    void reap_locked();
    void run_reader(Conn* c);
    void run_writer(Conn* c);
    bool handshake(Conn* c);
    bool option_reply(Conn* c, uint32_t option, uint32_t type, const uint8_t* data, uint32_t length);
    bool answer_info(Conn* c, uint32_t option, const std::vector<uint8_t>& data);
    bool transmission(Conn* c);
    int write_zeroes(Conn* c, uint64_t offset, uint32_t length, bool fua);
    void push(Conn* c, Reply r);
    void finish_one(Conn* c, Pending* p);
    void completed(Pending* p, int error);
};

// ---- Handshake -----------------------------------------------------------------------------------------

bool NbdServer::Impl::option_reply(Conn* c, uint32_t option, uint32_t type, const uint8_t* data, uint32_t length) {
    uint8_t h[20];
    put64(h, kReplyOptMagic);
    put32(h + 8, option);
    put32(h + 12, type);
    put32(h + 16, length);
    iovec v[2] = {{h, sizeof h}, {const_cast<uint8_t*>(data), length}};
    return write_iov(c->fd, v, length ? 2 : 1);
}

// NBD_OPT_INFO and NBD_OPT_GO: {u32 name length, name, u16 count, count x u16}. The export and its block
// sizes are sent whatever was asked for: the sizes are the disk's rule, not a preference.
bool NbdServer::Impl::answer_info(Conn* c, uint32_t option, const std::vector<uint8_t>& data) {
    bool ok = data.size() >= 6;
    if (ok) {
        const uint32_t name_length = get32(data.data());
        ok = name_length <= data.size() - 6;
        if (ok) {
            const uint16_t count = get16(data.data() + 4 + name_length);
            ok = data.size() == 6ull + name_length + 2ull * count;
        }
    }
    if (!ok) {
        static const char why[] = "malformed information request";
        return option_reply(c, option, kRepErrInvalid, reinterpret_cast<const uint8_t*>(why), sizeof why - 1);
    }
    uint8_t exp[12];
    put16(exp, kInfoExport);
    put64(exp + 2, target->size_bytes());
    put16(exp + 10, transmission_flags());
    uint8_t bs[14];
    put16(bs, kInfoBlockSize);
    put32(bs + 2, target->sector_size());
    put32(bs + 6, std::max(options.preferred_block, target->sector_size()));
    put32(bs + 10, options.max_block);
    return option_reply(c, option, kRepInfo, exp, sizeof exp) && option_reply(c, option, kRepInfo, bs, sizeof bs) &&
           option_reply(c, option, kRepAck, nullptr, 0);
}

// True when the connection reached the transmission phase.
bool NbdServer::Impl::handshake(Conn* c) {
    // A client that does not finish its handshake in time is closed; once in transmission it may idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.handshake_seconds);
    // The answers are bounded too: a client that sends options and never reads the answers would hold
    // the server in a send for ever.
    struct SendBound {
        int fd;
        explicit SendBound(int f, unsigned seconds) : fd(f) { set(seconds); }
        ~SendBound() { set(0); }
        void set(unsigned seconds) const {
            const timeval t{static_cast<time_t>(seconds), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        }
    } bound(c->fd, std::max(options.handshake_seconds, 1u));
    uint8_t hello[18];
    put64(hello, kInitMagic);
    put64(hello + 8, kOptionMagic);
    put16(hello + 16, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!write_all(c->fd, hello, sizeof hello)) return false;
    uint8_t cf[4];
    if (!read_by(c->fd, cf, 4, deadline)) return false;
    const uint32_t client_flags = get32(cf);
    if (client_flags & ~(uint32_t)(kFlagFixedNewstyle | kFlagNoZeroes)) return false;
    const bool no_zeroes = client_flags & kFlagNoZeroes;
    while (true) {
        uint8_t h[16];
        if (!read_by(c->fd, h, sizeof h, deadline)) return false;
        if (get64(h) != kOptionMagic) return false;
        const uint32_t option = get32(h + 8);
        const uint32_t length = get32(h + 12);
        if (length > kMaxOptionLength) {
            // The data cannot be skipped safely in every case; the answer is given and the line closed.
            option_reply(c, option, kRepErrTooBig, nullptr, 0);
            return false;
        }
        std::vector<uint8_t> data(length);
        if (length && !read_by(c->fd, data.data(), length, deadline)) return false;
        switch (option) {
        case kOptExportName: {
            uint8_t r[10 + 124] = {};
            put64(r, target->size_bytes());
            put16(r + 8, transmission_flags());
            return write_all(c->fd, r, no_zeroes ? 10 : sizeof r);
        }
        case kOptAbort:
            option_reply(c, option, kRepAck, nullptr, 0);
            return false;
        case kOptList: {
            if (length) {
                if (!option_reply(c, option, kRepErrInvalid, nullptr, 0)) return false;
                break;
            }
            const std::string& name = options.export_name;
            std::vector<uint8_t> r(4 + name.size());
            put32(r.data(), (uint32_t)name.size());
            std::memcpy(r.data() + 4, name.data(), name.size());
            if (!option_reply(c, option, kRepServer, r.data(), (uint32_t)r.size()) ||
                !option_reply(c, option, kRepAck, nullptr, 0))
                return false;
            break;
        }
        case kOptInfo:
        case kOptGo: {
            if (!answer_info(c, option, data)) return false;
            const bool valid = data.size() >= 6;
            if (option == kOptGo && valid) {
                const uint32_t name_length = get32(data.data());
                if (name_length <= data.size() - 6 &&
                    data.size() == 6ull + name_length + 2ull * get16(data.data() + 4 + name_length))
                    return true;
            }
            break;
        }
        case kOptStructuredReply:
            if (length) {
                if (!option_reply(c, option, kRepErrInvalid, nullptr, 0)) return false;
                break;
            }
            c->structured = true;
            if (!option_reply(c, option, kRepAck, nullptr, 0)) return false;
            break;
        default:
            if (!option_reply(c, option, kRepErrUnsup, nullptr, 0)) return false;
            break;
        }
    }
}

// ---- Transmission --------------------------------------------------------------------------------------

void NbdServer::Impl::push(Conn* c, Reply r) {
    {
        std::lock_guard lk(c->mu);
        if (c->sending || c->has_partial || !c->replies.empty() || c->broken) {
            c->replies.push_back(std::move(r));
            c->cv.notify_all();
            return;
        }
        c->sending = true;
    }
    // Sent from here without waiting, which spares the writer a wake-up for every reply.
    Frame f;
    frame_reply(r, c->structured, &f);
    const ssize_t sent = write_ready(c->fd, f.v, f.n);
    {
        std::lock_guard lk(c->mu);
        c->sending = false;
        if (sent < 0) {
            c->broken = true;
        } else if ((size_t)sent < f.bytes) {
            c->partial = std::move(r);
            c->partial_sent = (size_t)sent;
            c->has_partial = true;
        }
        // Only the writer waits for the line, and only for something left to send or the end: a reply
        // that went out whole leaves it asleep.
        if (c->has_partial || !c->replies.empty() || c->reader_done) c->cv.notify_all();
    }
    c->buffers.give(std::move(r.data), r.capacity);   // nothing left to give when the writer has the rest
}

void NbdServer::Impl::finish_one(Conn* c, Pending* p) {
    {
        // Waited for by the reader at the limit and by the writer at the end.
        std::lock_guard lk(c->mu);
        p->next_spare = c->spare;
        c->spare = p;
        const bool at_limit = c->in_flight >= options.max_in_flight || p->bytes;
        c->in_flight--;
        c->in_flight_bytes -= p->bytes;
        if (at_limit || (c->reader_done && c->in_flight == 0)) c->cv.notify_all();
    }
    std::lock_guard lk(mu);
    if (--outstanding == 0) idle.notify_all();
}

// False when the connection is to end (DISC, a broken line, or a request that cannot be framed).
bool NbdServer::Impl::transmission(Conn* c) {
    const uint64_t size = target->size_bytes();
    const uint32_t sector = target->sector_size();
    while (true) {
        uint8_t h[kRequestSize];
        if (!read_buffered(c->fd, &c->inbound, h, sizeof h)) return false;
        const uint32_t magic = get32(h);
        const uint16_t flags = get16(h + 4);
        const uint16_t type = get16(h + 6);
        const uint64_t handle = get64(h + 8);
        const uint64_t offset = get64(h + 16);
        const uint32_t length = get32(h + 24);
        Reply r;
        r.handle = handle;
        r.offset = offset;
        if (magic != kRequestMagic) {
            // Out of step: nothing after this can be framed.
            r.error = kEinval;
            r.message = "bad request magic";
            push(c, std::move(r));
            return false;
        }
        if (type == kCmdDisc) return false;
        const bool payload = type == kCmdWrite;
        if (payload && length > options.max_block) {
            r.error = kEinval;
            r.message = "write longer than the largest block";
            push(c, std::move(r));
            return false;
        }
        // Nothing of a request is taken in before the connection's limits admit it: a client cannot make
        // the server hold more than they allow by sending ahead.
        const bool carries = (payload || (type == kCmdRead && length <= options.max_block)) && length;
        const size_t bytes = carries ? length : 0;
        {
            std::unique_lock lk(c->mu);
            if (!nrvplat::wait_on_driver(lk, c->cv, [&] {
                    return c->in_flight < options.max_in_flight &&
                           (c->in_flight_bytes == 0 || c->in_flight_bytes + bytes <= options.max_in_flight_bytes);
                })) {
                return false;
            }
        }
        Buffer data;
        size_t capacity = 0;
        // An oversized read is answered below without its buffer; only what may be served is allocated.
        if (carries) {
            data = c->buffers.take(length, &capacity);
            if (!data) return false;
        }
        if (payload && length && !read_buffered(c->fd, &c->inbound, data.get(), length)) return false;
        c->inbound.ahead = payload && length >= Inbound::kSize / 2 ? kRequestSize : Inbound::kSize;
        BlockRequest req;
        req.offset = offset;
        req.length = length;
        req.fua = flags & kCmdFlagFua;
        const uint16_t allowed = (type == kCmdWrite || type == kCmdTrim) ? kCmdFlagFua
                                 : type == kCmdWriteZeroes                ? kCmdFlagFua | kCmdFlagNoHole
                                                                          : 0;
        switch (type) {
        case kCmdWriteZeroes: req.op = BlockRequest::Op::write; break;
        case kCmdRead: req.op = BlockRequest::Op::read; break;
        case kCmdWrite: req.op = BlockRequest::Op::write; break;
        case kCmdFlush: req.op = BlockRequest::Op::flush; break;
        case kCmdTrim: req.op = BlockRequest::Op::trim; break;
        default:
            r.error = kEinval;
            r.message = "unknown command";
            break;
        }
        const bool ranged = type != kCmdFlush;
        if (r.error) {
        } else if (flags & ~allowed) {
            r.error = kEinval, r.message = "unknown command flags";
        } else if (type == kCmdRead && length > options.max_block) {
            r.error = kEinval, r.message = "read longer than the largest block";
        } else if (ranged && (offset > size || length > size - offset)) {
            r.error = type == kCmdRead ? kEinval : kEnospc, r.message = "range past the end of the disk";
        } else if (ranged && (offset % sector || length % sector)) {
            r.error = kEinval, r.message = "range not aligned to the sector size";
        } else if (type == kCmdFlush && (offset || length)) {
            r.error = kEinval, r.message = "flush with a range";
        } else if (!accepting.load()) {
            r.error = kEnxio, r.message = "the disk is going away";
        }
        if (r.error || (ranged && length == 0)) {
            c->buffers.give(std::move(data), capacity);
            push(c, std::move(r));
            continue;
        }
        if (type == kCmdWriteZeroes) {
            served++;
            const int e = write_zeroes(c, offset, length, req.fua);
            if (e < 0) return false;
            r.error = e == 0 ? 0 : e == EINVAL ? kEinval : e == ENXIO ? kEnxio : kEio;
            if (r.error) r.message = "disk error";
            push(c, std::move(r));
            continue;
        }
        Pending* pending = nullptr;
        {
            std::unique_lock lk(c->mu);
            c->in_flight++;
            c->in_flight_bytes += bytes;
            if ((pending = c->spare)) c->spare = pending->next_spare;
        }
        if (!pending) {
            pending = new Pending;
            pending->server = this;
            pending->conn = c;
        }
        {
            std::lock_guard lk(mu);
            outstanding++;
        }
        req.data = data.get();
        r.read = type == kCmdRead;
        r.length = r.read ? length : 0;
        r.data = std::move(data);
        r.capacity = capacity;
        pending->reply = std::move(r);
        pending->bytes = bytes;
        served++;
        target->submit(req, [pending](int error) { pending->server->completed(pending, error); });
    }
}

// Served as writes of zeros, a piece of the largest block at a time, each waited for: the disk keeps no
// holes, so a request that allows them is served the same way. A FUA applies to the last piece, whose
// flush covers the others. The errno of the first piece that failed; -1 when the machine stopped.
int NbdServer::Impl::write_zeroes(Conn* c, uint64_t offset, uint32_t length, bool fua) {
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int error = 0;
    };
    for (uint32_t at = 0; at < length;) {
        const uint32_t piece = std::min<uint32_t>(length - at, options.max_block);
        size_t capacity = 0;
        Buffer zeros = c->buffers.take(piece, &capacity);
        if (!zeros) return ENOMEM;
        std::memset(zeros.get(), 0, piece);
        BlockRequest req;
        req.op = BlockRequest::Op::write;
        req.offset = offset + at;
        req.length = piece;
        req.fua = fua && at + piece == length;
        req.data = zeros.get();
        auto w = std::make_shared<Wait>();
        {
            std::lock_guard lk(mu);
            outstanding++;
        }
        target->submit(req, [w](int e) {
            std::lock_guard lk(w->mu);
            w->error = e;
            w->done = true;
            w->cv.notify_all();
        });
        {
            std::unique_lock lk(w->mu);
            // A halted machine never answers: the buffer stays with the request.
            if (!nrvplat::wait_on_driver(lk, w->cv, [&] { return w->done; })) {
                (void)zeros.release();
                return -1;
            }
        }
        {
            std::lock_guard lk(mu);
            if (--outstanding == 0) idle.notify_all();
        }
        c->buffers.give(std::move(zeros), capacity);
        if (w->error) return w->error;
        at += piece;
    }
    return 0;
}

void NbdServer::Impl::completed(Pending* p, int error) {
    Reply& r = p->reply;
    r.error = error == 0 ? 0 : error == EINVAL ? kEinval : error == ENXIO ? kEnxio : kEio;
    if (r.error) r.message = r.error == kEinval ? "invalid request" : "disk error";
    Conn* c = p->conn;
    push(c, std::move(r));
    finish_one(c, p);
}

void NbdServer::Impl::run_writer(Conn* c) {
    while (true) {
        Reply r;
        size_t sent = 0;
        bool drop;
        {
            std::unique_lock lk(c->mu);
            // After a power cut nothing in flight is answered: the client sees its line end.
            if (!nrvplat::wait_on_driver(lk, c->cv, [&] {
                    const bool queued = c->has_partial || !c->replies.empty();
                    return (queued && !c->sending) || (!queued && c->reader_done && c->in_flight == 0 && !c->sending);
                }))
                return;
            if (c->has_partial) {
                r = std::move(c->partial);
                sent = c->partial_sent;
                c->has_partial = false;
            } else if (!c->replies.empty()) {
                r = std::move(c->replies.front());
                c->replies.pop_front();
            } else {
                return;
            }
            drop = c->broken;
            c->sending = !drop;
        }
        if (!drop) {
            Frame f;
            frame_reply(r, c->structured, &f);
            int count = 0;
            iovec* rest = frame_rest(&f, sent, &count);
            const bool ok = write_iov(c->fd, rest, count);
            std::lock_guard lk(c->mu);
            c->sending = false;
            if (!ok) c->broken = true;
            c->cv.notify_all();
        }
        c->buffers.give(std::move(r.data), r.capacity);
    }
}

void NbdServer::Impl::run_reader(Conn* c) {
    if (options.thread_begin) options.thread_begin("nbd connection");
    if (handshake(c)) transmission(c);
    {
        // What was submitted completes and is answered before the line closes; a client that left
        // mid-request loses no write it was told of, and none it was not told of is half done.
        std::unique_lock lk(c->mu);
        c->reader_done = true;
        c->cv.notify_all();
    }
    c->writer.join();
    ::shutdown(c->fd, SHUT_RDWR);
    if (options.thread_end) options.thread_end();
    c->finished = true;
}

void NbdServer::Impl::reap_locked() {
    for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
            (*it)->reader.join();
            ::close((*it)->fd);
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

void NbdServer::Impl::start_conn(int fd) {
    std::lock_guard lk(mu);
    reap_locked();
    if (!accepting.load() || conns.size() >= options.max_connections) {
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    c->writer = std::thread([this, raw] { run_writer(raw); });
    c->reader = std::thread([this, raw] { run_reader(raw); });
    conns.push_back(std::move(c));
}

// ---- Server --------------------------------------------------------------------------------------------

NbdServer::NbdServer(BlockTarget* target, NbdOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->target = target;
    impl_->options = std::move(options);
}

NbdServer::~NbdServer() { stop(); }

bool NbdServer::listen(const std::string& path, std::string* why) {
    Impl& m = *impl_;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        *why = "socket path too long: " + path;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::pipe2(m.wake, O_CLOEXEC) != 0) {
        *why = std::string("cannot make a socket: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0) {
        *why = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    m.listen_fd = fd;
    m.path = path;
    m.acceptor = std::thread([&m] {
        while (true) {
            pollfd p[2] = {{m.listen_fd, POLLIN, 0}, {m.wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            int c = ::accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    ::poll(nullptr, 0, 10);
                    continue;
                }
                return;
            }
            m.start_conn(c);
        }
    });
    return true;
}

void NbdServer::serve_fd(int fd) { impl_->start_conn(fd); }

void NbdServer::stop_accepting() {
    Impl& m = *impl_;
    m.accepting = false;
    if (m.acceptor.joinable()) {
        char b = 1;
        (void)!::write(m.wake[1], &b, 1);
        m.acceptor.join();
    }
    if (m.listen_fd >= 0) {
        ::close(m.listen_fd);
        ::unlink(m.path.c_str());
        m.listen_fd = -1;
    }
    for (int& w : m.wake) {
        if (w >= 0) ::close(w);
        w = -1;
    }
}

void NbdServer::drain() {
    std::unique_lock lk(impl_->mu);
    nrvplat::wait_on_driver(lk, impl_->idle, [&] { return impl_->outstanding == 0; });
}

void NbdServer::stop() {
    if (!impl_) return;
    stop_accepting();
    drain();
    Impl& m = *impl_;
    std::list<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard lk(m.mu);
        for (auto& c : m.conns) ::shutdown(c->fd, SHUT_RDWR);
        conns.swap(m.conns);
    }
    for (auto& c : conns) {
        const std::thread::id reader = c->reader.get_id();
        nrvplat::join_or_abandon(c->reader);
        // A reader that blocked for good in a halted kernel never joins its writer, which ends without it.
        if (nrvplat::parked(reader)) c->writer.join();
        ::close(c->fd);
    }
}

size_t NbdServer::connections() const {
    std::lock_guard lk(impl_->mu);
    size_t n = 0;
    for (auto& c : impl_->conns) n += !c->finished;
    return n;
}

uint64_t NbdServer::requests_served() const { return impl_->served.load(); }

}  // namespace nrvstorage
