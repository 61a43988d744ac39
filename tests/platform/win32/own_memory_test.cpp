// The client's copies against its own memory: what is mapped is copied, what is not answers false, and no
// signal is raised; the same for the direct calls and for the pipe they fall back to.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "nrvproto/devsock.h"

namespace {

class OwnMemory : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Three pages: readable and writable, read-only, nothing.
        base_ = static_cast<uint8_t*>(mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base_, MAP_FAILED);
        memset(base_, 0x5A, 2 * page_);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_READ), 0);
        ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
        nrvproto::force_pipe_copies_for_tests(GetParam());
    }
    void TearDown() override {
        nrvproto::force_pipe_copies_for_tests(false);
        munmap(base_, 3 * page_);
    }
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(base_ + offset); }

    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_P(OwnMemory, ReadsWhatIsReadable) {
    std::vector<uint8_t> out(2 * page_, 0);
    ASSERT_TRUE(nrvproto::read_own_memory(at(0), out.data(), out.size()));
    EXPECT_EQ(out, std::vector<uint8_t>(2 * page_, 0x5A));
    EXPECT_TRUE(nrvproto::read_own_memory(at(2 * page_), out.data(), 0));

    EXPECT_FALSE(nrvproto::read_own_memory(at(2 * page_), out.data(), 1));
    // A range that runs off the readable pages fails as a whole.
    EXPECT_FALSE(nrvproto::read_own_memory(at(2 * page_ - 8), out.data(), 16));
    EXPECT_FALSE(nrvproto::read_own_memory(0, out.data(), 8));
    EXPECT_FALSE(nrvproto::read_own_memory(~0ull - 3, out.data(), 8));
}

TEST_P(OwnMemory, WritesOnlyWhatIsWritable) {
    std::vector<uint8_t> in(page_ + 16, 0xA5);
    ASSERT_TRUE(nrvproto::write_own_memory(at(0), in.data(), page_));
    EXPECT_EQ(base_[0], 0xA5);
    EXPECT_EQ(base_[page_ - 1], 0xA5);

    EXPECT_FALSE(nrvproto::write_own_memory(at(page_), in.data(), 4));  // read-only
    EXPECT_EQ(base_[page_], 0x5A);
    EXPECT_FALSE(nrvproto::write_own_memory(at(2 * page_), in.data(), 4));
    EXPECT_FALSE(nrvproto::write_own_memory(at(page_ - 8), in.data(), 16));
    EXPECT_FALSE(nrvproto::write_own_memory(0, in.data(), 8));
}

INSTANTIATE_TEST_SUITE_P(Paths, OwnMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipe" : "Direct"; });

}  // namespace
