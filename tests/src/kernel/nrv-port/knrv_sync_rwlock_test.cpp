// The reader-writer lock of the kernel services in both operation sets, chosen as driver entry
// chooses them: exclusion under contention, shared readers, writer order, the last reader elsewhere.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/kernel.h"

namespace {

// Names as the lookup of optional routines knows them. The native set needs all four.
const char* const kExRoutines[] = {
    "ExAcquireSpinLockExclusiveAtDpcLevel",
    "ExAcquireSpinLockSharedAtDpcLevel",
    "ExReleaseSpinLockExclusiveFromDpcLevel",
    "ExReleaseSpinLockSharedFromDpcLevel",
};

// Holders plus waiters of a ticket lock.
ULONG ticket_users(const KSPIN_LOCK& l) {
    // The difference stays right when the counters wrap, as 1 - 0xFFFFFFFF is 2 in 32 bits. The
    // two loads are not one snapshot, so the value suits polling for a state that lasts, not a
    // single exact reading.
    return __atomic_load_n(&l.NextTicket, __ATOMIC_SEQ_CST) - __atomic_load_n(&l.ServingTicket, __ATOMIC_SEQ_CST);
}

// Selects the set as driver entry does, from the routines the kernel offers.
class RwlockFixture : public KernelTest {
protected:
    // The order is fixed: the lookup finds the routines, the selection uses what was found, and
    // init already goes through the operation table that the selection filled.
    void SetUp() override {
        KernelTest::SetUp();
        knrv_lookup_optional_routines();
        knrv_rwlock_select();
        knrv_rwlock_ops.init(&lock_, "nrv_mdtree");
    }
    void TearDown() override {
        knrv_rwlock_ops.destroy(&lock_);
        KernelTest::TearDown();
    }
    static void offer(nrvplat::KernelConfig& config, bool present, const char* missing = nullptr) {
        for (const char* name : kExRoutines) {
            // With present false, all the routines are switched off and missing has no effect. The
            // name is compared as text, since two equal literals need not share an address.
            config.optional_routines[name] = present && (missing == nullptr || std::string(name) != missing);
        }
    }

    knrv_rwlock lock_{};
};

// Parameter: whether the four executive routines are offered (native set) or not (fallback).
class RwlockTest : public RwlockFixture, public ::testing::WithParamInterface<bool> {
protected:
    void configure(nrvplat::KernelConfig& config) override { offer(config, GetParam()); }
};

TEST_P(RwlockTest, DriverEntryInstallsTheSetTheKernelOffers) {
    EXPECT_EQ(knrv_rwlock_native(), GetParam());
}

TEST_P(RwlockTest, WritersExcludeReadersAndWritersUnderContention) {
    constexpr int kWriters = 3, kReaders = 3, kRounds = 2000;
    std::atomic<int> readers_in{0}, writers_in{0}, violations{0}, max_readers{0};
    long counter = 0;  // changed only under the write lock, by a deliberately split read and write

    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; t++) {
        threads.push_back(kernel_thread([&] {
            for (int r = 0; r < kRounds; r++) {
                KIRQL saved;
                knrv_rwlock_ops.write_lock(&lock_, &saved);
                // fetch_add returns the count before this writer, so anything but 0 means that
                // another writer is inside.
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) {
                    violations++;
                }
                const long seen = counter;
                // Keeps the compiler from joining the read and the write into one step. It orders
                // nothing between processors, so two writers inside together could still lose an
                // update and show it in the total.
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = seen + 1;
                // Counted down before the unlock. Afterwards the next holder could already be in
                // and would take this writer for a violation.
                writers_in.fetch_sub(1);
                knrv_rwlock_ops.write_unlock(&lock_, saved);
            }
        }));
    }
    for (int t = 0; t < kReaders; t++) {
        threads.push_back(kernel_thread([&] {
            for (int r = 0; r < kRounds; r++) {
                KIRQL saved;
                knrv_rwlock_ops.read_lock(&lock_, &saved);
                const int inside = readers_in.fetch_add(1) + 1;
                if (writers_in.load() != 0) {
                    violations++;
                }
                int seen = max_readers.load();
                while (inside > seen && !max_readers.compare_exchange_weak(seen, inside)) {
                }
                readers_in.fetch_sub(1);
                knrv_rwlock_ops.read_unlock(&lock_, saved);
            }
        }));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(violations, 0);
    // 3 * 2000 = 6000 increments. An update lost between two writers would leave the counter
    // lower.
    EXPECT_EQ(counter, long{kWriters} * kRounds);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_P(RwlockTest, ReadersShareAndAWriterWaitsForTheLastOne) {
    KIRQL saved;
    // This thread stays a reader until the unlock below, so the second reader has to share the
    // lock and the writer has to wait. The saved level belongs to this hold and must go back with
    // it.
    knrv_rwlock_ops.read_lock(&lock_, &saved);
    EXPECT_EQ(saved, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    std::atomic<bool> second_reader{false};
    std::thread reader = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.read_lock(&lock_, &s);
        second_reader = true;
        knrv_rwlock_ops.read_unlock(&lock_, s);
    });
    EXPECT_TRUE(eventually([&] { return second_reader.load(); })) << "a second reader was kept out";
    reader.join();

    std::atomic<bool> writer_in{false};
    std::thread writer = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.write_lock(&lock_, &s);
        writer_in = true;
        knrv_rwlock_ops.write_unlock(&lock_, s);
        EXPECT_EQ(KeGetCurrentIrql(), s);
    });
    // Staying out can only be observed by waiting a while. The delay gives the writer time to
    // reach the lock, and since the read lock is held throughout, a correct lock cannot fail the
    // check however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer_in) << "a writer got in beside a reader";
    // Has to come before the join, because the writer cannot finish while this hold lasts.
    knrv_rwlock_ops.read_unlock(&lock_, saved);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(eventually([&] { return writer_in.load(); }));
    writer.join();
}

// The first reader takes the writer lock for the group; the last one, on another processor,
// must be able to give it back.
TEST_P(RwlockTest, LastReaderReleasesFromAnotherProcessor) {
    // Passes control between the two threads: 1 the first reader is in, 2 the second is in too, 3
    // the first has left, 4 the second has left. The holds therefore overlap, and the reader that
    // took the lock first is not the one that gives it up last.
    std::atomic<int> step{0};
    std::atomic<ULONG> first_cpu{0}, last_cpu{0};
    std::thread first = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.read_lock(&lock_, &s);
        // Read while the lock is held, when the raised level keeps the thread on its processor
        // until the unlock.
        first_cpu = KeGetCurrentProcessorNumberEx(nullptr);
        step = 1;
        eventually([&] { return step.load() == 2; });
        knrv_rwlock_ops.read_unlock(&lock_, s);
        step = 3;
    });
    std::thread last = kernel_thread([&] {
        eventually([&] { return step.load() == 1; });
        KIRQL s;
        knrv_rwlock_ops.read_lock(&lock_, &s);
        last_cpu = KeGetCurrentProcessorNumberEx(nullptr);
        step = 2;
        eventually([&] { return step.load() == 3; });
        knrv_rwlock_ops.read_unlock(&lock_, s);
        step = 4;
    });
    first.join();
    last.join();
    EXPECT_EQ(step, 4);
    // Both readers were at dispatch level at the same time, so they must have been on two
    // processors. Without this the release would not have been tried from another one.
    EXPECT_NE(first_cpu, last_cpu);

    std::atomic<bool> writer_in{false};
    std::thread writer = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.write_lock(&lock_, &s);
        writer_in = true;
        knrv_rwlock_ops.write_unlock(&lock_, s);
    });
    EXPECT_TRUE(eventually([&] { return writer_in.load(); })) << "the lock stayed held after the last reader";
    writer.join();
}

// Bool() yields false and true, so each TEST_P runs once with the fallback set and once with the
// native one. The lambda puts the set's name into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Sets, RwlockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Native") : std::string("Fallback");
                         });

// Three of the four routines are not enough for the native set.
class RwlockPartialTest : public RwlockFixture {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        offer(config, true, "ExReleaseSpinLockSharedFromDpcLevel");
    }
};

TEST_F(RwlockPartialTest, OneMissingRoutineInstallsTheFallbackSet) {
    EXPECT_FALSE(knrv_rwlock_native());
}

class RwlockFallbackTest : public RwlockFixture {
protected:
    void configure(nrvplat::KernelConfig& config) override { offer(config, false); }
};

// A writer waiting for the last reader holds the gate, so a reader arriving after it goes after it.
TEST_F(RwlockFallbackTest, ReaderArrivingWhileAWriterWaitsGoesAfterTheWriter) {
    // The test looks into u.fallback, which holds meaningful data only when the fallback set is
    // installed.
    ASSERT_FALSE(knrv_rwlock_native());
    std::mutex order_mutex;
    std::string order;
    // The mutex is needed because two threads append and the main thread reads the string while
    // they run. Both threads record inside the lock, so the letters show the order of entry.
    auto record = [&](char c) {
        std::lock_guard<std::mutex> g(order_mutex);
        order += c;
    };

    KIRQL saved;
    knrv_rwlock_ops.read_lock(&lock_, &saved);

    std::thread writer = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.write_lock(&lock_, &s);
        record('W');
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        knrv_rwlock_ops.write_unlock(&lock_, s);
    });
    // The writer is queued on the writer lock behind the readers' hold.
    EXPECT_TRUE(eventually([&] { return ticket_users(lock_.u.fallback.writer) == 2; }));

    // Started only once the writer is queued. An earlier reader could rightly join the first one
    // and be recorded before the writer.
    std::thread reader = kernel_thread([&] {
        KIRQL s;
        knrv_rwlock_ops.read_lock(&lock_, &s);
        record('R');
        knrv_rwlock_ops.read_unlock(&lock_, s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // Held only for this check. Kept until the joins, it would block both threads in record
        // and the joins would never return.
        std::lock_guard<std::mutex> g(order_mutex);
        EXPECT_EQ(order, "") << "a reader went past the waiting writer";
    }
    // Releasing the first hold sets off the chain: the writer enters, and its unlock lets the
    // waiting reader in. The joins have to come after it.
    knrv_rwlock_ops.read_unlock(&lock_, saved);
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
}

}  // namespace
