// The protocol of the device sockets under <root>/dev: one stream connection per handle, messages framed
// as {u32 length, u16 type, u16 flags, payload}, little-endian, at most 1 MiB of payload. The client is a
// program (its DeviceIoControl waits on the socket and serves the driver's copies against its own
// memory); the host serves each connection on a kernel thread standing for the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nrvproto {

constexpr uint32_t protocol_version = 1;
constexpr uint32_t max_payload = 1u << 20;
constexpr size_t header_size = 8;
// The most one READ_MEM asks for or one WRITE_MEM carries, so that either side's frame stays within
// max_payload; longer copies go as several requests.
constexpr uint32_t max_mem_chunk = max_payload - 16;
// The most output one COMPLETE carries after its status, information and count.
constexpr uint32_t max_complete_output = max_payload - 16;
// The most one READ asks for or one WRITE carries. A multiple of every sector size, so a longer transfer
// goes as several requests that each start on a sector.
constexpr uint32_t max_data_chunk = 512u * 1024;

enum class Msg : uint16_t {
    open = 1,       // client: OpenRequest
    opened = 2,     // host: OpenReply
    ioctl = 3,      // client: IoctlRequest
    read_mem = 4,   // host: MemRequest (address, length): the driver copies from the caller
    mem_data = 5,   // client: MemReply (fault 0 and the bytes, or a fault)
    write_mem = 6,  // host: MemRequest (address, bytes): the driver copies to the caller
    mem_done = 7,   // client: MemReply (fault only)
    complete = 8,   // host: Complete
    read = 9,       // client, disk handles: byte offset, length
    write = 10,     // client, disk handles: byte offset, length, data
    close = 11,     // client: no payload
};

struct Frame {
    Msg type = Msg::close;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
};

// Whole frames or nothing: false on a short read or write, end of stream, a payload over max_payload or
// an unknown message type (the stream is out of step then). EINTR is retried; no signal is raised on a
// closed peer (MSG_NOSIGNAL).
bool send_frame(int fd, Msg type, const void* payload, size_t length, uint16_t flags = 0);
bool recv_frame(int fd, Frame* out);

struct OpenRequest {
    uint32_t version = protocol_version;
    std::u16string rest;         // the path after the name, for example u"\\1"; empty for none
    uint32_t desired_access = 0;
    uint32_t share_mode = 0;
    uint32_t disposition = 0;
    uint64_t thread_id = 0;
};
struct OpenReply {
    uint32_t status = 0;         // NTSTATUS
    uint32_t granted = 0;        // access bits: 1 read data, 2 write data
};
struct IoctlRequest {
    uint64_t code = 0, in_length = 0, out_length = 0, in_address = 0, out_address = 0;
    std::vector<uint8_t> input;  // buffered methods only: the input bytes
};
struct MemRequest {
    uint64_t address = 0;
    uint64_t length = 0;         // read_mem: bytes wanted; write_mem: bytes.size()
    std::vector<uint8_t> bytes;  // write_mem only
};
struct MemReply {
    uint32_t fault = 0;          // 0, or non-zero when the address range is not the caller's memory
    std::vector<uint8_t> bytes;  // mem_data without a fault
};
// READ is {offset, length}; WRITE is {offset, length, data} with length the count of data bytes.
struct DataRequest {
    uint64_t offset = 0;         // byte offset on the disk
    uint32_t length = 0;
    std::vector<uint8_t> data;   // write only
};
struct Complete {
    uint32_t status = 0;         // NTSTATUS
    uint64_t information = 0;
    std::vector<uint8_t> output; // buffered methods only: the output bytes
};

// Encoders append the payload of one message; decoders answer false for a payload of the wrong form.
std::vector<uint8_t> encode(const OpenRequest& m);
std::vector<uint8_t> encode(const OpenReply& m);
std::vector<uint8_t> encode(const IoctlRequest& m);
std::vector<uint8_t> encode(const MemRequest& m, Msg type);  // read_mem or write_mem
std::vector<uint8_t> encode(const MemReply& m);
std::vector<uint8_t> encode(const Complete& m);
std::vector<uint8_t> encode(const DataRequest& m, Msg type);  // read or write
bool decode(const std::vector<uint8_t>& payload, OpenRequest* m);
bool decode(const std::vector<uint8_t>& payload, OpenReply* m);
bool decode(const std::vector<uint8_t>& payload, IoctlRequest* m);
bool decode(const std::vector<uint8_t>& payload, Msg type, MemRequest* m);
bool decode(const std::vector<uint8_t>& payload, MemReply* m);
bool decode(const std::vector<uint8_t>& payload, Complete* m);
// False as well for a length over max_data_chunk.
bool decode(const std::vector<uint8_t>& payload, Msg type, DataRequest* m);

// Client side. The caller's own memory, checked: false for a range that is not mapped readable (or
// writable) in this process; never raises a signal (process_vm_readv/writev on itself, else a pipe).
bool read_own_memory(uint64_t address, void* out, size_t length);
bool write_own_memory(uint64_t address, const void* in, size_t length);
void force_pipe_copies_for_tests(bool on);

// One handle's connection, as a program holds it.
class ClientConnection {
public:
    ClientConnection() = default;
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Connects to the socket path. False with *error_number = the connect errno (ENOENT, EACCES, ...).
    bool connect(const std::string& socket_path, int* error_number);
    // OPEN and its OPENED. False when the connection broke.
    bool open(const OpenRequest& request, OpenReply* reply);
    // IOCTL, then serves READ_MEM and WRITE_MEM against this process's memory until COMPLETE arrives.
    // False when the connection broke (the handle is dead then).
    bool ioctl(const IoctlRequest& request, Complete* reply);
    // READ or WRITE on a disk handle and its COMPLETE (a read's bytes in the output). False when the
    // connection broke or the host answered out of step.
    bool transfer(Msg type, const DataRequest& request, Complete* reply);
    // CLOSE and the end of the connection.
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Host side: what a server needs from one accepted connection while a request runs. The driver's user
// copies go through these; a broken connection makes every later copy fail.
class HostConnection {
public:
    explicit HostConnection(int fd) : fd_(fd) {}
    // READ_MEM / MEM_DATA: true with the bytes, false on a fault or a broken connection.
    bool read_user(uint64_t address, void* out, size_t length);
    // WRITE_MEM / MEM_DONE.
    bool write_user(uint64_t address, const void* in, size_t length);
    bool broken() const { return broken_; }
    int fd() const { return fd_; }

private:
    int fd_;
    bool broken_ = false;
};

}  // namespace nrvproto
