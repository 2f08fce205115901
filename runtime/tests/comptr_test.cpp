/*
 * Checks how ComPtr counts references and how objects built on comrt::Object answer interface
 * queries. Thing implements two separate interface branches and counts its living instances in
 * g_alive, so the tests can see when the last reference goes. They share that counter, and each
 * must end with no Thing alive for the next one's numbers to hold.
 */
#include <comrt/Object.h>

#include <gtest/gtest.h>

namespace {

struct IThing : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{A0000000-0000-0000-0000-000000000001}");
    virtual HRESULT STDMETHODCALLTYPE Value(int* out) = 0;
};
// Base links this interface to IThing, so an object that lists just IDerivedThing must also answer
// a query for IThing.
struct IDerivedThing : IThing {
    using Base = IThing;
    static constexpr IID kIid = comrt::guid("{A0000000-0000-0000-0000-000000000002}");
};
struct IOther : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{A0000000-0000-0000-0000-000000000003}");
};
// Thing does not implement this one; it is there for the queries that must fail.
struct IMissing : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{A0000000-0000-0000-0000-000000000004}");
};

int g_alive = 0;

class Thing final : public comrt::Object<IDerivedThing, IOther> {
public:
    Thing() { ++g_alive; }
    ~Thing() override { --g_alive; }
    HRESULT STDMETHODCALLTYPE Value(int* out) override
    {
        *out = 42;
        return S_OK;
    }
};

TEST(ComPtr, CountsFollowCopiesMovesAndResets)
{
    {
        auto thing = comrt::make<Thing>();
        ASSERT_TRUE(thing);
        EXPECT_EQ(g_alive, 1);
        comrt::ComPtr<Thing> copy = thing;
        // Two owners, thing and copy, hold the object, so one more reference makes 3. The Release
        // below restores the 2.
        EXPECT_EQ(thing->AddRef(), 3u);
        thing->Release();
        comrt::ComPtr<Thing> moved = std::move(copy);
        EXPECT_FALSE(copy);
        moved = nullptr;
        thing = thing; // self-assignment keeps the object
        EXPECT_EQ(g_alive, 1);
        // Wrapping a borrowed pointer has to add a reference, or the object would be released once
        // too often at the end of the block.
        auto raw = comrt::ComPtr<Thing>(thing.get());
        EXPECT_EQ(raw.get(), thing.get());
    }
    EXPECT_EQ(g_alive, 0) << "the last release destroys the object";
}

TEST(ComPtr, QueryWalksInterfaceBasesAndKeepsOneIdentity)
{
    auto thing = comrt::make<Thing>();
    auto derived = thing.as<IDerivedThing>();
    auto base = thing.as<IThing>();
    EXPECT_EQ(static_cast<IThing*>(derived.get()), base.get());
    auto other = thing.as<IOther>();
    // Thing has an IUnknown base on each branch, but COM identity demands that queries for
    // IUnknown yield one address whichever interface they start from.
    EXPECT_EQ(other.as<IUnknown>().get(), base.as<IUnknown>().get());
    int value = 0;
    other.as<IThing>()->Value(&value);
    EXPECT_EQ(value, 42);

    comrt::ComPtr<IMissing> missing;
    EXPECT_EQ(thing.as(missing), E_NOINTERFACE);
    EXPECT_FALSE(thing.as<IMissing>());
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(thing->QueryInterface(IMissing::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr) << "the out-pointer is nulled on failure";
    EXPECT_EQ(thing->QueryInterface(IThing::kIid, nullptr), E_POINTER);
}

TEST(ComPtr, InOutLetsTheCalleeReplaceTheObject)
{
    auto first = comrt::make<Thing>();
    comrt::ComPtr<IThing> slot = first.as<IThing>();
    // Leaves slot as the sole owner, so the Release inside the callee destroys the first object.
    first = nullptr;
    // Acts as a callee with an in-out parameter: it gives up the reference it was handed and
    // leaves a new one. Without detach, the temporary owner would destroy the new object before
    // the caller saw it.
    auto replace = [](IThing** p) {
        (*p)->Release();
        *p = comrt::make<Thing>().as<IThing>().detach();
    };
    replace(slot.inout());
    EXPECT_EQ(g_alive, 1) << "the old object went, the new one is held";
    slot.reset();
    EXPECT_EQ(g_alive, 0);
}

} // namespace
