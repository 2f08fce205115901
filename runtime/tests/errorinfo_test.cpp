/*
 * Exercises the error slot that SetErrorInfo fills and GetErrorInfo empties, and the error object
 * that CreateErrorInfo makes. makeInfo writes a description through ICreateErrorInfo and returns
 * the same object as IErrorInfo; the tests then pass it through the slot and compare pointers,
 * texts and reference counts. The slot outlives a test body, so a test that would leave an object
 * there sets it to null before it ends.
 */
#include <comrt/BStr.h>
#include <comrt/ComPtr.h>

#include <gtest/gtest.h>
#include <thread>

namespace {

using comrt::ComPtr;

ComPtr<IErrorInfo> makeInfo(const char16_t* description)
{
    ComPtr<ICreateErrorInfo> create;
    EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    return create.as<IErrorInfo>();
}

TEST(ErrorInfo, FreshObjectHasEveryFieldSet)
{
    auto info = makeInfo(nullptr);
    // Starts as a non-zero id, so that the comparison with GUID{} shows GetGUID wrote zeros and
    // did not leave the argument alone.
    GUID id = comrt::guid("{11111111-1111-1111-1111-111111111111}");
    EXPECT_EQ(info->GetGUID(&id), S_OK);
    EXPECT_EQ(id, GUID{});
    comrt::BStr text;
    EXPECT_EQ(info->GetDescription(text.put()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(info->GetSource(text.put()), S_OK);
    EXPECT_TRUE(text.empty());
    DWORD context = 7;
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(info->GetDescription(nullptr), E_POINTER);
}

TEST(ErrorInfo, GetHandsOverAndClears)
{
    auto info = makeInfo(u"No paper");
    ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);
    ComPtr<IErrorInfo> got;
    EXPECT_EQ(GetErrorInfo(0, got.put()), S_OK);
    EXPECT_EQ(got.get(), info.get());
    comrt::BStr text;
    got->GetDescription(text.put());
    EXPECT_EQ(text.view(), u"No paper");

    EXPECT_EQ(GetErrorInfo(0, got.put()), S_FALSE) << "the second get finds the slot empty";
    EXPECT_EQ(got.get(), nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
    EXPECT_EQ(SetErrorInfo(1, info.get()), E_INVALIDARG);
}

TEST(ErrorInfo, SetReferencesNewAndReleasesOld)
{
    auto first = makeInfo(u"first");
    auto second = makeInfo(u"second");
    SetErrorInfo(0, first.get());
    // AddRef returns the new count: one for `first`, one for the slot and the one just added make
    // 3. The Release that follows takes the added one back.
    EXPECT_EQ(first->AddRef(), 3u) << "the slot holds a reference of its own";
    first->Release();
    SetErrorInfo(0, second.get());
    EXPECT_EQ(first->AddRef(), 2u) << "replaced: the slot let go of the first";
    first->Release();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(second->AddRef(), 2u);
    second->Release();
}

TEST(ErrorInfo, SlotIsPerThread)
{
    auto info = makeInfo(u"here");
    SetErrorInfo(0, info.get());
    HRESULT there = S_OK;
    std::thread([&] {
        IErrorInfo* p = nullptr;
        there = GetErrorInfo(0, &p);
    }).join();
    EXPECT_EQ(there, S_FALSE);
    SetErrorInfo(0, nullptr);
}

} // namespace
