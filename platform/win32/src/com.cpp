// COM apartments: each thread's kind of apartment and how many initialisations it still has to undo.
#include "win32/objbase.h"

namespace {

struct Apartment {
    unsigned count = 0;
    DWORD model = COINIT_MULTITHREADED;
};

thread_local Apartment apartment;

}  // namespace

extern "C" HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit) {
    if (reserved != nullptr || (coinit != COINIT_MULTITHREADED && coinit != COINIT_APARTMENTTHREADED))
        return E_INVALIDARG;
    if (apartment.count == 0) {
        apartment.model = coinit;
        apartment.count = 1;
        return S_OK;
    }
    if (apartment.model != coinit) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
}

extern "C" void CoUninitialize(void) {
    if (apartment.count > 0) --apartment.count;
}
