// The administrator rule as the programs ask it: the service manager's lock test and IsUserAnAdmin, for
// root, for a user who owns the machine root, and for one who does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "scripted_device.h"
#include "win32/windows.h"

namespace {

// Runs check in a child as "nobody"; true when it answered true. Skips the test when not root.
bool as_nobody(const std::function<bool()>& check) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        ADD_FAILURE() << "no user nobody";
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The programs' test: open with the lock right, lock, release at once; a lock held elsewhere also says yes.
bool lock_test_says_admin() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
    if (manager == nullptr) return false;
    SC_LOCK lock = LockServiceDatabase(manager);
    const bool yes = lock != nullptr || GetLastError() == ERROR_SERVICE_DATABASE_LOCKED;
    if (lock != nullptr) UnlockServiceDatabase(lock);
    CloseServiceHandle(manager);
    return yes;
}

TEST(Admin, RootIsAnAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScriptedRoot root;
    EXPECT_TRUE(lock_test_says_admin());
    EXPECT_TRUE(IsUserAnAdmin());
}

TEST(Admin, OthersAreRefusedUnlessTheyOwnTheRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    ScriptedRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    EXPECT_TRUE(as_nobody([] {
        SetLastError(0);
        const bool refused = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK) == nullptr &&
                             GetLastError() == ERROR_ACCESS_DENIED;
        return refused && !IsUserAnAdmin() && !lock_test_says_admin();
    }));

    // The machine's owner administers it: nobody, once the root is theirs, even when root made the lock
    // file first under a umask that keeps new files private.
    const mode_t umask_before = umask(077);
    ASSERT_TRUE(lock_test_says_admin());
    umask(umask_before);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(root.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_TRUE(as_nobody([] { return IsUserAnAdmin() && lock_test_says_admin(); }));
}

TEST(Admin, LockHeldElsewhereAnswersLocked) {
    ScriptedRoot root;
    SC_HANDLE manager = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();

    // Another process's lock: a separate open of the same file.
    const int other = open((root.path() + "/scm.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    SetLastError(0);
    EXPECT_EQ(LockServiceDatabase(manager), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_TRUE(lock_test_says_admin());  // locked by someone else still means an administrator asked
    close(other);

    // Ours now; a second lock is refused until it is released.
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr) << GetLastError();
    EXPECT_EQ(LockServiceDatabase(manager), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    EXPECT_FALSE(UnlockServiceDatabase(lock));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_LOCK);
    lock = LockServiceDatabase(manager);
    EXPECT_NE(lock, nullptr);
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The lock file is never taken through a link or a second name that the machine's owner put in its place:
// the lock is refused and the file they lead to keeps its mode.
TEST(Admin, ALockFilePlantedAsALinkIsRefusedAndLeftAlone) {
    ScriptedRoot root;
    const std::string lock_file = root.path() + "/scm.lock", victim = root.path() + ".victim";
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a second name" : "a link");
        unlink(lock_file.c_str());
        const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(hard ? link(victim.c_str(), lock_file.c_str()) : symlink(victim.c_str(), lock_file.c_str()), 0);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
        ASSERT_NE(manager, nullptr);
        SetLastError(0);
        EXPECT_EQ(LockServiceDatabase(manager), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        CloseServiceHandle(manager);
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    unlink(victim.c_str());
}

TEST(Admin, RefusedRequests) {
    ScriptedRoot root;
    // A manager opened without the lock right cannot lock.
    SC_HANDLE connect_only = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(connect_only, nullptr);
    EXPECT_EQ(LockServiceDatabase(connect_only), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(connect_only);
    EXPECT_EQ(LockServiceDatabase(connect_only), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_LOCK), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_LOCK), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A key is not a service manager, nor a manager a lock.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    EXPECT_EQ(LockServiceDatabase(reinterpret_cast<SC_HANDLE>(key)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
    EXPECT_FALSE(UnlockServiceDatabase(manager));
    EXPECT_TRUE(CloseServiceHandle(manager));
    RegCloseKey(key);

    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
