// A disk in memory for the NBD server's tests, able to hold requests until the test releases them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "nrvstorage/nbd.h"

namespace nbdtest {

using nrvstorage::BlockRequest;

// A disk in memory that can hold requests until the test releases them.
class MemoryDisk : public nrvstorage::BlockTarget {
public:
    MemoryDisk(uint64_t size, uint32_t sector) : bytes_(size), sector_(sector) {}
    uint64_t size_bytes() const override { return bytes_.size(); }
    uint32_t sector_size() const override { return sector_; }
    // Logs the request, then parks it or runs it on the calling thread. The lock is dropped before
    // run(), which takes it again; std::mutex is not recursive.
    void submit(const BlockRequest& r, std::function<void(int)> done) override {
        std::unique_lock lk(mu_);
        seen_.push_back(r);
        if (hold_) {
            // The copy keeps only the data pointer, so the caller's buffer must stay valid until
            // the request is released.
            held_.push_back({r, std::move(done)});
            cv_.notify_all();
            return;
        }
        lk.unlock();
        run(r, std::move(done));
    }
    // Affects later requests only: switching it off leaves those already held waiting for
    // release_reversed().
    void hold(bool on) {
        std::lock_guard lk(mu_);
        hold_ = on;
    }
    // False if fewer than n requests are held after ten seconds, so a test fails instead of
    // hanging.
    bool wait_held(size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_.size() >= n; });
    }
    // Completes held requests, the newest first.
    void release_reversed() {
        std::deque<std::pair<BlockRequest, std::function<void(int)>>> h;
        {
            std::lock_guard lk(mu_);
            // Taken out under the lock and run without it, since run() locks mu_ itself.
            h.swap(held_);
        }
        for (auto it = h.rbegin(); it != h.rend(); ++it) run(it->first, std::move(it->second));
    }
    std::vector<BlockRequest> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    std::vector<uint8_t> bytes(uint64_t at, size_t n) {
        std::lock_guard lk(mu_);
        return {bytes_.begin() + (long)at, bytes_.begin() + (long)(at + n)};
    }
    // Given to the callback after the data has moved, so a write that reports failure has still
    // changed the bytes.
    int fail_with = 0;

private:
    void run(const BlockRequest& r, std::function<void(int)> done) {
        {
            std::lock_guard lk(mu_);
            if (r.op == BlockRequest::Op::write) std::memcpy(bytes_.data() + r.offset, r.data, r.length);
            if (r.op == BlockRequest::Op::read) std::memcpy(r.data, bytes_.data() + r.offset, r.length);
            if (r.op == BlockRequest::Op::trim) std::memset(bytes_.data() + r.offset, 0, r.length);
        }
        // Called outside the lock, so the callback may submit again or look at the disk.
        done(fail_with);
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint8_t> bytes_;
    uint32_t sector_;
    bool hold_ = false;
    std::vector<BlockRequest> seen_;
    std::deque<std::pair<BlockRequest, std::function<void(int)>>> held_;
};

}  // namespace nbdtest
