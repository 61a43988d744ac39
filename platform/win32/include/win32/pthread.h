// POSIX threads, a library of its own on Windows that the management library's long-running operations
// use; on this platform they are the system's.
#pragma once

#include <pthread.h>
