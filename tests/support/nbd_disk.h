// A machine's disk reached over its NBD socket as a client program reaches it: the handshake, then
// reads, writes and flushes one at a time, each waited for.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nbd_wire.h"

class NbdDisk {
public:
    ~NbdDisk() { close(); }

    // False when the socket does not answer or the handshake fails.
    bool connect(const std::string& path) {
        close();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        client_ = std::make_unique<nbdwire::Client>(fd);
        if (!client_->go()) {
            client_.reset();
            return false;
        }
        return true;
    }
    // A polite end of the line (the server drops its hold on the disk), then the socket closed.
    void close() {
        if (!client_) return;
        client_->request(kDisconnect, ++handle_, 0, 0);
        client_.reset();
    }
    bool connected() const { return client_ != nullptr; }
    uint64_t size() const { return client_ ? client_->size : 0; }

    // The NBD error of each request (0: done); -1 when the line failed.
    int write(uint64_t offset, const std::vector<uint8_t>& data) {
        if (!client_ || !client_->request(kWrite, ++handle_, offset, (uint32_t)data.size(), 0, data)) return -1;
        return answer(0);
    }
    int read(uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
        if (!client_ || !client_->request(kRead, ++handle_, offset, length)) return -1;
        return answer(length, out);
    }
    int flush() {
        if (!client_ || !client_->request(kFlush, ++handle_, 0, 0)) return -1;
        return answer(0);
    }

private:
    static constexpr uint16_t kRead = 0, kWrite = 1, kDisconnect = 2, kFlush = 3;
    int answer(uint32_t read_length, std::vector<uint8_t>* out = nullptr) {
        nbdwire::Client::Reply r = client_->reply(read_length);
        if (!r.ok || r.handle != handle_) return -1;
        if (out) *out = std::move(r.data);
        return (int)r.error;
    }
    std::unique_ptr<nbdwire::Client> client_;
    uint64_t handle_ = 0;
};
