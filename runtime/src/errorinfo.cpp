// Per-thread error information. Setting releases the old object and keeps a
// reference to the new one; getting hands that reference over and clears the slot.
#include <comrt/BStr.h>
#include <comrt/Object.h>

#include <string>

namespace {

std::u16string copyOf(LPCOLESTR text) { return text ? std::u16string(text) : std::u16string(); }

HRESULT handOut(const std::u16string& text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

class ErrorInfo final : public comrt::Object<IErrorInfo, ICreateErrorInfo> {
public:
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override
    {
        if (!guid)
            return E_POINTER;
        *guid = m_guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return handOut(m_source, source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override
    {
        return handOut(m_description, description);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) override { return handOut(m_helpFile, helpFile); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) override
    {
        if (!helpContext)
            return E_POINTER;
        *helpContext = m_helpContext;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override
    {
        m_guid = guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) override
    {
        m_source = copyOf(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) override
    {
        m_description = copyOf(description);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) override
    {
        m_helpFile = copyOf(helpFile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) override
    {
        m_helpContext = helpContext;
        return S_OK;
    }

private:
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

HRESULT CreateErrorInfo(ICreateErrorInfo** info)
{
    if (!info)
        return E_POINTER;
    auto object = comrt::make<ErrorInfo>();
    if (!object) {
        *info = nullptr;
        return E_OUTOFMEMORY;
    }
    *info = static_cast<ICreateErrorInfo*>(object.detach());
    return S_OK;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info)
{
    if (reserved != 0)
        return E_INVALIDARG;
    t_errorInfo = comrt::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    if (reserved != 0)
        return E_INVALIDARG;
    *info = t_errorInfo.detach();
    return *info ? S_OK : S_FALSE;
}

} // extern "C"
