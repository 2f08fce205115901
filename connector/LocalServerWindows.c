/* A connector as a local-server EXE (mingw-w64), around the connector's own
 * DllGetClassObject, as a vendor's EXE server serves its classes:
 *
 *   connector.exe /RegServer     writes each class's LocalServer32 key, as an installer does
 *   connector.exe /UnregServer   removes the classes again
 *   connector.exe -Embedding     serves them (COM starts it so) until its last
 *                                object and lock are gone, as COM servers do
 *                                (CoAddRefServerProcess, CoReleaseServerProcess)
 *
 * It registers no type library of its own: Wine marshals the contract's
 * interfaces from the one comrt-wine registers in the prefix. */
#define COBJMACROS
#include <norbex/norbex.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "LocalServerWindows.h"

static const CLSID* const kServed[] = {&CLSID_NorbexLink, &CLSID_SAPacket};
enum { kServedCount = sizeof kServed / sizeof kServed[0] };

static void classKey(const CLSID* clsid, WCHAR* key, size_t size)
{
    WCHAR id[64];
    StringFromGUID2(clsid, id, 64);
    swprintf(key, size, L"CLSID\\%ls", id);
}

static int registerServer(void)
{
    WCHAR path[MAX_PATH], command[MAX_PATH + 2];
    const DWORD size = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (size == 0 || size == MAX_PATH)
        return 1;
    swprintf(command, MAX_PATH + 2, L"\"%ls\"", path);
    for (int i = 0; i < kServedCount; ++i) {
        WCHAR key[128], sub[160];
        classKey(kServed[i], key, 128);
        swprintf(sub, 160, L"%ls\\LocalServer32", key);
        HKEY opened;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, sub, 0, NULL, 0, KEY_WRITE, NULL, &opened, NULL) != ERROR_SUCCESS)
            return 1;
        RegSetValueExW(opened, NULL, 0, REG_SZ, (const BYTE*)command, (DWORD)((wcslen(command) + 1) * sizeof(WCHAR)));
        RegCloseKey(opened);
    }
    return 0;
}

static int unregisterServer(void)
{
    for (int i = 0; i < kServedCount; ++i) {
        WCHAR key[128];
        classKey(kServed[i], key, 128);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    }
    return 0;
}

static DWORD g_serving; /* the thread whose message loop serves the calls */

void localServerHold(void) { CoAddRefServerProcess(); }

void localServerRelease(void)
{
    /* The last release suspends the classes (new clients start a server of their own) and ends the loop. */
    if (CoReleaseServerProcess() == 0)
        PostThreadMessageW(g_serving, WM_QUIT, 0, 0);
}

static int serve(void)
{
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)))
        return 1;
    g_serving = GetCurrentThreadId();
    DWORD cookies[kServedCount] = {0};
    for (int i = 0; i < kServedCount; ++i) {
        IUnknown* factory = NULL;
        if (FAILED(DllGetClassObject(kServed[i], &IID_IClassFactory, (void**)&factory)) ||
            FAILED(CoRegisterClassObject(kServed[i], factory, CLSCTX_LOCAL_SERVER,
                                         REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookies[i]))) {
            fprintf(stderr, "cannot serve class %d\n", i);
            return 1;
        }
        IUnknown_Release(factory);
    }
    CoResumeClassObjects();
    /* Calls come as window messages to this apartment; WM_QUIT comes with the last release. */
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, NULL, 0, 0);
        if (got < 0)
            break;
        if (got == 0) {
            /* A creation served after the last release posted WM_QUIT holds the server again:
             * it serves on (Wine's COM does not suspend the classes at the last release). */
            const ULONG held = CoAddRefServerProcess();
            CoReleaseServerProcess();
            if (held > 1)
                continue;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    for (int i = 0; i < kServedCount; ++i)
        CoRevokeClassObject(cookies[i]);
    CoUninitialize();
    return 0;
}

int localServerMain(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i] + (argv[i][0] == '/' || argv[i][0] == '-');
        if (_stricmp(option, "RegServer") == 0)
            return registerServer();
        if (_stricmp(option, "UnregServer") == 0)
            return unregisterServer();
    }
    return serve();
}
