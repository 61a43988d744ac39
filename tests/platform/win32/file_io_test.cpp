// ReadFile, WriteFile and SetFilePointer on plain files: the position they share and move, the end of
// the file, handles opened for one direction only, and the calls refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "win32/windows.h"

namespace {

// Runs the Win32 file calls against a real file in a temporary folder made anew for each test and
// removed afterwards. The tests open that one file through open(), varying only access and
// disposition, and follow the position or the refusal through the last error and the moved count.
// Steps within a test build on each other: each read or seek starts where the one before left the
// handle, so reordering them changes the expected numbers.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char dir[] = "/tmp/nrvio-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/data.bin";
    }
    void TearDown() override {
        // Passing an error code keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HANDLE open(DWORD access, DWORD disposition) {
        return CreateFileA(path_.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string dir_, path_;
};

TEST_F(FileIo, WritesAndReadsMoveOneSharedPosition) {
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &moved, nullptr));
    EXPECT_EQ(moved, 10u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
    // The file is 10 bytes long, so 4 back from its end is position 6, and the next read of 4 gets
    // "6789" and stops at 10.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    char four[4] = {};
    ASSERT_TRUE(ReadFile(h, four, sizeof four, &moved, nullptr));
    EXPECT_EQ(std::string(four, moved), "6789");
    // At the end a read succeeds with nothing; a read across it gets what there is.
    ASSERT_TRUE(ReadFile(h, four, sizeof four, &moved, nullptr));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(SetFilePointer(h, 8, nullptr, FILE_BEGIN), 8u);
    ASSERT_TRUE(ReadFile(h, four, sizeof four, &moved, nullptr));
    EXPECT_EQ(std::string(four, moved), "89");
    // A 64-bit position in two halves.
    LONG high = 1;
    // The halves make 1 * 2^32 + 2 = 4294967298. The return value is the low half, 2, and high
    // receives the upper one. The position may lie far past the 10 bytes written, since seeking
    // alone does not need data there.
    EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(high, 1);
    // The high half is an input too: left at 1, the next call would seek to 2^32 and not to the
    // start.
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
    // Without the high half a position must fit the answer: one past 32 bits is refused, nothing moved.
    EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_BEGIN), 0x7FFFFFFFu);
    // 0x7FFFFFFF twice gives 0xFFFFFFFE, the largest answer that cannot be mistaken for
    // INVALID_SET_FILE_POINTER, 0xFFFFFFFF. Two more would make 0x100000000, which needs a 33rd
    // bit.
    EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), 0xFFFFFFFEu);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A move by 0 reads the position back and shows that the refused call left it alone.
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 0xFFFFFFFEu);
    EXPECT_EQ(high, 0);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileIo, RefusalsSayWhy) {
    HANDLE w = open(GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char byte = 0;
    // Starts at 7 so that the 0 expected below shows a refused read clearing the count.
    DWORD moved = 7;
    EXPECT_FALSE(ReadFile(w, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a handle opened for writing only";
    EXPECT_EQ(moved, 0u);
    OVERLAPPED overlapped{};
    EXPECT_FALSE(WriteFile(w, &byte, 1, &moved, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "synchronous handles only";
    // Without an OVERLAPPED the count pointer is required, so a null one is refused.
    EXPECT_FALSE(WriteFile(w, &byte, 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetFilePointer(w, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The move methods are 0, 1 and 2, so 3 is the first value outside them.
    EXPECT_EQ(SetFilePointer(w, 0, nullptr, 3), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(w));
    // The variable still holds the old value after the close, but the handle behind it is gone.
    EXPECT_FALSE(ReadFile(w, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The file exists because the CREATE_ALWAYS open above made it; OPEN_EXISTING would fail
    // otherwise.
    HANDLE r = open(GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(r, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a handle opened for reading only";
    EXPECT_TRUE(CloseHandle(r));
}

}  // namespace
