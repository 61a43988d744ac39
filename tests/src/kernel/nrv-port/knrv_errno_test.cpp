// Error numbers: the table lookup with its unknown-number message, and both status mappings.
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nrv-port/knrv_errno.h"
#include "nrvplat/services.h"

namespace {

// Checks three conversions: an error number to an NTSTATUS, an NTSTATUS back to an error number,
// and an error number to its row in knrv_errno_table. The two status mappings run without the
// kernel fixture, while the lookup tests derive from KernelTest and read the captured debug
// output. One test pins the table's rows in order, and the lookup tests rely on that order, with
// row 0 as "no error" and the terminator row as the end of the walk.
struct ToStatusCase {
    int error;
    bool allow_private;
    uint32_t status;
};

class ErrnoToStatus : public ::testing::TestWithParam<ToStatusCase> {};

// With private codes allowed, a number without a fixed row becomes 0xC0014000 plus its magnitude:
// -26 gives 0xC001401A and -4096, the last one accepted, gives 0xC0015000. One step further, or
// with private codes off, the answer is 0xC0000122. Fixed rows win over the private range, so -5
// gives 0xC0000184 either way. INT_MIN is included because its magnitude does not fit an int.
TEST_P(ErrnoToStatus, MapsErrorToStatusAndLeavesInformationOnFailure) {
    const ToStatusCase c = GetParam();
    // A preset pattern, so that a failing conversion that writes the information field is noticed.
    ULONG_PTR information = 0x5A5A;
    EXPECT_EQ((uint32_t)knrv_errno_to_ntstatus(c.error, &information, c.allow_private), c.status)
        << "error " << c.error << " private " << c.allow_private;
    EXPECT_EQ(information, 0x5A5Au);
}

// Every fixed row both with and without private codes, then the private range and its bounds.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrnoToStatus,
    ::testing::Values(
        ToStatusCase{-1, false, 0xC0000183}, ToStatusCase{-2, false, 0xC0000225}, ToStatusCase{-5, false, 0xC0000184},
        ToStatusCase{-6, false, 0xC000000E}, ToStatusCase{-9, false, 0xC0000014}, ToStatusCase{-11, false, 0xC00000B5},
        ToStatusCase{-12, false, 0xC000009A}, ToStatusCase{-13, false, 0xC0000022},
        ToStatusCase{-14, false, 0xC0000005}, ToStatusCase{-16, false, 0x80000011},
        ToStatusCase{-22, false, 0xC00000FA}, ToStatusCase{-25, false, 0xC0000010},
        ToStatusCase{-30, false, 0xC00000A2}, ToStatusCase{-1, true, 0xC0000183}, ToStatusCase{-2, true, 0xC0000225},
        ToStatusCase{-5, true, 0xC0000184}, ToStatusCase{-6, true, 0xC000000E}, ToStatusCase{-9, true, 0xC0000014},
        ToStatusCase{-11, true, 0xC00000B5}, ToStatusCase{-12, true, 0xC000009A}, ToStatusCase{-13, true, 0xC0000022},
        ToStatusCase{-14, true, 0xC0000005}, ToStatusCase{-16, true, 0x80000011}, ToStatusCase{-22, true, 0xC00000FA},
        ToStatusCase{-25, true, 0xC0000010}, ToStatusCase{-30, true, 0xC00000A2},
        ToStatusCase{-26, true, 0xC001401A}, ToStatusCase{-26, false, 0xC0000122},
        ToStatusCase{-1024, true, 0xC0014400}, ToStatusCase{-4096, true, 0xC0015000},
        ToStatusCase{-4097, true, 0xC0000122}, ToStatusCase{-5000, true, 0xC0000122},
        ToStatusCase{-5000, false, 0xC0000122}, ToStatusCase{INT_MIN, true, 0xC0000122}));

// A result of zero or more is a byte count or similar value, not an error: 24 comes back as
// STATUS_SUCCESS with information 24. The second call starts from that 24, so the expected 0
// proves that zero is written too.
TEST(ErrnoToStatusSuccess, NonNegativeResultIsSuccessWithInformation) {
    ULONG_PTR information = 0;
    EXPECT_EQ(knrv_errno_to_ntstatus(24, &information, false), STATUS_SUCCESS);
    EXPECT_EQ(information, 24u);
    EXPECT_EQ(knrv_errno_to_ntstatus(0, &information, true), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    // On success the information pointer may be null, and the largest int still counts as success.
    EXPECT_EQ(knrv_errno_to_ntstatus(INT_MAX, nullptr, true), STATUS_SUCCESS);
}

// Several statuses share one error number, for example three that give -6, and 0x00000103 counts
// as success although it is not zero. A status without a row gives -22, so a round trip can change
// the number: -1 goes out as 0xC0000183 and comes back as -22.
TEST(StatusToErrno, EveryRowAndTheFallback) {
    const struct {
        uint32_t status;
        int error;
    } rows[] = {
        {0x00000000, 0},   {0x00000103, 0},   {0x80000011, -16}, {0xC0000005, -14}, {0xC000000E, -6},
        {0xC000009D, -6},  {0xC021000B, -6},  {0xC0000010, -25}, {0xC0000014, -9},  {0xC0000022, -13},
        {0xC000009A, -12}, {0xC00000B5, -11}, {0xC00000E5, -5},  {0xC0000184, -5},  {0xC0000185, -5},
        {0xC0000225, -2},
        // Not the inverse of the outgoing mapping: these have no row coming back.
        {0xC0000183, -22}, {0xC00000A2, -22}, {0xC00000FA, -22}, {0xC001401A, -22}, {0x80000005, -22},
        {0xC0000001, -22},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(knrv_ntstatus_to_errno(NTS(row.status)), row.error) << std::hex << row.status;
    }
}

// The names and messages are what tools and logs show, so every row is checked as written, in order.
TEST(ErrnoTable, RowsInOrderWithTheirExactTexts) {
    // A row's index equals its number only up to 14. The number 15 is absent, so 16 sits at index
    // 15, and 26 and 1026 are absent as well. Numbers 1024 and 1025 share a message and differ
    // only in their symbol.
    const knrv_errno_row expected[] = {
        {0, "ENONE", "No error"},
        {1, "EPERM", "Operation not permitted"},
        {2, "ENOENT", "No such file or directory"},
        {3, "ESRCH", "No such process"},
        {4, "EINTR", "Interrupted system call"},
        {5, "EIO", "I/O error"},
        {6, "ENXIO", "No such device or address"},
        {7, "E2BIG", "Argument list too long"},
        {8, "ENOEXEC", "Exec format error"},
        {9, "EBADF", "Bad file number"},
        {10, "ECHILD", "No child processes"},
        {11, "EAGAIN", "Try again"},
        {12, "ENOMEM", "Out of memory"},
        {13, "EACCES", "Permission denied"},
        {14, "EFAULT", "Bad address"},
        {16, "EBUSY", "Device or resource busy"},
        {17, "EEXIST", "File exists"},
        {18, "EXDEV", "Cross-device link"},
        {19, "ENODEV", "No such device"},
        {20, "ENOTDIR", "Not a directory"},
        {21, "EISDIR", "Is a directory"},
        {22, "EINVAL", "Invalid argument"},
        {23, "ENFILE", "File table overflow"},
        {24, "EMFILE", "Too many open files"},
        {25, "ENOTTY", "Not a typewriter"},
        {27, "EFBIG", "File too large"},
        {28, "ENOSPC", "No space left on device"},
        {29, "ESPIPE", "Illegal seek"},
        {30, "EROFS", "Read-only file system"},
        {31, "EMLINK", "Too many links"},
        {32, "EPIPE", "Broken pipe"},
        {33, "EDOM", "Math argument out of domain of func"},
        {34, "ERANGE", "Math result not representable"},
        {1024, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
        {1025, "EUECC_BMOK", "Uncorrectable ECC error"},
        {1027, "EECC_VALIDATION_FAIL", "ECC validation failure"},
        {-1, "EUNKNOWN", "Unknown error"},
    };
    // The list ends with the terminator, so a row inserted earlier in the real table shifts the
    // ones after it and fails here.
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
        EXPECT_EQ(knrv_errno_table[i].number, expected[i].number) << "row " << i;
        EXPECT_STREQ(knrv_errno_table[i].symbol, expected[i].symbol) << "row " << i;
        EXPECT_STREQ(knrv_errno_table[i].message, expected[i].message) << "row " << i;
    }
}

class ErrnoIndex : public KernelTest {
protected:
    // Counts the complaints about unknown numbers, which lets a test tell a quiet lookup from one
    // that fell through to the terminator.
    static size_t translation_messages() {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) {
            n += line.text.find("Unable to find translation for errno") != std::string::npos;
        }
        return n;
    }
};

TEST_F(ErrnoIndex, KnownNumbersFindTheirRowQuietly) {
    nrvplat::clear_debug_capture();
    int rows = 0;
    // Starts at 1 because row 0 means success. The lookup takes negative error numbers, hence the
    // minus sign before the table's positive ones.
    for (int i = 1; knrv_errno_table[i].number != KNRV_ERRNO_TERMINATOR; i++, rows++) {
        EXPECT_EQ(knrv_errno_index(-knrv_errno_table[i].number), i) << knrv_errno_table[i].symbol;
    }
    // The 37 rows less row 0 and the terminator. Without this count, a terminator placed too early
    // would end the loop with the remaining rows untested.
    EXPECT_EQ(rows, 35);
    EXPECT_STREQ(knrv_errno_table[knrv_errno_index(-5)].symbol, "EIO");
    EXPECT_STREQ(knrv_errno_table[knrv_errno_index(-1027)].message, "ECC validation failure");
    EXPECT_EQ(knrv_errno_index(0), 0);
    // The number 7 has a row of its own, but a positive argument is a successful result, so it
    // yields row 0.
    EXPECT_EQ(knrv_errno_index(7), 0);
    EXPECT_STREQ(knrv_errno_table[0].symbol, "ENONE");
    EXPECT_EQ(translation_messages(), 0u);
}

TEST_F(ErrnoIndex, UnknownNumberLogsAndYieldsTerminator) {
    // The numbers 15, 26 and 1026 are gaps inside the table, 1028 and 4096 lie past its last real
    // row, and INT_MIN cannot be negated within an int.
    for (int error : {-15, -26, -1026, -1028, -4096, INT_MIN}) {
        nrvplat::clear_debug_capture();
        const int i = knrv_errno_index(error);
        EXPECT_EQ(knrv_errno_table[i].number, KNRV_ERRNO_TERMINATOR);
        EXPECT_STREQ(knrv_errno_table[i].symbol, "EUNKNOWN");
        EXPECT_STREQ(knrv_errno_table[i].message, "Unknown error");
        const auto lines = nrvplat::debug_capture();
        ASSERT_EQ(lines.size(), 1u) << error;
        // The message shows the number as it was passed, sign included, and is the only line the
        // lookup prints.
        EXPECT_EQ(lines[0].text, "Unable to find translation for errno " + std::to_string(error) + "\n");
        EXPECT_EQ(lines[0].component, DPFLTR_IHVDRIVER_ID);
        EXPECT_EQ(lines[0].level, DPFLTR_ERROR_LEVEL);
    }
}

}  // namespace
