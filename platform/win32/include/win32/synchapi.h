// Semaphores and the wait on them: the library's lock on preallocation-list edits, named so that the
// programs of the suite share it, and process-local ones.
#pragma once

#include "win32/windows.h"

using LPLONG = LONG*;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

extern "C" {

// Creates the semaphore, or opens the one of that name (its initial count is then ignored). The initial
// count is 0 or 1 and the maximum at least 1; security attributes are not offered. A named semaphore
// is shared with every process of the machine and released when its holder dies.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial_count, LONG maximum_count, LPCWSTR name);
// Only INFINITE, on a semaphore: WAIT_OBJECT_0 once taken, or WAIT_FAILED with the last error.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Only a count of 1; ERROR_TOO_MANY_POSTS when the semaphore is not taken.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

}  // extern "C"
