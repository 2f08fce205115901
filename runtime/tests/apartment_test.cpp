#include "calculator.h"

#include <comrt/com.h>

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(Apartment, CountsJoinsPerThread)
{
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    int dummy = 0;
    EXPECT_EQ(CoInitialize(&dummy), E_INVALIDARG) << "the reserved argument must be null";
    CoUninitialize();
    CoUninitialize();
    // Fully left: the thread may now join in the other mode.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    CoUninitialize(); // one too many is harmless
}

TEST(Apartment, CreationNeedsAJoinedThread)
{
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    HRESULT other = S_OK;
    // Another thread is not a member because this one is.
    std::thread([&] {
        void* p = nullptr;
        other = CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, &p);
    }).join();
    EXPECT_EQ(other, CO_E_NOTINITIALIZED);
    CoUninitialize();
}

} // namespace
