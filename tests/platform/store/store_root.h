// A private root folder per store test, removed afterwards, and a child run as another user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

// Runs fn in a child as the user and group given, with a umask that would make every new file private;
// true when fn answered true there.
inline bool run_as_user(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::umask(077);
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class StoreRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nrv-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};
