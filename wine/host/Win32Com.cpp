// The COM part of a Wine host's Win32 half, in both hosts: Wine's own COM makes
// the class (our runtime does not read the Windows registry), OLE automation
// allocates the strings the DLL frees, and an unhandled exception ends the
// process at once, named, instead of starting the debugger.
#include "Bridge.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>

namespace {

const char* exceptionName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case 0xE06D7363: return "an uncaught C++ exception";
    default: return "an exception";
    }
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    char words[128];
    std::snprintf(words, sizeof words, "crashed with %s (0x%08lX)", exceptionName(code),
                  static_cast<unsigned long>(code));
    unix_last_words(words);
    // At once: Wine would otherwise start its debugger, which prints at length and takes seconds.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The class objects made so far: creating through a kept one spares the
// registry look-ups of CoCreateInstance (each a round trip to the wineserver)
// and loading the DLL again. Plain data, without destructors: no C++ cleanup
// frame may sit below a call into the DLL (see CMakeLists.txt).
struct KeptFactory {
    CLSID clsid;
    DWORD context; // CLSCTX_*, or 0 for a DLL loaded by path
    IClassFactory* factory;
};
KeptFactory g_factories[32];
size_t g_factoryCount = 0;

// IClassFactory's and IUnknown's ids, spelt out: libuuid's collide with the Unix half's.
const IID kClassFactoryIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

IClassFactory* keptFactory(const CLSID& clsid, DWORD context)
{
    for (size_t i = 0; i < g_factoryCount; ++i)
        if (IsEqualCLSID(g_factories[i].clsid, clsid) && g_factories[i].context == context)
            return g_factories[i].factory;
    return nullptr;
}

void keep(const CLSID& clsid, DWORD context, IClassFactory* factory)
{
    if (g_factoryCount < sizeof g_factories / sizeof g_factories[0])
        g_factories[g_factoryCount++] = KeptFactory{clsid, context, factory};
}

bool kept(IClassFactory* factory)
{
    for (size_t i = 0; i < g_factoryCount; ++i)
        if (g_factories[i].factory == factory)
            return true;
    return false;
}

HRESULT createThrough(IClassFactory* factory, const IID& iid, void** object)
{
    const HRESULT hr = factory->CreateInstance(nullptr, iid, object);
    if (!kept(factory))
        factory->Release(); // a local server's, or the table was full
    // A DLL's C runtime installs a filter of its own as it loads; the host's comes back.
    SetUnhandledExceptionFilter(onUnhandled);
    return hr;
}

// Whether a creation failed because the local server was ending as it was asked.
bool serverWasEnding(HRESULT hr)
{
    return hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED ||
           hr == RPC_E_SERVER_DIED || hr == RPC_E_SERVER_DIED_DNE ||
           hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
           hr == HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF);
}

void toUtf8(const WCHAR* text, char* out, size_t size)
{
    if (!size)
        return;
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr))
        out[0] = '\0';
}

} // namespace

extern "C" {

int win_start(void)
{
    SetUnhandledExceptionFilter(onUnhandled);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // The processes the host starts (its EXEs, the 32-bit server) are not to load its line recorder.
    SetEnvironmentVariableW(L"LD_PRELOAD", nullptr);
    return FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) ? 1 : 0;
}

void win_stop(void)
{
    while (g_factoryCount > 0)
        g_factories[--g_factoryCount].factory->Release();
    CoUninitialize();
}

int32_t win_create(const void* clsid, const void* iid, uint32_t context, void** object)
{
    if (object)
        *object = nullptr;
    const CLSID& id = *static_cast<const CLSID*>(clsid);
    if (IClassFactory* factory = keptFactory(id, context))
        return object ? createThrough(factory, *static_cast<const IID*>(iid), object) : S_OK;
    // A local server ends as its last object goes, as most do, whatever its locks
    // (under Wine, LockServer through a proxy does not hold it): its class object is
    // got afresh for each object (as CoCreateInstance does), and asked for again
    // when the server it came from, or Wine's RPC service that answered for it, was
    // ending as it was asked; an ending server takes a moment to revoke its classes.
    HRESULT hr = E_UNEXPECTED;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0)
            Sleep(25 * attempt);
        IClassFactory* factory = nullptr;
        hr = CoGetClassObject(id, context, nullptr, kClassFactoryIid, reinterpret_cast<void**>(&factory));
        // A local server that was ended without revoking its classes (by the kill of
        // a host before this one) stays registered with Wine's RPC service, which then
        // answers for it instead of starting a new one, until the service starts afresh.
        if (context == CLSCTX_LOCAL_SERVER && hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) &&
            win_restart_rpc_service() == 0)
            hr = CoGetClassObject(id, context, nullptr, kClassFactoryIid, reinterpret_cast<void**>(&factory));
        SetUnhandledExceptionFilter(onUnhandled);
        if (context == CLSCTX_LOCAL_SERVER && FAILED(hr) && serverWasEnding(hr))
            continue;
        if (FAILED(hr) || !factory)
            return FAILED(hr) ? hr : E_UNEXPECTED;
        if (context != CLSCTX_LOCAL_SERVER) {
            keep(id, context, factory);
            return object ? createThrough(factory, *static_cast<const IID*>(iid), object) : S_OK;
        }
        if (!object) {
            factory->Release();
            return S_OK;
        }
        hr = createThrough(factory, *static_cast<const IID*>(iid), object);
        if (!serverWasEnding(hr))
            return hr;
    }
    return hr;
}

int32_t win_create_from_dll(const uint16_t* path, const void* clsid, const void* iid, void** object, char* why,
                            size_t whySize)
{
    if (object)
        *object = nullptr;
    why[0] = '\0';
    const CLSID& id = *static_cast<const CLSID*>(clsid);
    IClassFactory* factory = keptFactory(id, 0);
    if (!factory) {
        const WCHAR* dll = reinterpret_cast<const WCHAR*>(path);
        char name[1024];
        toUtf8(dll, name, sizeof name);
        // Its own folder first for the DLLs it needs, as COM loads an in-process server.
        HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        SetUnhandledExceptionFilter(onUnhandled);
        if (!module) {
            const DWORD error = GetLastError();
            char text[512];
            win_status_text(HRESULT_FROM_WIN32(error), text, sizeof text);
            std::snprintf(why, whySize, "%s cannot be loaded: %s", name, text);
            return error == ERROR_MOD_NOT_FOUND ? CO_E_DLLNOTFOUND : CO_E_ERRORINDLL;
        }
        using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto get =
            reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        if (!get) {
            std::snprintf(why, whySize, "%s has no DllGetClassObject", name);
            return CO_E_ERRORINDLL;
        }
        const HRESULT hr = get(id, kClassFactoryIid, reinterpret_cast<void**>(&factory));
        SetUnhandledExceptionFilter(onUnhandled);
        if (FAILED(hr) || !factory)
            return FAILED(hr) ? hr : E_UNEXPECTED;
        keep(id, 0, factory);
    }
    return object ? createThrough(factory, *static_cast<const IID*>(iid), object) : S_OK;
}

int32_t win_query(void* object, const void* iid, void** part)
{
    *part = nullptr;
    return static_cast<IUnknown*>(object)->QueryInterface(*static_cast<const IID*>(iid), part);
}

uint32_t win_add_ref(void* object) { return static_cast<IUnknown*>(object)->AddRef(); }

uint32_t win_release(void* object) { return static_cast<IUnknown*>(object)->Release(); }

void* win_string(const uint16_t* units, uint32_t count)
{
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(units), count);
}

void win_free_string(void* text) { SysFreeString(static_cast<BSTR>(text)); }

uint32_t win_string_length(void* text) { return SysStringLen(static_cast<BSTR>(text)); }

int win_take_error_info(void** description, void** source, void* guid)
{
    *description = *source = nullptr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return 0;
    BSTR text = nullptr, from = nullptr;
    info->GetDescription(&text);
    info->GetSource(&from);
    info->GetGUID(static_cast<GUID*>(guid));
    info->Release();
    *description = text;
    *source = from;
    return 1;
}

void win_clear_error_info(void) { SetErrorInfo(0, nullptr); }

int win_restart_rpc_service(void)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"RpcSs", SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    bool stopped = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (int waited = 0; stopped && status.dwCurrentState != SERVICE_STOPPED && waited < 5000; waited += 50) {
        Sleep(50);
        stopped = QueryServiceStatus(service, &status);
    }
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return stopped && status.dwCurrentState == SERVICE_STOPPED ? 0 : 1;
}

void win_status_text(int32_t status, char* text, size_t size)
{
    WCHAR message[512];
    // The system's table knows a Win32 error by its own code, not as an HRESULT.
    DWORD code = static_cast<DWORD>(status);
    if ((code & 0xFFFF0000u) == 0x80070000u)
        code &= 0xFFFFu;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message, 512,
                             nullptr);
    while (n > 0 && (message[n - 1] == L'\r' || message[n - 1] == L'\n' || message[n - 1] == L' '))
        --n;
    message[n] = L'\0';
    toUtf8(message, text, size);
}

} // extern "C"
