// The NBD server of the storage stand-in over a disk in memory, for bench/nbd_fio: it shows what the
// server costs apart from the driver. Serves until killed.
//
//   nrv_nbd_memory SOCKET SIZE_BYTES
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "nrvstorage/nbd.h"

namespace {

class MemoryDisk : public nrvstorage::BlockTarget {
public:
    explicit MemoryDisk(uint64_t size) : bytes_(size) {}
    uint64_t size_bytes() const override { return bytes_.size(); }
    uint32_t sector_size() const override { return 512; }
    void submit(const nrvstorage::BlockRequest& r, std::function<void(int)> done) override {
        using Op = nrvstorage::BlockRequest::Op;
        if (r.op == Op::write) std::memcpy(bytes_.data() + r.offset, r.data, r.length);
        if (r.op == Op::read) std::memcpy(r.data, bytes_.data() + r.offset, r.length);
        if (r.op == Op::trim) std::memset(bytes_.data() + r.offset, 0, r.length);
        done(0);
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET SIZE_BYTES\n", argv[0]);
        return 2;
    }
    // Blocked before the server's threads start, so the signal reaches the wait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    MemoryDisk disk(std::strtoull(argv[2], nullptr, 0));
    nrvstorage::NbdOptions options;
    options.export_name = "memory";
    nrvstorage::NbdServer server(&disk, options);
    std::string why;
    if (!server.listen(argv[1], &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
