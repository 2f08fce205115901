// A probe object, for the test plugin and for the tests' own side of a call.
#pragma once

#include "probe.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

// Raised and lowered by the constructor and destructor of ProbeObject; Live reports it.
inline std::atomic<int> g_probesAlive{0};
// Holds IProbe addresses, not ProbeObject ones, because IsMine looks up what a query for IProbe
// returns.
inline std::set<const void*> g_probes; // what this process made, by pointer
// Off where a peer of unknown intent may call our probes (the channel's fuzz target).
inline bool g_probesMayMisbehave = true;

class ProbeObject final : public comrt::DispatchObject<IProbe> {
public:
    ProbeObject()
    {
        ++g_probesAlive;
        g_probes.insert(static_cast<IProbe*>(this));
    }
    ~ProbeObject() override
    {
        --g_probesAlive;
        g_probes.erase(static_cast<IProbe*>(this));
    }

    HRESULT STDMETHODCALLTYPE Add(int32_t a, int64_t b, int64_t* sum) noexcept override
    {
        // The sum is formed in 64 bits, since b widens a before the addition.
        if (!sum)
            return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* copy) noexcept override
    {
        // Null text gives a null copy and still succeeds. Copying by length rather than up to a
        // terminator keeps embedded NULs.
        if (!copy)
            return E_POINTER;
        *copy = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fail(LPCOLESTR description, LPCOLESTR source) noexcept override
    {
        // Null arguments are published as empty strings.
        return comrt::publishError(E_FAIL, description ? description : u"", source ? source : u"");
    }
    HRESULT STDMETHODCALLTYPE Swap(IProbe** probe, int32_t how) noexcept override
    {
        if (!probe)
            return E_POINTER;
        // With 0 the caller's pointer stays as it was. Otherwise the reference passed in is
        // released and replaced: 1 hands over a new probe, other values leave null.
        if (how == 0)
            return S_OK;
        if (*probe)
            (*probe)->Release();
        *probe = how == 1 ? comrt::make<ProbeObject>().detach() : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsMine(IUnknown* object, int32_t* mine) noexcept override
    {
        if (!mine)
            return E_POINTER;
        // The query brings the object to its IProbe address, the key used in g_probes. The smart
        // pointer gives the query's reference back on return.
        comrt::ComPtr<IProbe> probe;
        *mine =
            object && SUCCEEDED(object->QueryInterface(IProbe::kIid, probe.putVoid())) && g_probes.count(probe.get());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Misbehave(int32_t how) noexcept override
    {
        // Checked before the switch, so a process that clears the flag cannot be ended or hung
        // through this method.
        if (!g_probesMayMisbehave)
            return E_ACCESSDENIED;
        switch (how) {
        case 1: std::raise(SIGSEGV); break; // as a null dereference ends a process
        case 2: std::abort();
        // Ends the process at once with status 3, without running exit handlers or static
        // destructors.
        case 3: ::_exit(3);
        // A handled signal wakes pause, so the loop is what keeps this call from ever returning.
        case 4:
            for (;;)
                ::pause();
        }
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE Pid(int32_t* pid) noexcept override
    {
        if (!pid)
            return E_POINTER;
        *pid = static_cast<int32_t>(::getpid());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Live(int32_t* count) noexcept override
    {
        if (!count)
            return E_POINTER;
        *count = g_probesAlive;
        return S_OK;
    }
    // Reports success without writing through the pointer.
    HRESULT STDMETHODCALLTYPE Leave(int32_t*) noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CallBack(IProbe* other, int32_t a, int64_t* sum) noexcept override
    {
        // Calls back into the object the caller passed, so an a of 21 comes back as 42 by way of
        // that object's Add.
        return other ? other->Add(a, a, sum) : E_POINTER;
    }
};
