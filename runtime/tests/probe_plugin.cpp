// The test plugin for local servers: serves CLSID_Probe; meant to be hosted.
#include "ProbeObject.h"

namespace {

class Factory final : public comrt::Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto probe = comrt::make<ProbeObject>();
        // The query adds the caller's reference and `probe` drops its own on return. On success
        // the caller holds the new object alone; when the interface is refused, the object is
        // destroyed here.
        return probe ? probe->QueryInterface(riid, object) : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) noexcept override { return S_OK; }
};

} // namespace

extern "C" COMRT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_Probe)
        return CLASS_E_CLASSNOTAVAILABLE;
    // The factory lives on only through the reference the query gives out, so a refused interface
    // frees it at once.
    return comrt::make<Factory>()->QueryInterface(riid, object);
}
