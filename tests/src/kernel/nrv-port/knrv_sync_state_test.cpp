// State variables of the kernel services: accepted and refused transitions with their announcements,
// waits for any of several values, the counter decrement, and transition tables.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/kernel.h"
#include "state_probe.h"

namespace {

int vset_with_previous(knrv_state_var* s, int* previous, int new_value, int count, ...) {
    va_list allowed;
    va_start(allowed, count);
    const int r = knrv_state_vset(s, previous, new_value, count, allowed);
    va_end(allowed);
    return r;
}

// knrv_state_vset with a previous-value output, or knrv_state_set when previous is null.
int set_with(knrv_state_var* s, int* previous, int new_value, const std::vector<int>& a) {
    switch (a.size()) {
        case 0:
            return previous ? vset_with_previous(s, previous, new_value, 0) : knrv_state_set(s, new_value, 0);
        case 1:
            return previous ? vset_with_previous(s, previous, new_value, 1, a[0])
                            : knrv_state_set(s, new_value, 1, a[0]);
        default:
            return previous ? vset_with_previous(s, previous, new_value, 2, a[0], a[1])
                            : knrv_state_set(s, new_value, 2, a[0], a[1]);
    }
}

class StateTest : public KernelTest {
protected:

    // A thread in knrv_state_wait_any; its index is stored once it returns (with the lock held,
    // which it checks by the level and then releases).
    struct AnyWaiter {
        std::atomic<int> index{-100};
        std::atomic<int> irql{-1};
        std::atomic<bool> done{false};
        std::thread thread;
    };
};

TEST_F(StateTest, SetAcceptsRefusesAndAnnouncesOnlyChanges) {
    struct Case {
        const char* what;
        int initial;
        int new_value;
        std::vector<int> allowed;
        int accepted;
        int final_value;
        bool announced;
    };
    const Case cases[] = {
        {"any value, already the new one", 5, 5, {}, 0, 5, false},
        {"any value, a change", 4, 5, {}, 1, 5, true},
        {"allowed, already the new one", 5, 5, {3, 5}, 1, 5, false},
        {"not allowed", 4, 5, {3, 5}, 0, 4, false},
        {"allowed, a change", 3, 5, {3, 5}, 1, 5, true},
        {"single allowed value", 7, 2, {7}, 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knrv_state_var s;
        knrv_state_init(&s, c.initial);
        int previous = -100;
        int accepted = -1;
        const bool announced = state_change_announced(&s, [&] { accepted = set_with(&s, &previous, c.new_value, c.allowed); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(previous, c.initial);
        EXPECT_EQ(s.value, c.final_value);
        EXPECT_EQ(announced, c.announced);

        knrv_state_init(&s, c.initial);
        EXPECT_EQ(set_with(&s, nullptr, c.new_value, c.allowed), c.accepted);
        EXPECT_EQ(s.value, c.final_value);
    }
}

TEST_F(StateTest, NotInComparesWithEveryListedValue) {
    knrv_state_var s;
    knrv_state_init(&s, 3);
    EXPECT_EQ(knrv_state_not_in(&s, 0), 1);
    EXPECT_EQ(knrv_state_not_in(&s, 2, 1, 2), 1);
    EXPECT_EQ(knrv_state_not_in(&s, 2, 1, 3), 0);
    EXPECT_EQ(knrv_state_not_in(&s, 3, 3, 4, 5), 0);
}

TEST_F(StateTest, WaitAnyReturnsTheIndexAtOnceWithTheLockHeld) {
    knrv_state_var s;
    knrv_state_init(&s, 10);
    EXPECT_EQ(knrv_state_wait_any(&s, 3, "5|7|10", 5, 7, 10), 2);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    knrv_spin_unlock(&s.lock);  // a free lock here would be a reported fault
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The first listed match wins when a value is listed twice.
    EXPECT_EQ(knrv_state_wait_any(&s, 3, "10|10|7", 10, 10, 7), 0);
    knrv_spin_unlock(&s.lock);
}

TEST_F(StateTest, WaitAnySleepsThroughOtherValuesUntilAListedOne) {
    knrv_state_var s;
    knrv_state_init(&s, 1);
    AnyWaiter w;
    w.thread = kernel_thread([&] {
        const int i = knrv_state_wait_any(&s, 2, "7|9", 7, 9);
        w.irql = KeGetCurrentIrql();
        w.index = i;
        knrv_spin_unlock(&s.lock);
        w.done = true;
    });
    // Gives it time to reach its sleep; one that has not yet started sees 8 and sleeps all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(knrv_state_set(&s, 8, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.done) << "returned for a value it did not wait for";
    EXPECT_EQ(knrv_state_set(&s, 9, 1, 8), 1);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    if (!w.done) {
        knrv_state_set(&s, 7, 0);
    }
    w.thread.join();
    EXPECT_EQ(w.index, 1);
    EXPECT_EQ(w.irql, DISPATCH_LEVEL);
}

// Later code keeps state variables in zeroed memory and never initialises them.
TEST_F(StateTest, ZeroFilledStateIsStateZeroWithNoWaiters) {
    knrv_state_var s;
    std::memset(&s, 0, sizeof(s));
    EXPECT_EQ(knrv_state_not_in(&s, 1, 0), 0);
    EXPECT_EQ(knrv_cv_signal(&s.cv), 0);

    AnyWaiter w;
    w.thread = kernel_thread([&] {
        w.index = knrv_state_wait_any(&s, 1, "1", 1);
        knrv_spin_unlock(&s.lock);
        w.done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(knrv_state_set(&s, 1, 1, 0), 1);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    w.thread.join();
    EXPECT_EQ(w.index, 0);
}

TEST_F(StateTest, DecAnnouncesEveryStepToAllWaiters) {
    knrv_state_var s;
    knrv_state_init(&s, 2);
    EXPECT_TRUE(state_change_announced(&s, [&] { knrv_state_dec(&s); }));
    EXPECT_EQ(s.value, 1);

    AnyWaiter a, b;
    for (AnyWaiter* w : {&a, &b}) {
        w->thread = kernel_thread([&s, w] {
            w->index = knrv_state_wait_any(&s, 1, "0", 0);
            knrv_spin_unlock(&s.lock);
            w->done = true;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    knrv_state_dec(&s);
    EXPECT_TRUE(eventually([&] { return a.done && b.done; }));
    EXPECT_EQ(s.value, 0);
    // A counter may go below zero; it is announced all the same.
    EXPECT_TRUE(state_change_announced(&s, [&] { knrv_state_dec(&s); }));
    EXPECT_EQ(s.value, -1);
    if (!(a.done && b.done)) {
        knrv_state_set(&s, 0, 0);
    }
    a.thread.join();
    b.thread.join();
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(b.index, 0);
}

TEST_F(StateTest, TableTakesTheFirstMatchingRowAndAnnouncesOnlyChanges) {
    const knrv_state_transition table[] = {
        {knrv_state_bit(1) | knrv_state_bit(2), 3, 7},
        {knrv_state_bit(2) | knrv_state_bit(3), -1, 5},  // keeps the value
        {knrv_state_bit(4) | knrv_state_bit(31), 4, 6},  // sets the value it already holds
        {0, -1, -1},
        {knrv_state_bit(0), 1, 9},                       // past the end: never reached
    };
    struct Case {
        int state;
        int result;
        int after;
    };
    const Case cases[] = {
        {1, 7, 3},
        {2, 7, 3},  // in two rows: the first wins
        {3, 5, 3},
        {4, 6, 4},
        {31, 6, 4},
        {0, -1, 0},
        {5, -1, 5},
        {-1, -1, -1},  // outside the mask's bits: no row, no undefined shift
        {32, -1, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        knrv_state_var s;
        knrv_state_init(&s, c.state);
        int result = -100;
        const bool announced = state_change_announced(&s, [&] { result = knrv_state_apply_table(&s, table); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.value, c.after);
        EXPECT_EQ(announced, c.after != c.state);
    }
}

}  // namespace
