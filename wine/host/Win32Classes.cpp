// The 64-bit Wine host's view of its prefix: how the installer registered a
// class (a DLL, a local-server EXE or a .NET assembly, in the 64-bit or the
// 32-bit registry view), the processes the host starts (local servers, the
// 32-bit server), and the contract's type library that Wine marshals from.
#include "Bridge.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

extern "C" char* CDECL wine_get_unix_file_name(const WCHAR* dos);
extern "C" WCHAR* CDECL wine_get_dos_file_name(const char* unix);
extern "C" NTSTATUS CDECL wine_server_fd_to_handle(int fd, unsigned int access, unsigned int attributes,
                                                   HANDLE* handle);

namespace {

constexpr DWORD kObjInherit = 0x00000002; // OBJ_INHERIT

void toUtf8(const WCHAR* text, char* out, size_t size)
{
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr))
        out[0] = '\0';
}

// Wide strings with the Win32 calls and small loops alone: in the Winelib half
// the C library's wide functions are the Unix ones, of 32-bit characters.
WCHAR lower(WCHAR c) { return c >= L'A' && c <= L'Z' ? static_cast<WCHAR>(c - L'A' + L'a') : c; }

bool sameNoCase(const WCHAR* a, const WCHAR* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

size_t length(const WCHAR* text) { return static_cast<size_t>(lstrlenW(text)); }

bool startsWithNoCase(const WCHAR* text, const WCHAR* start) { return sameNoCase(text, start, length(start)); }

bool equalNoCase(const WCHAR* a, const WCHAR* b) { return length(a) == length(b) && sameNoCase(a, b, length(a)); }

WCHAR* find(WCHAR* text, WCHAR c)
{
    for (; *text; ++text)
        if (*text == c)
            return text;
    return nullptr;
}
const WCHAR* find(const WCHAR* text, WCHAR c) { return find(const_cast<WCHAR*>(text), c); }

const WCHAR* findLast(const WCHAR* text, WCHAR c)
{
    const WCHAR* last = nullptr;
    for (; *text; ++text)
        if (*text == c)
            last = text;
    return last;
}

int hexDigit(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (lower(c) >= L'a' && lower(c) <= L'f')
        return lower(c) - L'a' + 10;
    return -1;
}

// A value of a key under HKEY_CLASSES_ROOT in one registry view, unexpanded.
bool readValue(const WCHAR* key, const WCHAR* name, REGSAM view, WCHAR* out, DWORD count, DWORD* type = nullptr)
{
    HKEY opened;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ | view, &opened) != ERROR_SUCCESS)
        return false;
    DWORD size = (count - 1) * sizeof(WCHAR), kind = 0;
    const LONG status = RegQueryValueExW(opened, name, nullptr, &kind, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || (kind != REG_SZ && kind != REG_EXPAND_SZ))
        return false;
    out[size / sizeof(WCHAR)] = L'\0';
    if (type)
        *type = kind;
    return true;
}

void replaceNoCase(WCHAR* text, size_t capacity, const WCHAR* from, const WCHAR* to)
{
    WCHAR result[MAX_PATH * 2] = L"";
    size_t at = 0;
    for (const WCHAR* p = text; *p && at + 1 < MAX_PATH * 2;) {
        if (startsWithNoCase(p, from)) {
            for (const WCHAR* q = to; *q && at + 1 < MAX_PATH * 2; ++q)
                result[at++] = *q;
            p += length(from);
        } else {
            result[at++] = *p++;
        }
    }
    result[at] = L'\0';
    lstrcpynW(text, result, static_cast<int>(capacity));
}

// A path as a process of `view` sees it: a 32-bit one expands the program
// folders to their (x86) forms and finds the system folder's files in syswow64.
void resolvePath(WCHAR* path, size_t capacity, DWORD type, int view)
{
    WCHAR system[MAX_PATH], wow64[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    GetSystemWow64DirectoryW(wow64, MAX_PATH);
    if (type == REG_EXPAND_SZ) {
        if (view == 32) {
            replaceNoCase(path, capacity, L"%ProgramFiles%", L"%ProgramFiles(x86)%");
            replaceNoCase(path, capacity, L"%CommonProgramFiles%", L"%CommonProgramFiles(x86)%");
            replaceNoCase(path, capacity, L"%ProgramW6432%", L"%ProgramFiles%");
        }
        WCHAR expanded[MAX_PATH * 2];
        if (ExpandEnvironmentStringsW(path, expanded, MAX_PATH * 2))
            lstrcpynW(path, expanded, static_cast<int>(capacity));
    }
    if (!find(path, L'\\') && !find(path, L'/')) {
        // A bare file name is found as the loader would: the system folder first.
        WCHAR full[MAX_PATH];
        if (view == 32) {
            wsprintfW(full, L"%s\\%s", wow64, path);
            if (GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) {
                lstrcpynW(path, full, static_cast<int>(capacity));
                return;
            }
        }
        if (SearchPathW(nullptr, path, nullptr, MAX_PATH, full, nullptr))
            lstrcpynW(path, full, static_cast<int>(capacity));
    }
    const size_t systemLength = length(system);
    if (view == 32 && sameNoCase(path, system, systemLength) && (path[systemLength] == L'\\' || !path[systemLength])) {
        WCHAR mapped[MAX_PATH * 2];
        wsprintfW(mapped, L"%s%s", wow64, path + systemLength);
        lstrcpynW(path, mapped, static_cast<int>(capacity));
    }
}

// The program of a LocalServer32 command line: quoted, or up to ".exe", or up to the first blank.
void programOf(WCHAR* command)
{
    WCHAR* p = command;
    while (*p == L' ' || *p == L'\t')
        ++p;
    if (*p == L'"') {
        WCHAR* end = find(p + 1, L'"');
        if (end)
            *end = L'\0';
        memmove(command, p + 1, (length(p + 1) + 1) * sizeof(WCHAR));
        return;
    }
    for (WCHAR* q = p; *q; ++q)
        if (sameNoCase(q, L".exe", 4) && (q[4] == L'\0' || q[4] == L' ' || q[4] == L'\t')) {
            q[4] = L'\0';
            memmove(command, p, (length(p) + 1) * sizeof(WCHAR));
            return;
        }
    if (WCHAR* blank = find(p, L' '))
        *blank = L'\0';
    memmove(command, p, (length(p) + 1) * sizeof(WCHAR));
}

void fileOfCodeBase(WCHAR* url)
{
    WCHAR* p = url;
    if (startsWithNoCase(p, L"file:///"))
        p += 8;
    else if (startsWithNoCase(p, L"file://"))
        p += 7;
    WCHAR path[MAX_PATH * 2];
    size_t at = 0;
    for (; *p && at + 1 < MAX_PATH * 2; ++p) {
        if (*p == L'%' && hexDigit(p[1]) >= 0 && hexDigit(p[2]) >= 0) {
            path[at++] = static_cast<WCHAR>(hexDigit(p[1]) * 16 + hexDigit(p[2]));
            p += 2;
        } else {
            path[at++] = *p == L'/' ? L'\\' : *p;
        }
    }
    path[at] = L'\0';
    lstrcpyW(url, path);
}

// The assembly's file in the prefix's global assembly cache, from its display
// name ("Name, Version=1.0.0.0, Culture=neutral, PublicKeyToken=0123456789abcdef").
bool fileInCache(const WCHAR* assembly, WCHAR* out)
{
    WCHAR name[256] = L"", version[64] = L"", culture[64] = L"", token[64] = L"";
    const WCHAR* comma = find(assembly, L',');
    lstrcpynW(name, assembly, comma ? static_cast<int>(comma - assembly + 1) : 256);
    for (const WCHAR* p = comma; p && *p; p = find(p + 1, L',')) {
        const WCHAR* field = p + 1;
        while (*field == L' ')
            ++field;
        const WCHAR* end = find(field, L',');
        const int fieldLength = static_cast<int>(end ? end - field : static_cast<long>(length(field)));
        auto take = [&](const WCHAR* key, WCHAR* into) {
            const int k = static_cast<int>(length(key));
            if (fieldLength >= k && sameNoCase(field, key, static_cast<size_t>(k)))
                lstrcpynW(into, field + k, fieldLength - k + 1 > 64 ? 64 : fieldLength - k + 1);
        };
        take(L"Version=", version);
        take(L"Culture=", culture);
        take(L"PublicKeyToken=", token);
    }
    if (equalNoCase(culture, L"neutral"))
        culture[0] = L'\0';
    WCHAR windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    static const WCHAR* const caches[] = {L"Microsoft.NET\\assembly\\GAC_MSIL", L"Microsoft.NET\\assembly\\GAC_32",
                                          L"Microsoft.NET\\assembly\\GAC_64"};
    for (const WCHAR* cache : caches) {
        wsprintfW(out, L"%s\\%s\\%s\\v4.0_%s_%s_%s\\%s.dll", windows, cache, name, version, culture, token, name);
        if (GetFileAttributesW(out) != INVALID_FILE_ATTRIBUTES)
            return true;
    }
    wsprintfW(out, L"%s\\assembly\\GAC_MSIL\\%s\\%s_%s_%s\\%s.dll", windows, name, version, culture, token, name);
    return GetFileAttributesW(out) != INVALID_FILE_ATTRIBUTES;
}

void setFile(WinClass* found, const WCHAR* path)
{
    toUtf8(path, found->windowsPath, sizeof found->windowsPath);
    found->unixPath[0] = '\0';
    if (char* unix = wine_get_unix_file_name(path)) {
        std::snprintf(found->unixPath, sizeof found->unixPath, "%s", unix);
        HeapFree(GetProcessHeap(), 0, unix);
    }
}

bool findInView(const WCHAR* id, int view, WinClass* found)
{
    const REGSAM sam = view == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    WCHAR key[160], value[MAX_PATH * 2];
    DWORD type = 0;
    found->view = view;
    // COM, asked for either kind of server, takes the in-process one first; an
    // EXE registered beside it is named, not used.
    WCHAR exe[MAX_PATH * 2] = L"";
    wsprintfW(key, L"CLSID\\%s\\LocalServer32", id);
    if (readValue(key, nullptr, sam, exe, MAX_PATH * 2, &type) && exe[0]) {
        programOf(exe);
        resolvePath(exe, MAX_PATH * 2, type, view);
    }
    wsprintfW(key, L"CLSID\\%s\\InprocServer32", id);
    if (!readValue(key, nullptr, sam, value, MAX_PATH * 2, &type) || !value[0]) {
        if (!exe[0])
            return false;
        found->kind = WIN_CLASS_EXE;
        setFile(found, exe);
        return true;
    }
    toUtf8(exe, found->unusedLocalServer, sizeof found->unusedLocalServer);
    const WCHAR* name = findLast(value, L'\\');
    if (!equalNoCase(name ? name + 1 : value, L"mscoree.dll")) {
        resolvePath(value, MAX_PATH * 2, type, view);
        found->kind = WIN_CLASS_DLL;
        setFile(found, value);
        return true;
    }
    // A .NET class: the assembly, its class, its runtime and its file, on the key
    // itself or (as regasm writes them too) on a version's subkey.
    found->kind = WIN_CLASS_DOTNET;
    WCHAR where[400];
    lstrcpyW(where, key);
    WCHAR assembly[512] = L"";
    if (!readValue(where, L"Assembly", sam, assembly, 512)) {
        HKEY opened;
        WCHAR sub[64];
        DWORD length = 64;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ | sam, &opened) == ERROR_SUCCESS) {
            if (RegEnumKeyExW(opened, 0, sub, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
                wsprintfW(where, L"%s\\%s", key, sub);
            RegCloseKey(opened);
        }
        readValue(where, L"Assembly", sam, assembly, 512);
    }
    WCHAR text[512];
    toUtf8(assembly, found->assembly, sizeof found->assembly);
    if (readValue(where, L"Class", sam, text, 512))
        toUtf8(text, found->className, sizeof found->className);
    if (readValue(where, L"RuntimeVersion", sam, text, 64))
        toUtf8(text, found->runtimeVersion, sizeof found->runtimeVersion);
    WCHAR file[MAX_PATH * 2];
    if (readValue(where, L"CodeBase", sam, file, MAX_PATH * 2)) {
        fileOfCodeBase(file);
        setFile(found, file);
    } else if (assembly[0] && fileInCache(assembly, file)) {
        setFile(found, file);
    } else {
        std::snprintf(found->problem, sizeof found->problem,
                      "the assembly %.400s has no CodeBase and is not in the prefix's global assembly cache",
                      found->assembly[0] ? found->assembly : "(unnamed)");
    }
    return true;
}

// Local servers this host started: they end with it.
HANDLE g_localServers = nullptr;
char g_localServer[1024] = "";

HANDLE killingJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The local servers this host started, still running (the job holds the host too).
struct LocalServers {
    HANDLE handles[64];
    DWORD count = 0;

    LocalServers()
    {
        if (!g_localServers)
            return;
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            ULONG_PTR more[63];
        } members{};
        members.list.NumberOfAssignedProcesses = 64;
        if (!QueryInformationJobObject(g_localServers, JobObjectBasicProcessIdList, &members, sizeof members, nullptr))
            return;
        const DWORD self = GetCurrentProcessId();
        for (DWORD i = 0; i < members.list.NumberOfProcessIdsInList && count < 64; ++i) {
            const DWORD pid = static_cast<DWORD>(members.list.ProcessIdList[i]);
            if (pid != self)
                if (HANDLE server = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid))
                    handles[count++] = server;
        }
    }
    ~LocalServers()
    {
        for (DWORD i = 0; i < count; ++i)
            CloseHandle(handles[i]);
    }
    LocalServers(const LocalServers&) = delete;
    LocalServers& operator=(const LocalServers&) = delete;

    // WM_QUIT to every thread ends a server's message loop: it revokes its classes
    // as it ends. One still there after `graceMs` is killed, and Wine's RPC service,
    // where a killed server stays registered, starts afresh.
    void quit(uint32_t graceMs)
    {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 thread;
        thread.dwSize = sizeof thread;
        if (snapshot != INVALID_HANDLE_VALUE && Thread32First(snapshot, &thread))
            do {
                for (DWORD i = 0; i < count; ++i)
                    if (thread.th32OwnerProcessID == GetProcessId(handles[i]))
                        PostThreadMessageW(thread.th32ThreadID, WM_QUIT, 0, 0);
            } while (Thread32Next(snapshot, &thread));
        if (snapshot != INVALID_HANDLE_VALUE)
            CloseHandle(snapshot);
        if (WaitForMultipleObjects(count, handles, TRUE, graceMs) != WAIT_TIMEOUT)
            return;
        for (DWORD i = 0; i < count; ++i)
            TerminateProcess(handles[i], 1);
        WaitForMultipleObjects(count, handles, TRUE, graceMs);
        win_restart_rpc_service();
    }
};

// How long a local server is given to end by itself once this host released its objects.
constexpr DWORD kOwnEndMs = 300;

// Whether another process of this host's program runs in this prefix.
bool anotherHostRuns()
{
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (!length || length == MAX_PATH)
        return false;
    const WCHAR* name = path;
    for (const WCHAR* at = path; *at; ++at)
        if (*at == L'\\')
            name = at + 1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    bool found = false;
    const DWORD self = GetCurrentProcessId();
    if (Process32FirstW(snapshot, &entry))
        do
            found = entry.th32ProcessID != self && lstrcmpiW(entry.szExeFile, name) == 0;
        while (!found && Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return found;
}

bool registeredForMarshalling(const GUID& iid, REGSAM view)
{
    WCHAR id[64], key[128], value[64];
    StringFromGUID2(iid, id, 64);
    wsprintfW(key, L"Interface\\%s\\ProxyStubClsid32", id);
    return readValue(key, nullptr, view, value, 64);
}

} // namespace

extern "C" {

int win_find_class(const void* clsid, WinClass* found)
{
    std::memset(found, 0, sizeof *found);
    WCHAR id[64];
    if (!StringFromGUID2(*static_cast<const GUID*>(clsid), id, 64))
        return 0;
    if (findInView(id, 64, found) || findInView(id, 32, found))
        return 1;
    std::memset(found, 0, sizeof *found);
    return 0;
}

int win_hold_local_servers(const char* server)
{
    std::snprintf(g_localServer, sizeof g_localServer, "%s", server);
    if (g_localServers)
        return 0;
    // The host joins a job that is ended when its last handle closes, as the
    // host ends; the local servers Wine starts for it are its children and join too.
    g_localServers = killingJob();
    if (!g_localServers || !AssignProcessToJobObject(g_localServers, GetCurrentProcess()))
        return 1;
    return 0;
}

int win_local_server_failed(int32_t status, char* words, size_t size)
{
    if (!g_localServers)
        return 0;
    const uint32_t code = static_cast<uint32_t>(status);
    const uint32_t facility = (code >> 16) & 0x1FFF;
    const uint32_t win32 = code & 0xFFFF;
    // The statuses of a call that did not come back from the server: RPC's own,
    // a fault caught in the server (an access violation arrives as ERROR_NOACCESS),
    // a lost connection, or an exception's code passed through.
    const bool lost = facility == 1 /* FACILITY_RPC */ ||
                      (facility == 7 && (win32 == 998 || (win32 >= 1700 && win32 < 1800))) ||
                      code == 0x800401FDu /* CO_E_OBJNOTCONNECTED */ || (code & 0xF0000000u) == 0xC0000000u;
    if (!lost)
        return 0;
    char text[512];
    win_status_text(status, text, sizeof text);
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '.')
        text[--length] = '\0';
    std::snprintf(words, size, "saw its local server %s fail (0x%08X%s%s)", g_localServer[0] ? g_localServer : "",
                  static_cast<unsigned>(code), text[0] ? ": " : "", text);
    return 1;
}

void win_end_local_servers(uint32_t graceMs)
{
    LocalServers servers;
    if (servers.count)
        servers.quit(graceMs);
}

void win_leave_local_servers(uint32_t graceMs)
{
    LocalServers servers;
    if (!servers.count)
        return;
    // Another of our hosts in this prefix may be served by the same server: it
    // lives on as its own lifetime says, no longer ended with this host.
    if (anotherHostRuns()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        SetInformationJobObject(g_localServers, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return;
    }
    // Its objects are released: a server that ends with its last object ends by
    // itself, in milliseconds. One that never served an object (started ahead of a
    // press that never came) or lives until told is told.
    if (WaitForMultipleObjects(servers.count, servers.handles, TRUE, kOwnEndMs) != WAIT_TIMEOUT)
        return;
    servers.quit(graceMs);
}

int win_start_server(const char* program, int channel, int side, const char* more, void** process, char* why,
                     size_t size)
{
    *process = nullptr;
    WCHAR* dos = wine_get_dos_file_name(program);
    if (!dos) {
        std::snprintf(why, size, "Wine gives %s no Windows path", program);
        return 1;
    }
    HANDLE handles[2] = {nullptr, nullptr};
    const int fds[2] = {channel, side};
    for (int i = 0; i < 2; ++i)
        if (wine_server_fd_to_handle(fds[i], GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, kObjInherit, &handles[i])) {
            std::snprintf(why, size, "cannot hand %s its channel", program);
            HeapFree(GetProcessHeap(), 0, dos);
            return 1;
        }
    WCHAR words[512] = L"";
    MultiByteToWideChar(CP_UTF8, 0, more, -1, words, 512);
    WCHAR command[MAX_PATH * 2 + 600];
    wsprintfW(command, L"\"%s\" %lu %lu %s", dos, static_cast<unsigned long>(HandleToUlong(handles[0])),
              static_cast<unsigned long>(HandleToUlong(handles[1])), words);
    HeapFree(GetProcessHeap(), 0, dos);

    // It inherits the two handles and nothing else, and joins a job that ends it with this host.
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, listSize));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION started{};
    HANDLE job = killingJob();
    BOOL ok = job && list && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
              UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                        nullptr);
    DWORD error = ok ? 0 : GetLastError();
    // On a loaded machine Wine may fail a start for a moment ("Internal error"): it is tried again.
    for (int attempt = 0; ok && attempt < 3; ++attempt) {
        if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                           &startup.StartupInfo, &started)) {
            error = 0;
            break;
        }
        error = GetLastError();
        Sleep(100);
    }
    ok = ok && error == 0;
    if (list) {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
    CloseHandle(handles[0]);
    CloseHandle(handles[1]);
    if (!ok) {
        char text[512];
        win_status_text(HRESULT_FROM_WIN32(error), text, sizeof text);
        std::snprintf(why, size, "cannot start %s: %s", program, text);
        if (job)
            CloseHandle(job);
        return 1;
    }
    if (!AssignProcessToJobObject(job, started.hProcess)) {
        TerminateProcess(started.hProcess, 1);
        std::snprintf(why, size, "cannot tie %s to its host", program);
        return 1;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    *process = started.hProcess; // the job stays open as long as this process runs
    return 0;
}

uint32_t win_wait_process(void* process)
{
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    return code;
}

int win_unix_argument(int index, char* argument, size_t size)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments)
        return -1;
    // CP_UNIXCP: Wine's code page of the Unix side, the one its file names are in.
    const bool there =
        index >= 0 && index < count &&
        WideCharToMultiByte(CP_UNIXCP, 0, arguments[index], -1, argument, static_cast<int>(size), nullptr, nullptr) > 0;
    LocalFree(arguments);
    return there ? 0 : -1;
}

int win_register_typelib(const char* path, char* said, size_t size)
{
    WCHAR* dos = wine_get_dos_file_name(path);
    if (!dos) {
        std::snprintf(said, size, "Wine gives %s no Windows path", path);
        return 1;
    }
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(dos, REGKIND_NONE, &library);
    if (FAILED(hr)) {
        HeapFree(GetProcessHeap(), 0, dos);
        std::snprintf(said, size, "cannot read the type library %s (0x%08lX)", path, static_cast<unsigned long>(hr));
        return 1;
    }
    // Registered when its own kind (win32, win64) names a file, and every interface is marshalled in both views.
    bool missing = true;
    TLIBATTR* attributes = nullptr;
    if (SUCCEEDED(library->GetLibAttr(&attributes))) {
        WCHAR id[64], key[160], value[MAX_PATH];
        StringFromGUID2(attributes->guid, id, 64);
        wsprintfW(key, L"TypeLib\\%s\\%x.%x\\0\\%s", id, attributes->wMajorVerNum, attributes->wMinorVerNum,
                  attributes->syskind == SYS_WIN64 ? L"win64" : L"win32");
        missing = !readValue(key, nullptr, KEY_WOW64_64KEY, value, MAX_PATH);
        library->ReleaseTLibAttr(attributes);
    }
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        TYPEATTR* attributes = nullptr;
        if (FAILED(library->GetTypeInfo(i, &info)))
            continue;
        if (SUCCEEDED(info->GetTypeAttr(&attributes))) {
            if (attributes->typekind == TKIND_INTERFACE || attributes->typekind == TKIND_DISPATCH)
                missing = missing || !registeredForMarshalling(attributes->guid, KEY_WOW64_64KEY) ||
                          !registeredForMarshalling(attributes->guid, KEY_WOW64_32KEY);
            info->ReleaseTypeAttr(attributes);
        }
        info->Release();
    }
    if (missing)
        hr = RegisterTypeLib(library, dos, nullptr);
    library->Release();
    HeapFree(GetProcessHeap(), 0, dos);
    if (FAILED(hr)) {
        std::snprintf(said, size, "cannot register the type library %s (0x%08lX)", path,
                      static_cast<unsigned long>(hr));
        return 1;
    }
    std::snprintf(said, size, missing ? "registered" : "registered already");
    return 0;
}

} // extern "C"
