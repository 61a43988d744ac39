// Semaphores of count 1: what CreateSemaphoreW refuses, threads of one process waiting for each other on
// a named semaphore, another process kept out by its lock file, and the release of a dying holder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "planted_link.h"
#include "scripted_device.h"
#include "win32/synchapi.h"

namespace {

// Calls the Win32 semaphore functions and checks their results together with the last error. A
// named semaphore works on two levels: handles of one process share a count, and a file under the
// root's lock folder keeps other processes out. The blocking tests follow one pattern: a waiter
// thread sets an atomic flag once its wait returns, the test pauses and expects the flag still
// clear, then lets the semaphore go and joins the thread. A named semaphore cannot be created
// while NRV_SIM_ROOT is unset.
constexpr char16_t name[] = u"prealloc_sema";
// The largest LONG. Creation accepts it, but the count still stops at 1: releasing a free
// semaphore made with it gives ERROR_TOO_MANY_POSTS.
constexpr LONG maximum = 0x7FFFFFFF;

// Long enough for a waiter that should block to have got through if it could.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Each row spoils one argument of the good call (nullptr, 1, maximum, name), so the expected error
// points to that argument. The steps after the table run in order on one semaphore, and a refused
// call must leave its count unchanged for the next.
TEST(Semaphore, RefusesWhatIsNotOffered) {
    ScriptedRoot root;
    SECURITY_ATTRIBUTES security{24, nullptr, FALSE};
    struct Case {
        LPSECURITY_ATTRIBUTES security;
        LONG initial, maximum;
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {&security, 1, maximum, name, ERROR_NOT_SUPPORTED}, {nullptr, 2, maximum, name, ERROR_INVALID_PARAMETER},
        {nullptr, -1, maximum, name, ERROR_INVALID_PARAMETER}, {nullptr, 1, 0, name, ERROR_INVALID_PARAMETER},
        {nullptr, 1, maximum, u"", ERROR_INVALID_NAME},        {nullptr, 1, maximum, u"..", ERROR_INVALID_NAME},
        {nullptr, 1, maximum, u"a/b", ERROR_INVALID_NAME},     {nullptr, 1, maximum, u"a\\b", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // Neighbouring rows expect the same code, so one left over from the row before could hide
        // a call that sets none.
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(c.security, c.initial, c.maximum, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    HANDLE s = CreateSemaphoreW(nullptr, 1, maximum, name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReleaseSemaphore(s, 1, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    // A finite timeout is refused even though the semaphore is free. Had it taken the count, the
    // INFINITE wait below would hang.
    EXPECT_EQ(WaitForSingleObject(s, 5000), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseSemaphore(s, 2, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Starts at a value no count can have, so the 0 shows that the call wrote it and that the
    // refused release of 2 added nothing.
    LONG previous = -1;
    EXPECT_EQ(ReleaseSemaphore(s, 1, &previous), TRUE);
    EXPECT_EQ(previous, 0);
    EXPECT_TRUE(CloseHandle(s));
    EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Semaphore, ANamedOneNeedsTheMachineRoot) {
    const char* saved = getenv("NRV_SIM_ROOT");
    // Copied, because the pointer from getenv need not stay valid once the variable is removed.
    const std::string keep = saved ? saved : "";
    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(CreateSemaphoreW(nullptr, 1, maximum, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // One of the process needs nothing of the machine; created at 0 it starts taken.
    HANDLE own = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ReleaseSemaphore(own, 1, nullptr), TRUE);
    EXPECT_EQ(WaitForSingleObject(own, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseSemaphore(own, 1, nullptr), TRUE);
    EXPECT_TRUE(CloseHandle(own));
    if (saved) setenv("NRV_SIM_ROOT", keep.c_str(), 1);
}

TEST(Semaphore, HandlesOfOneNameShareItWithinTheProcess) {
    ScriptedRoot root;
    HANDLE first = CreateSemaphoreW(nullptr, 1, maximum, name);
    ASSERT_NE(first, nullptr);
    // Success sets the last error too. It tells a new semaphore from an existing one, so it must
    // be read before another call changes it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateSemaphoreW(nullptr, 1, maximum, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    ASSERT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
        through = true;
        EXPECT_EQ(ReleaseSemaphore(second, 1, nullptr), TRUE);
    });
    settle();
    EXPECT_FALSE(through);
    // No owner: any handle to it may release it.
    EXPECT_EQ(ReleaseSemaphore(second, 1, nullptr), TRUE);
    waiter.join();
    EXPECT_TRUE(through);
    struct stat st;
    EXPECT_EQ(stat((root.path() + "/lock/prealloc_sema").c_str(), &st), 0);
    CloseHandle(first);
    CloseHandle(second);
}

// The lock file is never taken through a link or a second name that the machine's owner put in its place:
// the wait fails and the file they lead to keeps its mode.
TEST(Semaphore, ALockFilePlantedAsALinkIsRefusedAndLeftAlone) {
    ScriptedRoot root;
    const std::string folder = root.path() + "/lock", lock_file = folder + "/prealloc_sema",
                      victim = root.path() + ".victim";
    ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a second name" : "a link");
        ASSERT_TRUE(plant_link(victim, lock_file, hard));
        HANDLE semaphore = CreateSemaphoreW(nullptr, 1, maximum, name);
        // A planted lock file does not stop creation; the refusal shows only at the wait.
        ASSERT_NE(semaphore, nullptr);
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(semaphore, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        CloseHandle(semaphore);
        EXPECT_EQ(file_mode(victim), 0600u);
    }
    // Unlinking this name leaves the victim, which lies beside the root folder and not in it, so
    // it is removed separately.
    unlink(lock_file.c_str());
    unlink(victim.c_str());
}

TEST(Semaphore, AnotherProcessWaitsUntilTheHolderDies) {
    ScriptedRoot root;
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // Both pipes exist before the fork so that each side inherits their ends, and this test's
    // waiter thread starts only after it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE s = CreateSemaphoreW(nullptr, 1, maximum, name);
        const char taken = s != nullptr && WaitForSingleObject(s, INFINITE) == WAIT_OBJECT_0 ? 'y' : 'n';
        if (write(to_parent[1], &taken, 1) != 1) _exit(2);
        char go;
        if (read(to_child[0], &go, 1) != 1) _exit(3);
        // _exit runs no destructors, so the child's copy of root cleans up nothing the parent
        // still uses.
        _exit(0);  // without a release
    }
    char taken = 0;
    // Blocks until the child reports, so the parent's wait cannot reach the semaphore first.
    ASSERT_EQ(read(to_parent[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');

    HANDLE s = CreateSemaphoreW(nullptr, 1, maximum, name);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
        through = true;
    });
    settle();
    EXPECT_FALSE(through);
    const char go = 'g';
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    waiter.join();
    EXPECT_TRUE(through);
    EXPECT_EQ(ReleaseSemaphore(s, 1, nullptr), TRUE);
    CloseHandle(s);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
