// The host's end of one connection while a request runs: the driver's copies from and to the caller go
// out as READ_MEM / WRITE_MEM, in chunks that fit a frame, and wait for the caller's answer.
#include <cstring>

#include "nrvproto/devsock.h"

namespace nrvproto {

bool HostConnection::read_user(uint64_t address, void* out, size_t length) {
    auto* dst = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < length;) {
        if (broken_) return false;
        const size_t chunk = length - done < max_mem_chunk ? length - done : max_mem_chunk;
        MemRequest req;
        req.address = address + done;
        req.length = chunk;
        const std::vector<uint8_t> p = encode(req, Msg::read_mem);
        Frame f;
        MemReply reply;
        // Anything but the answer asked for (a CLOSE, a new request, a short reply) means the caller is
        // not serving this copy: the connection cannot be trusted any more.
        if (!send_frame(fd_, Msg::read_mem, p.data(), p.size()) || !recv_frame(fd_, &f) || f.type != Msg::mem_data ||
            !decode(f.payload, &reply) || (reply.fault == 0 && reply.bytes.size() != chunk)) {
            broken_ = true;
            return false;
        }
        if (reply.fault != 0) return false;
        if (chunk) memcpy(dst + done, reply.bytes.data(), chunk);
        done += chunk;
    }
    return !broken_;
}

bool HostConnection::write_user(uint64_t address, const void* in, size_t length) {
    const auto* src = static_cast<const uint8_t*>(in);
    for (size_t done = 0; done < length;) {
        if (broken_) return false;
        const size_t chunk = length - done < max_mem_chunk ? length - done : max_mem_chunk;
        MemRequest req;
        req.address = address + done;
        req.bytes.assign(src + done, src + done + chunk);
        req.length = chunk;
        const std::vector<uint8_t> p = encode(req, Msg::write_mem);
        Frame f;
        MemReply reply;
        if (!send_frame(fd_, Msg::write_mem, p.data(), p.size()) || !recv_frame(fd_, &f) || f.type != Msg::mem_done ||
            !decode(f.payload, &reply) || !reply.bytes.empty()) {
            broken_ = true;
            return false;
        }
        if (reply.fault != 0) return false;
        done += chunk;
    }
    return !broken_;
}

}  // namespace nrvproto
