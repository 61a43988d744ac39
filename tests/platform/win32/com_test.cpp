// COM apartments per thread: the first initialisation, repeats in the same kind, the refusal of the other
// kind, and the count that CoUninitialize undoes.
#include <gtest/gtest.h>

#include <thread>

#include "win32/objbase.h"

namespace {

TEST(Com, ThreadsKeepTheirOwnApartmentAndItsCount) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // Another thread starts with no apartment at all.
        std::thread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
            CoUninitialize();
        }).join();
        CoUninitialize();
        // One initialisation is still to be undone, so the kind holds.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
        CoUninitialize();  // more than were made does nothing
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(Com, RefusesWhatIsNotOffered) {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x4), E_INVALIDARG);
    EXPECT_TRUE(FAILED(RPC_E_CHANGED_MODE));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

}  // namespace
