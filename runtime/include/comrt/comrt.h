/* The binary model of the component runtime, written down once, for C (C11)
 * and C++: the scalar types, GUIDs, status codes, the exported functions, and
 * the C view of the runtime's interfaces (a vtable struct per interface, slots
 * in order, each taking the interface pointer first), as the classic C binding
 * of COM has it. In C++ the interfaces are classes (comrt/com.h); define
 * CINTERFACE before including this header to get the C view there too.
 * Define COBJMACROS for the call macros (IUnknown_Release(p), ...). */
#ifndef COMRT_COMRT_H
#define COMRT_COMRT_H

/* The three slots every interface begins with, and IDispatch's four after them,
 * for the C view on Linux and on Windows alike. */
#define COMRT_IUNKNOWN_SLOTS(I)                                                                                        \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(I * This, REFIID riid, void** object);                                  \
    ULONG(STDMETHODCALLTYPE* AddRef)(I * This);                                                                        \
    ULONG(STDMETHODCALLTYPE* Release)(I * This);
#define COMRT_IDISPATCH_SLOTS(I)                                                                                       \
    COMRT_IUNKNOWN_SLOTS(I)                                                                                            \
    HRESULT(STDMETHODCALLTYPE* GetTypeInfoCount)(I * This, UINT * count);                                              \
    HRESULT(STDMETHODCALLTYPE* GetTypeInfo)(I * This, UINT index, LCID lcid, ITypeInfo * *info);                       \
    HRESULT(STDMETHODCALLTYPE* GetIDsOfNames)                                                                          \
    (I * This, REFIID riid, LPOLESTR * names, UINT count, LCID lcid, DISPID * ids);                                    \
    HRESULT(STDMETHODCALLTYPE* Invoke)                                                                                 \
    (I * This, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS * params, VARIANT * result,                   \
     EXCEPINFO * exception, UINT * argError);

#ifdef _WIN32
/* On Windows (a connector built with mingw-w64 for Wine or Windows) the
 * platform's own headers are the binary model; this header adds only what the
 * contract's C view needs on top of them. */
#include <objbase.h>
#include <oleauto.h>
#include <stdint.h>

#define COMRT_API __declspec(dllexport)
#define COMRT_NOEXCEPT
#define COMRT_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                                    \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};

#else

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef int32_t BOOL;
/* 16-bit units, not wchar_t: wchar_t is 32 bits on Linux and would break the layout. */
typedef char16_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
/* A length-prefixed string: 32-bit byte count in front, NUL after. One passed in stays the
 * caller's; one handed out (an out-parameter) is the receiver's, who frees it. */
typedef OLECHAR* BSTR;

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
/* By reference in C++, by pointer in C: the same in the binary. */
#ifdef __cplusplus
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
#endif

/* The platform's default calling convention; named so that code reads like COM
 * code, and so that a library's entry points (STDAPICALLTYPE) build for 32-bit
 * Windows too, where they are stdcall. */
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
/* Marks what the runtime library exports. */
#define COMRT_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define COMRT_NOEXCEPT noexcept
#else
#define COMRT_NOEXCEPT
#endif

/* Status codes: constants in C++, enumerators in C (usable in case labels).
 * The COMRT_E_ ones are the runtime's own, for a Windows class under Wine that
 * is registered but cannot run here; CoGetStatusText says why and what helps. */
#define COMRT_STATUS_CODES(X)                                                                                          \
    X(S_OK, 0x00000000)                                                                                                \
    X(S_FALSE, 0x00000001)                                                                                             \
    X(E_UNEXPECTED, 0x8000FFFF)                                                                                        \
    X(E_NOTIMPL, 0x80004001)                                                                                           \
    X(E_NOINTERFACE, 0x80004002)                                                                                       \
    X(E_POINTER, 0x80004003)                                                                                           \
    X(E_ABORT, 0x80004004)                                                                                             \
    X(E_FAIL, 0x80004005)                                                                                              \
    X(E_ACCESSDENIED, 0x80070005)                                                                                      \
    X(E_HANDLE, 0x80070006)                                                                                            \
    X(E_OUTOFMEMORY, 0x8007000E)                                                                                       \
    X(E_INVALIDARG, 0x80070057)                                                                                        \
    X(CLASS_E_NOAGGREGATION, 0x80040110)                                                                               \
    X(CLASS_E_CLASSNOTAVAILABLE, 0x80040111)                                                                           \
    X(REGDB_E_INVALIDVALUE, 0x80040153)                                                                                \
    X(REGDB_E_CLASSNOTREG, 0x80040154)                                                                                 \
    X(CO_E_NOTINITIALIZED, 0x800401F0)                                                                                 \
    X(CO_E_DLLNOTFOUND, 0x800401F8)                                                                                    \
    X(CO_E_ERRORINDLL, 0x800401F9)                                                                                     \
    X(CO_E_OBJNOTREG, 0x800401FB)                                                                                      \
    X(CO_E_OBJISREG, 0x800401FC)                                                                                       \
    X(CO_E_SERVER_EXEC_FAILURE, 0x80080005)                                                                            \
    X(RPC_E_CALL_REJECTED, 0x80010001)                                                                                 \
    X(RPC_E_CALL_CANCELED, 0x80010002)                                                                                 \
    X(RPC_E_SERVER_DIED, 0x80010007)                                                                                   \
    X(RPC_E_SERVERFAULT, 0x80010105)                                                                                   \
    X(RPC_E_CHANGED_MODE, 0x80010106)                                                                                  \
    X(RPC_E_DISCONNECTED, 0x80010108)                                                                                  \
    X(RPC_E_WRONG_THREAD, 0x8001010E)                                                                                  \
    X(RPC_S_SERVER_UNAVAILABLE, 0x800706BA)                                                                            \
    X(RPC_S_CALL_FAILED, 0x800706BE)                                                                                   \
    X(RPC_S_CALL_FAILED_DNE, 0x800706BF)                                                                               \
    X(COMRT_E_NO_32BIT_KERNEL, 0x80040E01)                                                                             \
    X(COMRT_E_NO_WINE32, 0x80040E02)                                                                                   \
    X(COMRT_E_NO_DOTNET, 0x80040E03)                                                                                   \
    X(COMRT_E_REGISTER_AGAIN, 0x80040E04)

#ifdef __cplusplus
#define COMRT_STATUS_CONSTANT(name, bits) inline constexpr HRESULT name = static_cast<HRESULT>(bits##u);
COMRT_STATUS_CODES(COMRT_STATUS_CONSTANT)
#undef COMRT_STATUS_CONSTANT
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT makeHResult(uint32_t bits) { return static_cast<HRESULT>(bits); }
/* A Win32 error code (GetLastError, Winsock) as a failure status. */
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code)
{
    return code == 0 ? 0 : makeHResult(0x80070000 | (code & 0xFFFF));
}
#else
#define COMRT_STATUS_ENUMERATOR(name, bits) name = (HRESULT)bits##u,
enum { COMRT_STATUS_CODES(COMRT_STATUS_ENUMERATOR) };
#undef COMRT_STATUS_ENUMERATOR
#define SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define FAILED(hr) ((HRESULT)(hr) < 0)
#define HRESULT_FROM_WIN32(code) ((code) == 0 ? (HRESULT)0 : (HRESULT)(0x80070000u | ((uint32_t)(code)&0xFFFFu)))
#endif

enum { CLSCTX_INPROC_SERVER = 0x1, CLSCTX_LOCAL_SERVER = 0x4 };
enum { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1 };

/* A GUID constant by its parts: IID_IUnknown and the like, in C and in C++. */
#ifdef __cplusplus
#define COMRT_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                                    \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
#else
#define COMRT_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                                    \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
#endif
COMRT_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
COMRT_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
COMRT_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
COMRT_GUID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
COMRT_GUID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
COMRT_GUID(IID_IMessageFilter, 0x00000016, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

/* What a message filter's MessagePending answers, and the kinds of wait it is asked in. */
enum { PENDINGMSG_CANCELCALL = 0, PENDINGMSG_WAITNOPROCESS = 1, PENDINGMSG_WAITDEFPROCESS = 2 };
enum { PENDINGTYPE_TOPLEVEL = 1, PENDINGTYPE_NESTED = 2 };
typedef void* HTASK;
typedef struct INTERFACEINFO INTERFACEINFO; /* only pointed to: no call comes to a filter with one */

typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
typedef struct IClassFactory IClassFactory;
typedef struct IErrorInfo IErrorInfo;
typedef struct ICreateErrorInfo ICreateErrorInfo;
typedef struct IMessageFilter IMessageFilter;
/* Only pointed to: nothing in this system is late-bound. */
typedef struct ITypeInfo ITypeInfo;
typedef struct DISPPARAMS DISPPARAMS;
typedef struct VARIANT VARIANT;
typedef struct EXCEPINFO EXCEPINFO;

#if !defined(__cplusplus) || defined(CINTERFACE)

typedef struct IUnknownVtbl {
    COMRT_IUNKNOWN_SLOTS(IUnknown)
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IDispatchVtbl {
    COMRT_IDISPATCH_SLOTS(IDispatch)
} IDispatchVtbl;
struct IDispatch {
    const IDispatchVtbl* lpVtbl;
};

typedef struct IClassFactoryVtbl {
    COMRT_IUNKNOWN_SLOTS(IClassFactory)
    HRESULT(STDMETHODCALLTYPE* CreateInstance)(IClassFactory* This, IUnknown* outer, REFIID riid, void** object);
    HRESULT(STDMETHODCALLTYPE* LockServer)(IClassFactory* This, BOOL lock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

typedef struct IErrorInfoVtbl {
    COMRT_IUNKNOWN_SLOTS(IErrorInfo)
    HRESULT(STDMETHODCALLTYPE* GetGUID)(IErrorInfo* This, GUID* guid);
    HRESULT(STDMETHODCALLTYPE* GetSource)(IErrorInfo* This, BSTR* source);
    HRESULT(STDMETHODCALLTYPE* GetDescription)(IErrorInfo* This, BSTR* description);
    HRESULT(STDMETHODCALLTYPE* GetHelpFile)(IErrorInfo* This, BSTR* helpFile);
    HRESULT(STDMETHODCALLTYPE* GetHelpContext)(IErrorInfo* This, DWORD* helpContext);
} IErrorInfoVtbl;
struct IErrorInfo {
    const IErrorInfoVtbl* lpVtbl;
};

typedef struct ICreateErrorInfoVtbl {
    COMRT_IUNKNOWN_SLOTS(ICreateErrorInfo)
    HRESULT(STDMETHODCALLTYPE* SetGUID)(ICreateErrorInfo* This, REFGUID guid);
    HRESULT(STDMETHODCALLTYPE* SetSource)(ICreateErrorInfo* This, LPOLESTR source);
    HRESULT(STDMETHODCALLTYPE* SetDescription)(ICreateErrorInfo* This, LPOLESTR description);
    HRESULT(STDMETHODCALLTYPE* SetHelpFile)(ICreateErrorInfo* This, LPOLESTR helpFile);
    HRESULT(STDMETHODCALLTYPE* SetHelpContext)(ICreateErrorInfo* This, DWORD helpContext);
} ICreateErrorInfoVtbl;
struct ICreateErrorInfo {
    const ICreateErrorInfoVtbl* lpVtbl;
};

typedef struct IMessageFilterVtbl {
    COMRT_IUNKNOWN_SLOTS(IMessageFilter)
    DWORD(STDMETHODCALLTYPE* HandleInComingCall)
    (IMessageFilter* This, DWORD callType, HTASK caller, DWORD tickCount, INTERFACEINFO* info);
    DWORD(STDMETHODCALLTYPE* RetryRejectedCall)(IMessageFilter* This, HTASK callee, DWORD tickCount, DWORD rejectType);
    DWORD(STDMETHODCALLTYPE* MessagePending)(IMessageFilter* This, HTASK callee, DWORD tickCount, DWORD pendingType);
} IMessageFilterVtbl;
struct IMessageFilter {
    const IMessageFilterVtbl* lpVtbl;
};

#ifdef COBJMACROS
#define IUnknown_QueryInterface(This, riid, object) (This)->lpVtbl->QueryInterface(This, riid, object)
#define IUnknown_AddRef(This) (This)->lpVtbl->AddRef(This)
#define IUnknown_Release(This) (This)->lpVtbl->Release(This)
#define IClassFactory_CreateInstance(This, outer, riid, object)                                                        \
    (This)->lpVtbl->CreateInstance(This, outer, riid, object)
#define IClassFactory_Release(This) (This)->lpVtbl->Release(This)
#define IErrorInfo_GetDescription(This, text) (This)->lpVtbl->GetDescription(This, text)
#define IErrorInfo_GetSource(This, text) (This)->lpVtbl->GetSource(This, text)
#define IErrorInfo_Release(This) (This)->lpVtbl->Release(This)
#define ICreateErrorInfo_QueryInterface(This, riid, object) (This)->lpVtbl->QueryInterface(This, riid, object)
#define ICreateErrorInfo_SetDescription(This, text) (This)->lpVtbl->SetDescription(This, text)
#define ICreateErrorInfo_SetSource(This, text) (This)->lpVtbl->SetSource(This, text)
#define ICreateErrorInfo_SetGUID(This, guid) (This)->lpVtbl->SetGUID(This, guid)
#define ICreateErrorInfo_Release(This) (This)->lpVtbl->Release(This)
#endif

#endif /* the C view */

#ifdef __cplusplus
extern "C" {
#endif

/* Every exported function reports failures as status codes; none throws. */
COMRT_API HRESULT CoInitializeEx(void* reserved, DWORD coInit) COMRT_NOEXCEPT;
COMRT_API HRESULT CoInitialize(void* reserved) COMRT_NOEXCEPT;
COMRT_API void CoUninitialize(void) COMRT_NOEXCEPT;

COMRT_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid,
                                   void** object) COMRT_NOEXCEPT;
COMRT_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo, REFIID riid,
                                   void** object) COMRT_NOEXCEPT;
COMRT_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD flags,
                                        DWORD* cookie) COMRT_NOEXCEPT;
COMRT_API HRESULT CoRevokeClassObject(DWORD cookie) COMRT_NOEXCEPT;
/* Starts, without waiting for it, what the thread's first creation of the class
 * would wait for: a Wine host, which boots its prefix first. S_OK when it was
 * started or runs; S_FALSE when the class needs nothing started ahead (it is in
 * process, or its server starts fast); a failure when the class is not found. */
COMRT_API HRESULT CoPrepareClass(REFCLSID clsid) COMRT_NOEXCEPT;

/* The frames this process's channels to local servers sent and received since
 * it started, by the frame's kind (the index: 1 Hello, 2 Describe, 3 Create,
 * 4 Query, 5 Call, 6 Release, 7 Reply; docs/local-servers.md). For measuring
 * what a call costs; the counts are not reset. */
typedef struct COMRT_FRAME_COUNTS {
    ULONG sent[8];
    ULONG received[8];
} COMRT_FRAME_COUNTS;
COMRT_API HRESULT CoGetFrameCounts(COMRT_FRAME_COUNTS* counts) COMRT_NOEXCEPT;

/* The line record of the host that serves `object` (comrt/LineRecord.h): what
 * the connector in it exchanged with its terminal. S_OK with `*fd` a descriptor
 * of its own for the caller to read (and to truncate to the header when a new
 * test begins), and from then on the calls on `object` go into the record too;
 * S_FALSE with -1 when `object` is in this process, which nothing
 * records; E_NOTIMPL with -1 when its server records nothing (a program of its own). */
COMRT_API HRESULT CoGetLineRecord(IUnknown* object, int* fd) COMRT_NOEXCEPT;

/* The calling thread's message filter (null: none), as in COM's single-threaded
 * apartments; `previous` (may be null) gets the one it replaces. While an
 * outgoing call to a local server waits on this thread, the filter's
 * MessagePending is asked about every 50 ms (`tickCount`: the milliseconds the
 * call has waited), so that a program can paint and see a close request meanwhile.
 * PENDINGMSG_CANCELCALL ends the server the call waits for and fails the call with
 * RPC_E_CALL_CANCELED; the other answers wait on. HandleInComingCall and
 * RetryRejectedCall are never called. CO_E_NOTINITIALIZED outside an apartment. */
COMRT_API HRESULT CoRegisterMessageFilter(IMessageFilter* filter, IMessageFilter** previous) COMRT_NOEXCEPT;

/* BSTRs: the receiver of an out-string frees it, an in-string stays the caller's; a null BSTR counts as empty. */
COMRT_API BSTR SysAllocString(LPCOLESTR text) COMRT_NOEXCEPT;
COMRT_API BSTR SysAllocStringLen(LPCOLESTR text, UINT length) COMRT_NOEXCEPT;
COMRT_API void SysFreeString(BSTR text) COMRT_NOEXCEPT;
COMRT_API UINT SysStringLen(BSTR text) COMRT_NOEXCEPT;
COMRT_API UINT SysStringByteLen(BSTR text) COMRT_NOEXCEPT;

/* Error information: a failing method publishes it with SetErrorInfo before it
 * returns; the caller takes it with GetErrorInfo (which empties the slot). */
COMRT_API HRESULT CreateErrorInfo(ICreateErrorInfo** info) COMRT_NOEXCEPT;
COMRT_API HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) COMRT_NOEXCEPT;
COMRT_API HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) COMRT_NOEXCEPT;

/* The message text of a status code (UTF-8, no line break), or null for a code
 * the runtime has no text for. The Linux stand-in for FormatMessage. */
COMRT_API const char* CoGetStatusText(HRESULT hr) COMRT_NOEXCEPT;

/* What a plugin library exports (looked up by name; C linkage). */
typedef HRESULT (*DllGetClassObjectFn)(REFCLSID clsid, REFIID riid, void** object);
/* Optional: lets the registration command find the classes a library serves. */
typedef HRESULT (*DllGetClassIdsFn)(const CLSID** ids, ULONG* count);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

/* Marshalling: how the arguments of an interface's methods cross to another
 * process. A method returns an HRESULT; its arguments are of these kinds. */
enum COMRT_ARG_KIND {
    COMRT_ARG_INT32 = 1,           /* int32_t */
    COMRT_ARG_INT64 = 2,           /* int64_t */
    COMRT_ARG_BSTR = 3,            /* BSTR; the caller keeps it */
    COMRT_ARG_STRING = 4,          /* const OLECHAR*, NUL-terminated; the caller keeps it */
    COMRT_ARG_INTERFACE = 5,       /* an interface pointer of `iid`, lent for the call */
    COMRT_ARG_OUT_INT32 = 6,       /* int32_t* */
    COMRT_ARG_OUT_INT64 = 7,       /* int64_t* */
    COMRT_ARG_OUT_BSTR = 8,        /* BSTR*; the caller frees what it receives */
    COMRT_ARG_INOUT_INTERFACE = 9, /* pointer to an interface pointer of `iid`: the callee may release
                                      what it finds there and leave another, which the caller then owns */
};

enum { COMRT_MAX_ARGS = 12, COMRT_MAX_SLOTS = 1024 };

typedef struct COMRT_ARG {
    uint32_t kind; /* a COMRT_ARG_KIND */
    GUID iid;      /* for the two interface kinds */
} COMRT_ARG;

typedef struct COMRT_METHOD {
    uint32_t slot; /* its place in the vtable, counting IUnknown's three */
    uint32_t argCount;
    COMRT_ARG args[COMRT_MAX_ARGS];
} COMRT_METHOD;

typedef struct COMRT_INTERFACE {
    IID iid;
    uint32_t slotCount; /* every slot of the vtable; those without a method answer E_NOTIMPL */
    uint32_t methodCount;
    const COMRT_METHOD* methods;
} COMRT_INTERFACE;

#ifndef _WIN32
#ifdef __cplusplus
extern "C" {
#endif

/* Makes an interface marshallable in this process (the runtime keeps a copy).
 * S_FALSE when it was described already; E_INVALIDARG for a description it
 * cannot use. */
COMRT_API HRESULT CoRegisterInterface(const COMRT_INTERFACE* description) COMRT_NOEXCEPT;

/* Names an interface and the methods of its slots, for the messages that say
 * in which call a local server died. `methodNames` holds `count` names by slot
 * (null where a slot has none). */
COMRT_API HRESULT CoNameInterface(REFIID iid, const char* name, const char* const* methodNames,
                                  uint32_t count) COMRT_NOEXCEPT;

/* For a local server program: serves the client that started it, over the
 * channel it inherited, until that client goes away. Class objects come from
 * CoRegisterClassObject, else from `fallback` (a library's DllGetClassObject,
 * as the runtime's own host program passes it); null for none. */
COMRT_API HRESULT CoServeLocalServer(DllGetClassObjectFn fallback) COMRT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */

#endif /* COMRT_COMRT_H */
