/* The example C connector built for Windows (mingw-w64), 64-bit and 32-bit, as
 * a real in-process COM server (DllRegisterServer and DllUnregisterServer for
 * regsvr32) or, built with WINDOWS_CONNECTOR_EXE, as a local-server EXE that
 * ends with its last object, as most do; and,
 * for the tests, a fault read at each call from the file
 * WINDOWS_CONNECTOR_CONTROL names (a Windows path): "crash:Exchange" crashes
 * (or aborts, exits or hangs) in that call, as a broken vendor server would fail;
 * "fail:InitResources" fails it with error info. */
#include "../../examples/c/connector.c"

#include <stdio.h>
#include <windows.h>

extern IMAGE_DOS_HEADER __ImageBase;

/* 1 when the call is to fail (with error info); otherwise it returns only if it is to work. */
static int misbehaveIn(const char* call)
{
    char control[MAX_PATH], told[64] = "";
    if (!GetEnvironmentVariableA("WINDOWS_CONNECTOR_CONTROL", control, sizeof control))
        return 0;
    FILE* file = fopen(control, "r");
    if (!file)
        return 0;
    if (!fgets(told, sizeof told, file))
        told[0] = '\0';
    fclose(file);
    told[strcspn(told, "\r\n")] = '\0';
    const char* colon = strchr(told, ':');
    if (!colon || strcmp(colon + 1, call) != 0)
        return 0;
    if (strncmp(told, "fail", 4) == 0)
        return 1;
    if (strncmp(told, "crash", 5) == 0)
        *(volatile int*)NULL = 1;
    else if (strncmp(told, "abort", 5) == 0)
        abort();
    else if (strncmp(told, "exit", 4) == 0)
        ExitProcess(3);
    else if (strncmp(told, "hang", 4) == 0) {
        /* Says it hangs now (beside the control file), for a test that waits for that. */
        strncat(control, ".hanging", sizeof control - strlen(control) - 1);
        FILE* hanging = fopen(control, "w");
        if (hanging)
            fclose(hanging);
        for (;;)
            Sleep(1000);
    }
    return 0;
}

static HRESULT(STDMETHODCALLTYPE* g_initResources)(NorbexInterface*, int32_t*);
static HRESULT(STDMETHODCALLTYPE* g_exchange)(NorbexInterface*, ISAPacket**, ISAPacket**, int32_t, int32_t*);
static HRESULT(STDMETHODCALLTYPE* g_freeResources)(NorbexInterface*);
static HRESULT(STDMETHODCALLTYPE* g_getStatus)(ISAPacket*, int32_t*);

static HRESULT STDMETHODCALLTYPE faultyInitResources(NorbexInterface* This, int32_t* result)
{
    if (misbehaveIn("InitResources"))
        return fail(E_FAIL, u"the test connector was told to fail InitResources");
    return g_initResources(This, result);
}
static HRESULT STDMETHODCALLTYPE faultyExchange(NorbexInterface* This, ISAPacket** request, ISAPacket** response,
                                                int32_t timeout, int32_t* result)
{
    if (misbehaveIn("Exchange"))
        return fail(E_FAIL, u"the test connector was told to fail Exchange");
    return g_exchange(This, request, response, timeout, result);
}
static HRESULT STDMETHODCALLTYPE faultyFreeResources(NorbexInterface* This)
{
    if (misbehaveIn("FreeResources"))
        return fail(E_FAIL, u"the test connector was told to fail FreeResources");
    return g_freeResources(This);
}
static HRESULT STDMETHODCALLTYPE faultyGetStatus(ISAPacket* This, int32_t* value)
{
    if (misbehaveIn("Get_Status"))
        return fail(E_FAIL, u"the test connector was told to fail Get_Status");
    return g_getStatus(This, value);
}

static void hookFaults(void)
{
    g_initResources = linkTable.InitResources, linkTable.InitResources = faultyInitResources;
    g_exchange = linkTable.Exchange, linkTable.Exchange = faultyExchange;
    g_freeResources = linkTable.FreeResources, linkTable.FreeResources = faultyFreeResources;
    g_getStatus = packetTable.Get_Status, packetTable.Get_Status = faultyGetStatus;
}

#ifdef WINDOWS_CONNECTOR_EXE

#include "../../connector/LocalServerWindows.h"

/* The usual lifetime of an EXE server: each object made and each lock holds it. */
static HRESULT(STDMETHODCALLTYPE* g_createInstance)(IClassFactory*, IUnknown*, REFIID, void**);
static ULONG(STDMETHODCALLTYPE* g_linkRelease)(NorbexInterface*);
static ULONG(STDMETHODCALLTYPE* g_packetRelease)(ISAPacket*);

static HRESULT STDMETHODCALLTYPE heldCreateInstance(IClassFactory* This, IUnknown* outer, REFIID riid, void** object)
{
    const HRESULT hr = g_createInstance(This, outer, riid, object);
    if (SUCCEEDED(hr))
        localServerHold();
    return hr;
}
static HRESULT STDMETHODCALLTYPE heldLockServer(IClassFactory* This, BOOL lock)
{
    (void)This;
    if (lock)
        localServerHold();
    else
        localServerRelease();
    return S_OK;
}
static ULONG STDMETHODCALLTYPE heldLinkRelease(NorbexInterface* This)
{
    const ULONG left = g_linkRelease(This);
    if (left == 0)
        localServerRelease();
    return left;
}
static ULONG STDMETHODCALLTYPE heldPacketRelease(ISAPacket* This)
{
    const ULONG left = g_packetRelease(This);
    if (left == 0)
        localServerRelease();
    return left;
}

/* The C runtime has run the example's constructor (its tables are filled) before main. */
int main(int argc, char** argv)
{
    hookFaults();
    g_createInstance = factoryTable.CreateInstance, factoryTable.CreateInstance = heldCreateInstance;
    factoryTable.LockServer = heldLockServer;
    g_linkRelease = linkTable.Release, linkTable.Release = heldLinkRelease;
    g_packetRelease = packetTable.Release, packetTable.Release = heldPacketRelease;
    return localServerMain(argc, argv);
}

#else

/* The C runtime has run the example's constructor (its tables are filled) before DllMain. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance, (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        hookFaults();
    return TRUE;
}

static const CLSID* const kClasses[] = {&CLSID_NorbexLink, &CLSID_SAPacket};

static void keyOf(const CLSID* clsid, WCHAR* key, size_t size)
{
    WCHAR id[64];
    StringFromGUID2(clsid, id, 64);
    swprintf(key, size, L"CLSID\\%ls\\InprocServer32", id);
}

COMRT_API HRESULT STDAPICALLTYPE DllRegisterServer(void)
{
    WCHAR path[MAX_PATH];
    if (!GetModuleFileNameW((HMODULE)&__ImageBase, path, MAX_PATH))
        return HRESULT_FROM_WIN32(GetLastError());
    for (size_t i = 0; i < 2; ++i) {
        WCHAR key[128];
        HKEY opened;
        keyOf(kClasses[i], key, 128);
        LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, NULL, 0, KEY_WRITE, NULL, &opened, NULL);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(status);
        RegSetValueExW(opened, NULL, 0, REG_SZ, (const BYTE*)path, (DWORD)((wcslen(path) + 1) * sizeof(WCHAR)));
        RegSetValueExW(opened, L"ThreadingModel", 0, REG_SZ, (const BYTE*)L"Apartment", sizeof L"Apartment");
        RegCloseKey(opened);
    }
    return S_OK;
}

COMRT_API HRESULT STDAPICALLTYPE DllUnregisterServer(void)
{
    for (size_t i = 0; i < 2; ++i) {
        WCHAR id[64], key[128];
        StringFromGUID2(kClasses[i], id, 64);
        swprintf(key, 128, L"CLSID\\%ls", id);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    }
    return S_OK;
}

COMRT_API HRESULT STDAPICALLTYPE DllCanUnloadNow(void) { return S_FALSE; }

#endif /* WINDOWS_CONNECTOR_EXE */
