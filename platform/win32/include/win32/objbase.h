// COM's apartment initialisation, which the management library calls for each thread that may reach the
// Windows storage services; realised over a per-thread apartment state.
#pragma once

#include "win32/windows.h"

using HRESULT = LONG;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// The thread already lives in an apartment of the other kind.
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
// What a test uses to make a thread single-threaded; the system itself asks only for the
// multithreaded apartment.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline bool SUCCEEDED(HRESULT result) { return result >= 0; }
inline bool FAILED(HRESULT result) { return result < 0; }

extern "C" {

// S_OK for the thread's first initialisation, S_FALSE for a further one in the same kind of apartment
// (each to be matched by CoUninitialize), RPC_E_CHANGED_MODE for the other kind.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
void CoUninitialize(void);

}  // extern "C"
