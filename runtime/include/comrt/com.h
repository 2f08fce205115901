// The component runtime for C++: the interfaces as classes, over the binary
// model that comrt/comrt.h writes down once for C and C++ (types, status codes,
// the exported functions). Plugins built against either interoperate with the runtime.
#pragma once

#include <comrt/guid.h>

#include <comrt/comrt.h>

#include <cstddef>
#include <cstdint>

#ifdef CINTERFACE
#error "comrt/com.h is the C++ view of the interfaces; with CINTERFACE, include comrt/comrt.h alone"
#endif

static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(OLECHAR) == 2);

#ifndef _WIN32

// Interfaces are plain single-inheritance vtables, slots in declaration order.
// No virtual destructor and no data: an object is released, never deleted through these.
struct IUnknown {
    static constexpr IID kIid = IID_IUnknown;
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
static_assert(sizeof(IUnknown) == sizeof(void*), "an interface is one vtable pointer");

struct IDispatch : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = IID_IDispatch;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                    DISPID* ids) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                             VARIANT* result, EXCEPINFO* exception, UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = IID_IClassFactory;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IErrorInfo : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = IID_IErrorInfo;
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = IID_ICreateErrorInfo;
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

struct IMessageFilter : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = IID_IMessageFilter;
    virtual DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD callType, HTASK caller, DWORD tickCount,
                                                       INTERFACEINFO* info) = 0;
    virtual DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK callee, DWORD tickCount, DWORD rejectType) = 0;
    virtual DWORD STDMETHODCALLTYPE MessagePending(HTASK callee, DWORD tickCount, DWORD pendingType) = 0;

protected:
    ~IMessageFilter() = default;
};

#endif // !_WIN32

namespace comrt {

// The id of interface I and the interface it derives from: I::kIid and
// I::Base for ours; on Windows the platform's own interfaces have neither.
template <class I>
struct InterfaceTraits {
    static constexpr IID iid() { return I::kIid; }
};
template <class I>
constexpr IID iidOf()
{
    return InterfaceTraits<I>::iid();
}
template <class I>
concept HasBase = requires
{
    typename I::Base;
};

#ifdef _WIN32
template <>
struct InterfaceTraits<IUnknown> {
    static constexpr IID iid() { return guid("{00000000-0000-0000-C000-000000000046}"); }
};
template <>
struct InterfaceTraits<IDispatch> {
    using Base = IUnknown;
    static constexpr IID iid() { return guid("{00020400-0000-0000-C000-000000000046}"); }
};
template <>
struct InterfaceTraits<IClassFactory> {
    using Base = IUnknown;
    static constexpr IID iid() { return guid("{00000001-0000-0000-C000-000000000046}"); }
};
template <>
struct InterfaceTraits<IErrorInfo> {
    using Base = IUnknown;
    static constexpr IID iid() { return guid("{1CF2B120-547D-101B-8E65-08002B2BD119}"); }
};
template <>
struct InterfaceTraits<ICreateErrorInfo> {
    using Base = IUnknown;
    static constexpr IID iid() { return guid("{22F03340-547D-101B-8E65-08002B2BD119}"); }
};
#endif

// UTF-16 text as the platform's OLECHAR strings hold it (char16_t here, wchar_t of 16 bits on Windows).
inline const OLECHAR* oleChars(const char16_t* text) { return reinterpret_cast<const OLECHAR*>(text); }
inline const char16_t* utf16(const OLECHAR* text) { return reinterpret_cast<const char16_t*>(text); }

} // namespace comrt
