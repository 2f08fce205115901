// Per-thread error information. Setting releases the old object and keeps a
// reference to the new one; getting hands that reference over and clears the slot.
#include "guard.h"

#include <comrt/BStr.h>
#include <comrt/Object.h>

#include <string>

namespace {

// Null becomes an empty string, so a setter given null clears its field.
std::u16string copyOf(LPCOLESTR text) { return text ? std::u16string(text) : std::u16string(); }

// One object serves both sides: the creator fills it through ICreateErrorInfo and the reader gets
// it as IErrorInfo. The fields have no lock, so filling must be finished before another thread
// reads them.
class ErrorInfo final : public comrt::Object<IErrorInfo, ICreateErrorInfo> {
public:
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) noexcept override
    {
        if (!guid)
            return E_POINTER;
        *guid = m_guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) noexcept override { return comrt::copyToBstr(m_source, source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) noexcept override
    {
        return comrt::copyToBstr(m_description, description);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) noexcept override
    {
        return comrt::copyToBstr(m_helpFile, helpFile);
    }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) noexcept override
    {
        if (!helpContext)
            return E_POINTER;
        *helpContext = m_helpContext;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) noexcept override
    {
        m_guid = guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) noexcept override { return set(m_source, source); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) noexcept override
    {
        return set(m_description, description);
    }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) noexcept override { return set(m_helpFile, helpFile); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) noexcept override
    {
        m_helpContext = helpContext;
        return S_OK;
    }

private:
    static HRESULT set(std::u16string& field, LPOLESTR text) noexcept
    {
        // The copy may run out of memory, which guard turns into E_OUTOFMEMORY. It is complete
        // before the field is assigned, so a failed set keeps the old text.
        return comrt::guard([&] {
            field = copyOf(text);
            return S_OK;
        });
    }

    // A field that was never set still reads successfully, as an all-zero GUID or a help context
    // of 0.
    GUID m_guid{};
    std::u16string m_source;
    std::u16string m_description;
    std::u16string m_helpFile;
    DWORD m_helpContext = 0;
};

// Released when the thread ends.
thread_local comrt::ComPtr<IErrorInfo> t_errorInfo;

} // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept
{
    if (!info)
        return E_POINTER;
    // The new object is not yet the thread's error information; the caller has to pass it to
    // SetErrorInfo for that.
    auto object = comrt::make<ErrorInfo>();
    if (!object) {
        *info = nullptr;
        return E_OUTOFMEMORY;
    }
    *info = static_cast<ICreateErrorInfo*>(object.detach());
    return S_OK;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) noexcept
{
    if (reserved != 0)
        return E_INVALIDARG;
    // A null `info` is accepted and leaves the slot empty.
    t_errorInfo = comrt::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) noexcept
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    // Checked after the out-pointer is cleared, so the caller holds null on this failure too.
    if (reserved != 0)
        return E_INVALIDARG;
    *info = t_errorInfo.detach();
    // S_FALSE passes a FAILED() test, so callers compare with S_OK or check the pointer. The
    // caller now owns the reference and must release it or hand it to a ComPtr.
    return *info ? S_OK : S_FALSE;
}

} // extern "C"
