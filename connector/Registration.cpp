// What regsvr32 calls: the Windows build writes and removes its classes'
// InprocServer32 keys itself, as an installer's DLL does.
#include "Objects.h"

#include <windows.h>

#include <cwchar>
#include <string>

// The linker places this symbol at the start of the module, so its address serves as the DLL's own
// module handle. A null handle would name the host program, such as regsvr32, instead.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

constexpr CLSID kRegistered[] = {CLASS_NorbexLink, CLASS_SAPacket};

std::wstring classKey(const CLSID& id)
{
    wchar_t text[64];
    StringFromGUID2(id, text, 64);
    return std::wstring(L"CLSID\\") + text;
}

} // namespace

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllRegisterServer()
{
    wchar_t path[MAX_PATH];
    const DWORD size = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, and a cut path must not be registered.
    if (size == 0 || size == MAX_PATH)
        return HRESULT_FROM_WIN32(GetLastError());
    for (const CLSID& id : kRegistered) {
        HKEY key;
        const LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, (classKey(id) + L"\\InprocServer32").c_str(), 0, nullptr,
                                            0, KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(status);
        const wchar_t model[] = L"Apartment";
        // REG_SZ data is sized in bytes with its terminator, which `size` leaves out. For the
        // model, sizeof counts it already: ten characters, 20 bytes.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), (size + 1) * sizeof(wchar_t));
        RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
        RegCloseKey(key);
    }
    return S_OK;
}

extern "C" COMRT_API HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    // Results are ignored, so removing classes that were not registered still succeeds.
    for (const CLSID& id : kRegistered)
        RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey(id).c_str());
    return S_OK;
}
