// The binary model of the component runtime, written down once: the scalar types,
// status codes, interfaces and the exported functions. Plugins built against this
// header (or against the documented C layout it pins) interoperate with the runtime.
#pragma once

#include <comrt/guid.h>

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using WORD = uint16_t;
using LCID = uint32_t;
using DISPID = int32_t;
using BOOL = int32_t;
// 16-bit units, not wchar_t: wchar_t is 32 bits on Linux and would break the layout.
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(OLECHAR) == 2);

// The platform's default calling convention; named so that code reads like COM code.
#define STDMETHODCALLTYPE
// Marks what the runtime library exports; everything else in it stays hidden.
#define COMRT_API __attribute__((visibility("default")))

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT makeHResult(uint32_t bits) { return static_cast<HRESULT>(bits); }
// A Win32 error code (GetLastError, Winsock) as a failure status.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code)
{
    return code == 0 ? 0 : makeHResult(0x80070000 | (code & 0xFFFF));
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = makeHResult(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = makeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = makeHResult(0x80004002);
constexpr HRESULT E_POINTER = makeHResult(0x80004003);
constexpr HRESULT E_ABORT = makeHResult(0x80004004);
constexpr HRESULT E_FAIL = makeHResult(0x80004005);
constexpr HRESULT E_ACCESSDENIED = makeHResult(0x80070005);
constexpr HRESULT E_HANDLE = makeHResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = makeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = makeHResult(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = makeHResult(0x80010106);
constexpr HRESULT CLASS_E_NOAGGREGATION = makeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = makeHResult(0x80040111);
constexpr HRESULT REGDB_E_INVALIDVALUE = makeHResult(0x80040153);
constexpr HRESULT REGDB_E_CLASSNOTREG = makeHResult(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = makeHResult(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = makeHResult(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = makeHResult(0x800401F9);
constexpr HRESULT CO_E_OBJNOTREG = makeHResult(0x800401FB);
constexpr HRESULT CO_E_OBJISREG = makeHResult(0x800401FC);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = makeHResult(0x80080005);
constexpr HRESULT RPC_E_SERVER_DIED = makeHResult(0x80010007);
constexpr HRESULT RPC_E_WRONG_THREAD = makeHResult(0x8001010E);
constexpr HRESULT RPC_E_DISCONNECTED = makeHResult(0x80010108);
constexpr HRESULT RPC_E_CALL_REJECTED = makeHResult(0x80010001);
// A call in progress when its server died, and any call to a server that is gone.
constexpr HRESULT RPC_S_CALL_FAILED = makeHResult(0x800706BE);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = makeHResult(0x800706BA);

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_LOCAL_SERVER = 0x4,
};

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
};

// Interfaces are plain single-inheritance vtables, slots in declaration order.
// No virtual destructor and no data: an object is released, never deleted through these.
struct IUnknown {
    static constexpr IID kIid = comrt::guid("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
static_assert(sizeof(IUnknown) == sizeof(void*), "an interface is one vtable pointer");

// Only pointed to: nothing in this system is late-bound.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{00020400-0000-0000-C000-000000000046}");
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
    static constexpr IID kIid = comrt::guid("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IErrorInfo : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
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
    static constexpr IID kIid = comrt::guid("{22F03340-547D-101B-8E65-08002B2BD119}");
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

// Every exported function reports failures as status codes; none throws.
extern "C" {
COMRT_API HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept;
COMRT_API HRESULT CoInitialize(void* reserved) noexcept;
COMRT_API void CoUninitialize() noexcept;

COMRT_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid,
                                   void** object) noexcept;
COMRT_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo, REFIID riid,
                                   void** object) noexcept;
COMRT_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD flags,
                                        DWORD* cookie) noexcept;
COMRT_API HRESULT CoRevokeClassObject(DWORD cookie) noexcept;

COMRT_API BSTR SysAllocString(LPCOLESTR text) noexcept;
COMRT_API BSTR SysAllocStringLen(LPCOLESTR text, UINT length) noexcept;
COMRT_API void SysFreeString(BSTR text) noexcept;
COMRT_API UINT SysStringLen(BSTR text) noexcept;
COMRT_API UINT SysStringByteLen(BSTR text) noexcept;

COMRT_API HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept;
COMRT_API HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) noexcept;
COMRT_API HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) noexcept;

// The message text of a status code (UTF-8, no line break), or null for a code
// the runtime has no text for. The Linux stand-in for FormatMessage.
COMRT_API const char* CoGetStatusText(HRESULT hr) noexcept;

// What a plugin library exports (looked up by name; C linkage).
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
// Optional: lets the registration command find the classes a library serves.
using DllGetClassIdsFn = HRESULT (*)(const CLSID** ids, ULONG* count);

// Marshalling: how the arguments of an interface's methods cross to another
// process. A method returns an HRESULT; its arguments are of these kinds.
enum COMRT_ARG_KIND : uint32_t {
    COMRT_ARG_INT32 = 1,           // int32_t
    COMRT_ARG_INT64 = 2,           // int64_t
    COMRT_ARG_BSTR = 3,            // BSTR; the caller keeps it
    COMRT_ARG_STRING = 4,          // const OLECHAR*, NUL-terminated; the caller keeps it
    COMRT_ARG_INTERFACE = 5,       // an interface pointer of `iid`, lent for the call
    COMRT_ARG_OUT_INT32 = 6,       // int32_t*
    COMRT_ARG_OUT_INT64 = 7,       // int64_t*
    COMRT_ARG_OUT_BSTR = 8,        // BSTR*; the caller frees what it receives
    COMRT_ARG_INOUT_INTERFACE = 9, // pointer to an interface pointer of `iid`: the callee may release
                                   // what it finds there and leave another, which the caller then owns
};

constexpr uint32_t COMRT_MAX_ARGS = 12;
constexpr uint32_t COMRT_MAX_SLOTS = 1024;

struct COMRT_ARG {
    uint32_t kind; // a COMRT_ARG_KIND
    GUID iid;      // for the two interface kinds
};

struct COMRT_METHOD {
    uint32_t slot; // its place in the vtable, counting IUnknown's three
    uint32_t argCount;
    COMRT_ARG args[COMRT_MAX_ARGS];
};

struct COMRT_INTERFACE {
    IID iid;
    uint32_t slotCount; // every slot of the vtable; those without a method answer E_NOTIMPL
    uint32_t methodCount;
    const COMRT_METHOD* methods;
};

// Makes an interface marshallable in this process (the runtime keeps a copy).
// S_FALSE when it was described already; E_INVALIDARG for a description it
// cannot use.
COMRT_API HRESULT CoRegisterInterface(const COMRT_INTERFACE* description) noexcept;

// For a local server program: serves the client that started it, over the
// channel it inherited, until that client goes away. Class objects come from
// CoRegisterClassObject, else from `fallback` (a library's DllGetClassObject,
// as the runtime's own host program passes it); null for none.
COMRT_API HRESULT CoServeLocalServer(DllGetClassObjectFn fallback) noexcept;
}
