/* The floor under Wine: the connector calls of one connection test, made by a
 * plain Windows program on the Windows stand-in, in the prefix it is registered in.
 *
 *   windows_floor.exe ROUNDS      the DLL in process; its class objects are kept, as the
 *                                 Wine host keeps them, so only what a test does is timed
 *   windows_floor.exe ROUNDS exe  the EXE as a local server, each object made by
 *                                 CoCreateInstance as a test makes it, all released at its
 *                                 end: an EXE that ends with its last object starts again
 *
 *   windows_floor.exe ROUNDS pause=MS
 *                                 the DLL, sleeping MS before InitResources and before
 *                                 Exchange, as a tester's own work between its calls
 *                                 leaves the thread idle; the sleeps are not timed
 *
 * Each prints "median_us M rounds N" (the median test, in µs). It exits with 1
 * when a test does not pass, naming the call. */
#define COBJMACROS
#include <norbex/norbex.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kOperation = 26, kTimeoutMs = 180000 };

static int failed(const char* call, HRESULT hr)
{
    fprintf(stderr, "windows_floor: %s failed: 0x%08lX\n", call, (unsigned long)hr);
    return 1;
}

#define CHECK(call)                                                                                                    \
    do {                                                                                                               \
        const HRESULT hr_ = (call);                                                                                    \
        if (FAILED(hr_))                                                                                               \
            return failed(#call, hr_);                                                                                 \
    } while (0)

/* Kept class objects (the DLL), or none: each object from its local server (the EXE). */
static IClassFactory* g_links = NULL;
static IClassFactory* g_packets = NULL;
/* The idle time before the two connector calls that reach the terminal, and its sum in a test. */
static DWORD g_pauseMs = 0;
static LONGLONG g_paused = 0;

static void pause(void)
{
    if (!g_pauseMs)
        return;
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    Sleep(g_pauseMs);
    QueryPerformanceCounter(&after);
    g_paused += after.QuadPart - before.QuadPart;
}

static HRESULT make(IClassFactory* kept, const CLSID* clsid, const IID* iid, void** object)
{
    if (kept)
        return IClassFactory_CreateInstance(kept, NULL, iid, object);
    return CoCreateInstance(clsid, NULL, CLSCTX_LOCAL_SERVER, iid, object);
}

/* One test's calls, in the tester's order. */
static int oneTest(void)
{
    IUnknown* created = NULL;
    INorbexLink* link = NULL;
    NorbexInterface* norbex = NULL;
    ISAPacket* request = NULL;
    ISAPacket* response = NULL;
    CHECK(make(g_links, &CLSID_NorbexLink, &IID_IUnknown, (void**)&created));
    CHECK(IUnknown_QueryInterface(created, &IID_INorbexLink, (void**)&link));
    IUnknown_Release(created);
    CHECK(link->lpVtbl->QueryInterface(link, &IID_NorbexInterface, (void**)&norbex));
    link->lpVtbl->Release(link);
    CHECK(make(g_packets, &CLSID_SAPacket, &IID_ISAPacket, (void**)&request));
    CHECK(make(g_packets, &CLSID_SAPacket, &IID_ISAPacket, (void**)&response));
    int32_t result = -1, status = 0, command = 0;
    pause();
    CHECK(NorbexInterface_InitResources(norbex, &result));
    if (result != 0)
        return failed("InitResources (its result)", result);
    CHECK(ISAPacket_Set_OperationCode(request, kOperation));
    BSTR terminal = SysAllocString(L"40000013");
    CHECK(ISAPacket_Set_TerminalID(request, terminal));
    SysFreeString(terminal);
    pause();
    CHECK(NorbexInterface_Exchange(norbex, &request, &response, kTimeoutMs, &result));
    if (result != 0)
        return failed("Exchange (its result)", result);
    BSTR text = NULL, receipt = NULL;
    CHECK(ISAPacket_Get_Status(response, &status));
    CHECK(ISAPacket_Get_TextResponse(response, &text));
    CHECK(ISAPacket_Get_CommandResult(response, &command));
    CHECK(ISAPacket_Get_ReceiptData(response, &receipt));
    SysFreeString(text);
    SysFreeString(receipt);
    CHECK(NorbexInterface_FreeResources(norbex));
    ISAPacket_Release(response);
    ISAPacket_Release(request);
    NorbexInterface_Release(norbex);
    return 0;
}

static int byValue(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    const int exe = argc > 2 && strcmp(argv[2], "exe") == 0;
    if (argc > 2 && strncmp(argv[2], "pause=", 6) == 0)
        g_pauseMs = (DWORD)atoi(argv[2] + 6);
    if (rounds < 1 || rounds > 1000000 || (argc > 2 && !exe && !g_pauseMs) || g_pauseMs > 1000) {
        fprintf(stderr, "usage: windows_floor.exe ROUNDS [exe | pause=MS]\n");
        return 2;
    }
    CHECK(CoInitialize(NULL));
    if (!exe) {
        CHECK(CoGetClassObject(&CLSID_NorbexLink, CLSCTX_INPROC_SERVER, NULL, &IID_IClassFactory, (void**)&g_links));
        CHECK(CoGetClassObject(&CLSID_SAPacket, CLSCTX_INPROC_SERVER, NULL, &IID_IClassFactory, (void**)&g_packets));
    }
    if (oneTest() != 0) /* the first connects the DLL's libraries, or starts Wine's RPC service: not timed */
        return 1;
    double* times = calloc((size_t)rounds, sizeof *times);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < rounds; ++i) {
        g_paused = 0;
        QueryPerformanceCounter(&start);
        if (oneTest() != 0)
            return 1;
        QueryPerformanceCounter(&end);
        times[i] = (double)(end.QuadPart - start.QuadPart - g_paused) * 1e6 / (double)frequency.QuadPart;
    }
    qsort(times, (size_t)rounds, sizeof *times, byValue);
    printf("median_us %.1f rounds %d\n", times[rounds / 2], rounds);
    free(times);
    if (g_packets)
        IClassFactory_Release(g_packets);
    if (g_links)
        IClassFactory_Release(g_links);
    CoUninitialize();
    return 0;
}
