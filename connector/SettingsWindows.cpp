// Reading Norbex.xml on Windows. Under Wine a Unix path (as the tester's
// $NORBEX_CONFIG gives) is read through the drive Wine maps to the root.
#include "Settings.h"

#include <algorithm>

#include <windows.h>

#include <string>

namespace standin {

namespace {

std::wstring wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

std::string utf8(const std::wstring& text)
{
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n, nullptr, nullptr);
    return result;
}

std::wstring windowsPath(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return wide(path);
    // Wine's own mapping when there is one; else its default drive for '/'.
    using DosName = LPWSTR(CDECL*)(LPCSTR);
    const auto dosName = reinterpret_cast<DosName>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (dosName) {
        if (const LPWSTR name = dosName(path.c_str())) {
            std::wstring result(name);
            HeapFree(GetProcessHeap(), 0, name);
            return result;
        }
    }
    std::wstring result = L"Z:" + wide(path);
    for (wchar_t& c : result)
        if (c == L'/')
            c = L'\\';
    return result;
}

} // namespace

std::string settingsPath()
{
    if (const DWORD n = GetEnvironmentVariableW(L"NORBEX_CONFIG", nullptr, 0); n > 1) {
        std::wstring own(n, L'\0');
        own.resize(GetEnvironmentVariableW(L"NORBEX_CONFIG", own.data(), n));
        return utf8(own);
    }
    // Beside the DLL, where its installer puts it.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&settingsPath), &self);
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(self, module.data(), static_cast<DWORD>(module.size()));
        if (got < module.size()) {
            module.resize(got);
            break;
        }
        module.resize(module.size() * 2);
    }
    return utf8(module.substr(0, module.find_last_of(L'\\') + 1) + L"Norbex.xml");
}

FileRead readSettingsFile(const std::string& path, std::string& text)
{
    const HANDLE file = CreateFileW(windowsPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileRead::Missing;
    // FileStandardInfo, not GetFileInformationByHandle: that one asks Wine's mount
    // manager for the volume's serial number, several round trips to the wineserver.
    FILE_STANDARD_INFO info{};
    const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                         GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && !info.Directory;
    const bool small = regular && info.EndOfFile.QuadPart <= static_cast<LONGLONG>(kMaxSettingsSize);
    if (small) {
        // Room for the measured size and a byte more, which tells a file that grew
        // since; grown as it does, up to one byte past the bound.
        text.resize(static_cast<size_t>(info.EndOfFile.QuadPart) + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (text.size() > kMaxSettingsSize)
                    break;
                text.resize((std::min)(text.size() * 2, kMaxSettingsSize + 1));
            }
            DWORD n = 0;
            if (!ReadFile(file, text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr) || n == 0)
                break;
            got += n;
        }
        text.resize(got);
    }
    CloseHandle(file);
    if (!regular)
        return FileRead::NotRegular;
    if (!small || text.size() > kMaxSettingsSize)
        return FileRead::TooLarge;
    return FileRead::Read;
}

std::string defaultSerialDevice(int64_t port) { return "\\\\.\\COM" + std::to_string(port); }

} // namespace standin
