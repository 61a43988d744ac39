// The NBD server that offers one disk to Linux clients on a Unix socket: the fixed newstyle handshake,
// structured replies, and one connection's requests in flight together against an asynchronous target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nrvstorage {

// A request the server hands to its target. The data buffer is the server's, page-aligned and at least
// length bytes; a write's data is in it, a read fills it.
struct BlockRequest {
    enum class Op { read, write, flush, trim };
    Op op = Op::read;
    uint64_t offset = 0;
    uint32_t length = 0;
    bool fua = false;  // writes: on stable media before the answer
    uint8_t* data = nullptr;
};

// What the server serves. done(error) is called once per submitted request, with 0 or an errno value,
// from any thread and possibly before submit returns.
class BlockTarget {
public:
    virtual ~BlockTarget() = default;
    virtual uint64_t size_bytes() const = 0;
    virtual uint32_t sector_size() const = 0;
    virtual void submit(const BlockRequest& request, std::function<void(int error)> done) = 0;
};

struct NbdOptions {
    std::string export_name;  // what NBD_OPT_LIST shows; any name is accepted
    uint32_t preferred_block = 4096;
    uint32_t max_block = 32u << 20;
    size_t max_connections = 64;
    size_t max_in_flight = 64;  // per connection: the reader waits beyond it
    // Per connection, the bytes of the reads and writes in flight: a request's payload is read only
    // once it fits (one request always does).
    size_t max_in_flight_bytes = 64u << 20;
    // A connection that has not finished its handshake by then is closed.
    unsigned handshake_seconds = 10;
    // Run on each of the server's threads that submits (kernel-thread registration), and at its end.
    std::function<void(const char* name)> thread_begin;
    std::function<void()> thread_end;
};

class NbdServer {
public:
    NbdServer(BlockTarget* target, NbdOptions options);
    ~NbdServer();  // stop()
    NbdServer(const NbdServer&) = delete;
    NbdServer& operator=(const NbdServer&) = delete;

    // Listens on path (a stale socket there is replaced). False with why.
    bool listen(const std::string& path, std::string* why);
    // Serves one already connected descriptor as an accepted connection (tests; the server owns fd).
    void serve_fd(int fd);
    // New connections are refused and new requests answered ENXIO; requests already submitted go on.
    void stop_accepting();
    // Waits until no submitted request is outstanding.
    void drain();
    // stop_accepting, drain, then every connection is closed and the socket removed.
    void stop();

    size_t connections() const;
    uint64_t requests_served() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nrvstorage
