// Completion status -> Win32 error, row by row, and its agreement with the driver's result mapping.
#include <gtest/gtest.h>

#include "scripted_device.h"
#include "win32/windows.h"

namespace {

struct Row {
    DWORD status;
    DWORD error;
};

TEST(StatusToError, EveryListedStatus) {
    const Row rows[] = {
        // The driver's results.
        {0xC0000183u, 1117}, {0xC0000225u, 1168}, {0xC0000184u, 22},  {0xC000000Eu, 2},  {0xC0000014u, 1785},
        {0xC00000B5u, 121},  {0xC000009Au, 1450}, {0xC0000022u, 5},   {0xC0000005u, 998}, {0x80000011u, 170},
        {0xC00000FAu, 87},   {0xC0000010u, 1},    {0xC00000A2u, 19},  {0xC0000122u, 1210},
        // The I/O manager and the storage stand-in.
        {0xC0000034u, 2},    {0xC000003Au, 3},    {0xC0000008u, 6},   {0xC0000023u, 122}, {0x80000005u, 234},
        {0xC00000BBu, 50},   {0xC000000Du, 87},   {0xC0000001u, 31},
        // Everything else that fails.
        {0xC0000002u, 317},  {0x80000001u, 317},  {0xC0014000u, 317}, {0xC0015001u, 317}, {0xFFFFFFFFu, 317},
        {0xC0013FFFu, 317},
        // Success and informational statuses are no error.
        {0x00000000u, 0},    {0x00000103u, 0},    {0x40000000u, 0},   {0x7FFFFFFFu, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(nrv_win32_error_from_status(r.status), r.error) << std::hex << "status 0x" << r.status;
    }
}

TEST(StatusToError, PrivateRangeEndsAt4096) {
    for (DWORD n = 1; n <= 4096; ++n) {
        ASSERT_EQ(nrv_win32_error_from_status(0xC0014000u + n), 0x4000u + n) << "n " << n;
    }
    EXPECT_EQ(nrv_win32_error_from_status(0xC0014000u + 4097), 317u);
}

// Every driver result comes back as the error the programs' own table reads as the same number.
TEST(StatusToError, InverseOfTheDriversResults) {
    const Row fixed[] = {{1, 1117}, {2, 1168}, {5, 22},   {6, 2},   {9, 1785}, {11, 121}, {12, 1450},
                         {13, 5},   {14, 998}, {16, 170}, {22, 87}, {25, 1},   {30, 19}};
    for (int n = 1; n <= 5000; ++n) {
        DWORD expected = n <= 4096 ? 0x4000u + static_cast<DWORD>(n) : 1210u;
        for (const Row& r : fixed) {
            if (r.status == static_cast<DWORD>(n)) expected = r.error;
        }
        ASSERT_EQ(nrv_win32_error_from_status(ScriptedDevice::status_of(-n)), expected) << "result -" << n;
    }
    EXPECT_EQ(ScriptedDevice::status_of(0), 0u);
    EXPECT_EQ(ScriptedDevice::status_of(7), 0u);
}

}  // namespace
