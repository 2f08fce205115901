// The interface of the test plugin for local servers, as a C++ caller sees it,
// and how it is marshalled.
#pragma once

#include <comrt/Marshal.h>
#include <comrt/com.h>

struct IProbe : IDispatch {
    using Base = IDispatch;
    static constexpr IID kIid = comrt::guid("{A7E3C1D2-5B64-4F89-9A0B-1C2D3E4F5A6B}");
    virtual HRESULT STDMETHODCALLTYPE Add(int32_t a, int64_t b, int64_t* sum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* copy) = 0;
    // Publishes error info with `description` and `source`, and fails with E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE Fail(LPCOLESTR description, LPCOLESTR source) = 0;
    // 0 keeps *probe, 1 replaces it with a new probe, 2 leaves it empty.
    virtual HRESULT STDMETHODCALLTYPE Swap(IProbe** probe, int32_t how) = 0;
    // Whether `object` is, by its very pointer, a probe made in this process.
    virtual HRESULT STDMETHODCALLTYPE IsMine(IUnknown* object, int32_t* mine) = 0;
    // 1 dereferences null, 2 aborts, 3 exits, 4 sleeps for good.
    virtual HRESULT STDMETHODCALLTYPE Misbehave(int32_t how) = 0;
    virtual HRESULT STDMETHODCALLTYPE Pid(int32_t* pid) = 0;
    // Probes alive in its process.
    virtual HRESULT STDMETHODCALLTYPE Live(int32_t* count) = 0;
    // Succeeds without writing its out-argument.
    virtual HRESULT STDMETHODCALLTYPE Leave(int32_t* untouched) = 0;
    // Calls other->Add(a, a, sum): a call from the server back into the client.
    virtual HRESULT STDMETHODCALLTYPE CallBack(IProbe* other, int32_t a, int64_t* sum) = 0;

protected:
    ~IProbe() = default;
};

constexpr CLSID CLSID_Probe = comrt::guid("{B8F4D2E3-6C75-4A9B-8B1C-2D3E4F5A6B7C}");

using ProbeMarshal = comrt::Marshal<IProbe, 17, comrt::Method<&IProbe::Add, 7>, comrt::Method<&IProbe::Echo, 8>,
                                    comrt::Method<&IProbe::Fail, 9>, comrt::Method<&IProbe::Swap, 10>,
                                    comrt::Method<&IProbe::IsMine, 11>, comrt::Method<&IProbe::Misbehave, 12>,
                                    comrt::Method<&IProbe::Pid, 13>, comrt::Method<&IProbe::Live, 14>,
                                    comrt::Method<&IProbe::Leave, 15>, comrt::Method<&IProbe::CallBack, 16>>;
