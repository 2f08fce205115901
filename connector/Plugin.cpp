// The plugin's entry points: class objects for the link and the packet.
#include "Objects.h"

#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

namespace standin {

std::atomic<long> g_liveObjects{0};
ServerHold g_serverHold;

// Gives back publishError's status, so a caller can set the error info and return in one
// statement. The description is taken as UTF-8.
HRESULT failWith(HRESULT status, const std::string& description)
{
    return comrt::publishError(status, pintext::fromUtf8(description));
}

namespace {

class Factory final : public comrt::Object<IClassFactory> {
public:
    using Maker = comrt::ComPtr<IUnknown> (*)();
    // A factory counts as a live object but does not hold the server process: the local server
    // keeps its factories registered until its message loop ends, so a hold from them would keep
    // the last release from ever coming.
    explicit Factory(Maker maker) : m_maker(maker) { ++g_liveObjects; }
    ~Factory() override { --g_liveObjects; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return guarded([&] {
            // `made` drops its own reference on return, leaving the caller the one QueryInterface
            // took. If the interface is not supported, the new object goes away here.
            const auto made = m_maker();
            return made ? made->QueryInterface(riid, object) : E_OUTOFMEMORY;
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (auto change = lock ? g_serverHold.hold : g_serverHold.release)
            change();
        return S_OK;
    }

private:
    Maker m_maker;
};

// DllGetClassIds hands out a pointer to this array, so it needs static storage. A new class also
// needs its maker in DllGetClassObject.
constexpr CLSID kClasses[] = {CLASS_NorbexLink, CLASS_SAPacket};

} // namespace

} // namespace standin

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    using namespace standin;
    // An unknown class leaves the maker null, which is answered before any factory is made.
    Factory::Maker maker = clsid == CLASS_NorbexLink ? &makeLink : clsid == CLASS_SAPacket ? &makePacket : nullptr;
    if (!maker)
        return CLASS_E_CLASSNOTAVAILABLE;
    return guarded([&] {
        auto factory = comrt::make<Factory>(maker);
        return factory ? factory->QueryInterface(riid, object) : E_OUTOFMEMORY;
    });
}

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllCanUnloadNow() { return standin::g_liveObjects == 0 ? S_OK : S_FALSE; }

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllGetClassIds(const CLSID** ids, ULONG* count)
{
    if (!ids || !count)
        return E_POINTER;
    *ids = standin::kClasses;
    *count = std::size(standin::kClasses);
    return S_OK;
}
