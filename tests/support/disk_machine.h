// A machine booted in-process with its card formatted at the first boot and attached, the disk class
// bound to the card's disk, and requests sent to that disk as the class driver's block target takes
// them (reads, writes, flushes), each waited for.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "nrvstorage/storage.h"

class DiskMachineTest : public MachineTest {
protected:
    static constexpr uint32_t kSector = 512;
    static constexpr uint64_t kSectors = 524288;

    static nrvmachine::Json formatted_scenario() {
        std::ifstream in(nrvmachine::build_default_scenario());
        nrvmachine::Json s = nrvmachine::Json::parse(in);
        // The disk's requests run the data path's timers and pacing delays: the clock follows real time.
        s["machine"]["clock"] = "real";
        s["factory_format"] = {{"sector_size", kSector}, {"sector_count", kSectors}};
        return s;
    }
    // Boots the scenario; skipped without the driver image. The disk must have come up.
    void start(const nrvmachine::Json& scenario) {
        if (!have_driver()) GTEST_SKIP() << "no driver image in this build";
        boot(scenario);
        if (HasFatalFailure()) return;
        ASSERT_NE(disk_number(), 0u) << "the card's disk did not come up";
    }
    // The card's disk as the disk class bound it; 0 when none is bound.
    static unsigned disk_number() {
        const std::vector<nrvstorage::DiskInfo> disks = nrvstorage::disks();
        return disks.empty() ? 0 : disks.back().number;
    }

    // One request through the disk's block target, waited for: its errno (-1: no disk). data holds what
    // a write writes and receives what a read reads.
    static int io(nrvstorage::BlockRequest::Op op, uint64_t offset, std::vector<uint8_t>* data) {
        nrvstorage::BlockTarget* target = nrvstorage::disk_target(disk_number());
        if (!target) return -1;
        const size_t length = data ? data->size() : 0;
        uint8_t* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096 + 4096));
        if (length && op == nrvstorage::BlockRequest::Op::write) std::memcpy(buffer, data->data(), length);
        nrvstorage::BlockRequest r;
        r.op = op;
        r.offset = offset;
        r.length = static_cast<uint32_t>(length);
        r.data = buffer;
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        int result = -1;
        target->submit(r, [&](int e) {
            std::lock_guard<std::mutex> lk(m);
            result = e;
            finished = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return finished; });
        }
        if (length && op == nrvstorage::BlockRequest::Op::read) std::memcpy(data->data(), buffer, length);
        std::free(buffer);
        return result;
    }
    static int write(uint64_t offset, std::vector<uint8_t> data) { return io(nrvstorage::BlockRequest::Op::write, offset, &data); }
    static int flush() { return io(nrvstorage::BlockRequest::Op::flush, 0, nullptr); }
    // The bytes at offset, or empty when the read failed.
    static std::vector<uint8_t> read(uint64_t offset, size_t length) {
        std::vector<uint8_t> data(length);
        if (io(nrvstorage::BlockRequest::Op::read, offset, &data) != 0) data.clear();
        return data;
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
        return v;
    }
};
