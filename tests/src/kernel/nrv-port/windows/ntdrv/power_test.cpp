// Parallel attach across power cycles: the system's first query for children after a D0 exit waits
// for the power-up that follows, never for the result of an earlier one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "kernel_fixture.h"
#include "nrv-port/windows/ntdrv/fdo.h"

namespace {

using ParallelAttachTest = KernelTest;

TEST_F(ParallelAttachTest, QueryAfterPowerDownWaitsForTheNextPowerUp) {
    auto fdo = std::make_unique<fdo_context>();
    KeInitializeEvent(&fdo->power_up_done, NotificationEvent, FALSE);
    // A power-up that succeeded, then a D0 exit.
    fdo->power_up_status = STATUS_SUCCESS;
    KeSetEvent(&fdo->power_up_done, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(nrv_parallel_power_up_ok(fdo.get()));
    nrv_parallel_rearm(fdo.get());
    EXPECT_EQ(fdo->first_scan_pending, 1);

    // The next power-up fails and sets nothing: the held query gives up after its 4 s, no scan.
    std::atomic<int> ok{-1};
    std::thread query = kernel_thread([&] { ok = nrv_parallel_power_up_ok(fdo.get()) ? 1 : 0; });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() >= 1; }));
    EXPECT_EQ(ok.load(), -1);
    nrvplat::clock_advance(4LL * 10 * 1000 * 1000 + 1);
    query.join();
    EXPECT_EQ(ok.load(), 0);

    // A power-up that succeeds after the re-arm lets the query scan.
    fdo->power_up_status = STATUS_SUCCESS;
    KeSetEvent(&fdo->power_up_done, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(nrv_parallel_power_up_ok(fdo.get()));
}

}  // namespace
