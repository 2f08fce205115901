// The Win32 half of the Wine host: Wine's own COM resolves and loads the class
// in the prefix (our runtime does not read the Windows registry), OLE
// automation allocates the strings the DLL frees, and an unhandled exception
// ends the process at once, named, instead of starting the debugger.
#include "Bridge.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>

extern "C" char* CDECL wine_get_unix_file_name(const WCHAR* dos);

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
// registry look-ups of CoCreateInstance, each a round trip to the wineserver.
// Plain data, without destructors: no C++ cleanup frame may sit below a call
// into the DLL (see CMakeLists.txt).
struct KeptFactory {
    CLSID clsid;
    IClassFactory* factory;
};
KeptFactory g_factories[32];
size_t g_factoryCount = 0;

// IClassFactory's id, spelt out: the one in libuuid comes with an IID_IUnknown
// that collides with the Unix half's.
const IID kClassFactoryIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

IClassFactory* factoryFor(const CLSID& clsid, HRESULT& hr)
{
    for (size_t i = 0; i < g_factoryCount; ++i)
        if (IsEqualCLSID(g_factories[i].clsid, clsid)) {
            hr = S_OK;
            return g_factories[i].factory;
        }
    IClassFactory* factory = nullptr;
    hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, kClassFactoryIid, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory)
        return nullptr;
    if (g_factoryCount < sizeof g_factories / sizeof g_factories[0])
        g_factories[g_factoryCount++] = KeptFactory{clsid, factory};
    return factory;
}

bool kept(IClassFactory* factory)
{
    for (size_t i = 0; i < g_factoryCount; ++i)
        if (g_factories[i].factory == factory)
            return true;
    return false;
}

} // namespace

extern "C" {

int win_start(void)
{
    SetUnhandledExceptionFilter(onUnhandled);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) ? 1 : 0;
}

void win_stop(void)
{
    while (g_factoryCount > 0)
        g_factories[--g_factoryCount].factory->Release();
    CoUninitialize();
}

int32_t win_create(const void* clsid, const void* iid, void** object)
{
    *object = nullptr;
    HRESULT hr;
    IClassFactory* factory = factoryFor(*static_cast<const CLSID*>(clsid), hr);
    if (factory) {
        hr = factory->CreateInstance(nullptr, *static_cast<const IID*>(iid), object);
        if (!kept(factory))
            factory->Release(); // the table was full
    }
    // A DLL's C runtime installs a filter of its own as it loads; the host's comes back.
    SetUnhandledExceptionFilter(onUnhandled);
    return hr;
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

int win_class_library(const void* clsid, char* windowsPath, size_t windowsSize, char* unixPath, size_t unixSize)
{
    WCHAR id[64];
    if (!StringFromGUID2(*static_cast<const GUID*>(clsid), id, 64))
        return 0;
    WCHAR key[128] = L"CLSID\\";
    lstrcatW(key, id);
    lstrcatW(key, L"\\InprocServer32");
    // RRF_RT_REG_SZ takes an expandable string too, expanded.
    WCHAR path[MAX_PATH];
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key, nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
        return 0;
    // A bare file name is looked up as the loader would: the system folder first.
    WCHAR full[MAX_PATH];
    if (!SearchPathW(nullptr, path, nullptr, MAX_PATH, full, nullptr))
        lstrcpyW(full, path);
    WideCharToMultiByte(CP_UTF8, 0, full, -1, windowsPath, static_cast<int>(windowsSize), nullptr, nullptr);
    unixPath[0] = '\0';
    if (char* unix = wine_get_unix_file_name(full)) {
        std::snprintf(unixPath, unixSize, "%s", unix);
        HeapFree(GetProcessHeap(), 0, unix);
    }
    return 1;
}

} // extern "C"
