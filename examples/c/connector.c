/* A minimal connector in C, on the installed kit alone (comrt/comrt.h and
 * norbex/norbex.h): a link and a packet, every slot of their tables in place,
 * every rule of the contract kept. Its Exchange talks to the terminal that
 * NORBEX_TERMINAL names (HOST:PORT, over the wire protocol: terminal.c), as a
 * real connector talks to its own; without it, it answers the test itself.
 *
 *   make && comreg register --out-of-process "$PWD/example-c.so"
 *   norbex-check        # every check passes, against its scripted terminal
 *   pinpad-sim --tcp 8888 & NORBEX_TERMINAL=127.0.0.1:8888 pinpadtest
 */
#define COBJMACROS
#include <norbex/norbex.h>

#ifndef _WIN32
#include "terminal.h"
#endif

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* ---- error info: what the tester shows when a call fails ---- */

static HRESULT fail(HRESULT status, const OLECHAR* description)
{
    ICreateErrorInfo* create = NULL;
    IErrorInfo* info = NULL;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        ICreateErrorInfo_SetDescription(create, (LPOLESTR)description);
        if (SUCCEEDED(ICreateErrorInfo_QueryInterface(create, &IID_IErrorInfo, (void**)&info))) {
            SetErrorInfo(0, info);
            IErrorInfo_Release(info);
        }
        ICreateErrorInfo_Release(create);
    }
    return status;
}

static int same(REFIID a, const IID* b) { return memcmp(a, b, sizeof *b) == 0; }

/* A slot the tester never calls: it keeps its place and answers E_NOTIMPL. */
typedef HRESULT(STDMETHODCALLTYPE* AnySlot)(void* This);
static HRESULT STDMETHODCALLTYPE notImplemented(void* This)
{
    (void)This;
    return E_NOTIMPL;
}
/* Fills a whole table with notImplemented; the caller then sets the slots it implements. */
static void fillTable(void* table, size_t slots)
{
    AnySlot slot = notImplemented;
    for (size_t i = 0; i < slots; ++i)
        memcpy((char*)table + i * sizeof slot, &slot, sizeof slot);
}

/* ---- the packet ---- */

typedef struct Packet {
    ISAPacket iface; /* first: the interface pointer is the object's address */
    atomic_uint refs;
    int32_t operationCode;
    int32_t status, commandResult;
    BSTR terminalId, textResponse, receiptData; /* the packet's own; handed out as copies */
} Packet;

static ISAPacketVtbl packetTable;

static HRESULT STDMETHODCALLTYPE Packet_QueryInterface(ISAPacket* This, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = NULL;
    if (!same(riid, &IID_IUnknown) && !same(riid, &IID_IDispatch) && !same(riid, &IID_ISAPacket))
        return E_NOINTERFACE;
    ISAPacket_AddRef(This);
    *object = This;
    return S_OK;
}

static ULONG STDMETHODCALLTYPE Packet_AddRef(ISAPacket* This) { return ++((Packet*)This)->refs; }

static ULONG STDMETHODCALLTYPE Packet_Release(ISAPacket* This)
{
    Packet* packet = (Packet*)This;
    const ULONG left = --packet->refs;
    if (left == 0) {
        SysFreeString(packet->terminalId);
        SysFreeString(packet->textResponse);
        SysFreeString(packet->receiptData);
        free(packet);
    }
    return left;
}

static HRESULT STDMETHODCALLTYPE Packet_Set_OperationCode(ISAPacket* This, int32_t value)
{
    ((Packet*)This)->operationCode = value;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE Packet_Get_Status(ISAPacket* This, int32_t* value)
{
    if (!value)
        return fail(E_POINTER, u"Get_Status needs somewhere to write");
    *value = ((Packet*)This)->status;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE Packet_Get_CommandResult(ISAPacket* This, int32_t* value)
{
    if (!value)
        return fail(E_POINTER, u"Get_CommandResult needs somewhere to write");
    *value = ((Packet*)This)->commandResult;
    return S_OK;
}

/* A string handed out is a new copy: the caller frees it. */
static HRESULT copyOut(BSTR own, BSTR* value)
{
    if (!value)
        return fail(E_POINTER, u"a string needs somewhere to go");
    *value = SysAllocStringLen(own, SysStringLen(own));
    return *value || !own ? S_OK : fail(E_OUTOFMEMORY, u"out of memory");
}

static HRESULT STDMETHODCALLTYPE Packet_Get_TextResponse(ISAPacket* This, BSTR* value)
{
    return copyOut(((Packet*)This)->textResponse, value);
}

static HRESULT STDMETHODCALLTYPE Packet_Get_ReceiptData(ISAPacket* This, BSTR* value)
{
    return copyOut(((Packet*)This)->receiptData, value);
}

/* A string passed in stays the caller's: keep a copy. */
static HRESULT STDMETHODCALLTYPE Packet_Set_TerminalID(ISAPacket* This, BSTR value)
{
    Packet* packet = (Packet*)This;
    BSTR copy = SysAllocStringLen(value, SysStringLen(value));
    if (!copy && value)
        return fail(E_OUTOFMEMORY, u"out of memory");
    SysFreeString(packet->terminalId);
    packet->terminalId = copy;
    return S_OK;
}

static HRESULT makePacket(REFIID riid, void** object)
{
    Packet* packet = calloc(1, sizeof *packet);
    if (!packet)
        return E_OUTOFMEMORY;
    packet->iface.lpVtbl = &packetTable;
    packet->refs = 1;
    const HRESULT hr = Packet_QueryInterface(&packet->iface, riid, object);
    Packet_Release(&packet->iface);
    return hr;
}

/* ---- the link ---- */

typedef struct Link {
    NorbexInterface iface;
    atomic_uint refs;
    int initialised;
    const OLECHAR* lastError; /* the description of the last nonzero result */
    OLECHAR errorText[160];   /* the terminal's failure, which lastError then points at */
} Link;

static NorbexInterfaceVtbl linkTable;

static HRESULT STDMETHODCALLTYPE Link_QueryInterface(NorbexInterface* This, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = NULL;
    /* INorbexLink is the first part of NorbexInterface's table, so one pointer serves both. */
    if (!same(riid, &IID_IUnknown) && !same(riid, &IID_IDispatch) && !same(riid, &IID_INorbexLink) &&
        !same(riid, &IID_NorbexInterface))
        return E_NOINTERFACE;
    NorbexInterface_AddRef(This);
    *object = This;
    return S_OK;
}

static ULONG STDMETHODCALLTYPE Link_AddRef(NorbexInterface* This) { return ++((Link*)This)->refs; }

static ULONG STDMETHODCALLTYPE Link_Release(NorbexInterface* This)
{
    Link* link = (Link*)This;
    const ULONG left = --link->refs;
    if (left == 0)
        free(link);
    return left;
}

static HRESULT STDMETHODCALLTYPE Link_InitResources(NorbexInterface* This, int32_t* result)
{
    if (!result)
        return fail(E_POINTER, u"InitResources needs somewhere to write its result");
    ((Link*)This)->initialised = 1; /* a real connector opens its port or socket here */
    *result = 0;
    return S_OK;
}

static int isOurs(ISAPacket* packet) { return packet && packet->lpVtbl == &packetTable; }

static HRESULT STDMETHODCALLTYPE Link_Exchange(NorbexInterface* This, ISAPacket** request, ISAPacket** response,
                                               int32_t timeout, int32_t* result)
{
    Link* link = (Link*)This;
    (void)timeout; /* without a terminal there is nothing to wait for */
    if (!request || !response || !result)
        return fail(E_POINTER, u"Exchange needs a request, a response and somewhere to write its result");
    if (!link->initialised) {
        link->lastError = u"InitResources was not called";
        *result = 1;
        return S_OK;
    }
    if (!isOurs(*request) || !isOurs(*response)) {
        link->lastError = u"the packets are not this connector's";
        *result = 2;
        return S_OK;
    }
    Packet* answer = (Packet*)*response;
    const Packet* asked = (const Packet*)*request;
#ifndef _WIN32
    /* The request goes to the terminal, and the response holds its answer, field by field. */
    const char* terminal = getenv("NORBEX_TERMINAL");
    if (terminal && *terminal) {
        TerminalAnswer got = {0};
        *result = terminalExchange(terminal, asked->operationCode, asked->terminalId, timeout, &got, link->errorText,
                                   sizeof link->errorText / sizeof *link->errorText);
        if (*result != 0) {
            link->lastError = link->errorText;
            return S_OK;
        }
        SysFreeString(answer->textResponse);
        SysFreeString(answer->receiptData);
        answer->status = got.status;
        answer->commandResult = got.commandResult;
        answer->textResponse = got.textResponse;
        answer->receiptData = got.receiptData;
        return S_OK;
    }
#endif
    /* No terminal named: the example answers the test itself. */
    SysFreeString(answer->textResponse);
    SysFreeString(answer->receiptData);
    answer->status = 0;
    answer->commandResult = asked->operationCode == NORBEX_TEST_CONNECTION_OPERATION ? 0 : 1;
    answer->textResponse = SysAllocString(u"EXAMPLE C OK");
    answer->receiptData = SysAllocString(u"EXAMPLE C CONNECTOR\r\nNO TERMINAL WAS ASKED");
    *result = 0;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE Link_FreeResources(NorbexInterface* This)
{
    ((Link*)This)->initialised = 0; /* closes what InitResources opened; twice is harmless */
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE Link_GetErrorDescription(NorbexInterface* This, BSTR* text)
{
    if (!text)
        return fail(E_POINTER, u"GetErrorDescription needs somewhere to write");
    const OLECHAR* last = ((Link*)This)->lastError;
    *text = SysAllocString(last ? last : u"");
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE Link_SetChannelTerminalParam(NorbexInterface* This, int64_t port, int64_t speed,
                                                              int64_t setting3, int64_t setting4, int64_t setting5,
                                                              int64_t setting6, int32_t* result)
{
    (void)This, (void)port, (void)speed, (void)setting3, (void)setting4, (void)setting5, (void)setting6;
    if (!result)
        return fail(E_POINTER, u"SetChannelTerminalParam needs somewhere to write its result");
    *result = 0; /* a real connector switches to serial port `port` at `speed` here */
    return S_OK;
}

static HRESULT makeLink(REFIID riid, void** object)
{
    Link* link = calloc(1, sizeof *link);
    if (!link)
        return E_OUTOFMEMORY;
    link->iface.lpVtbl = &linkTable;
    link->refs = 1;
    const HRESULT hr = Link_QueryInterface(&link->iface, riid, object);
    Link_Release(&link->iface);
    return hr;
}

/* ---- the class factories and the entry points ---- */

typedef struct Factory {
    IClassFactory iface;
    HRESULT (*make)(REFIID riid, void** object);
} Factory;

static HRESULT STDMETHODCALLTYPE Factory_QueryInterface(IClassFactory* This, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = NULL;
    if (!same(riid, &IID_IUnknown) && !same(riid, &IID_IClassFactory))
        return E_NOINTERFACE;
    *object = This;
    return S_OK;
}

/* The factories are static: counting them is not needed. */
static ULONG STDMETHODCALLTYPE Factory_AddRef(IClassFactory* This)
{
    (void)This;
    return 2;
}
static ULONG STDMETHODCALLTYPE Factory_Release(IClassFactory* This)
{
    (void)This;
    return 1;
}

static HRESULT STDMETHODCALLTYPE Factory_CreateInstance(IClassFactory* This, IUnknown* outer, REFIID riid,
                                                        void** object)
{
    if (!object)
        return E_POINTER;
    *object = NULL;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    return ((Factory*)This)->make(riid, object);
}

static HRESULT STDMETHODCALLTYPE Factory_LockServer(IClassFactory* This, BOOL lock)
{
    (void)This, (void)lock;
    return S_OK;
}

static IClassFactoryVtbl factoryTable = {Factory_QueryInterface, Factory_AddRef, Factory_Release,
                                         Factory_CreateInstance, Factory_LockServer};
static Factory linkFactory = {{&factoryTable}, makeLink};
static Factory packetFactory = {{&factoryTable}, makePacket};

/* Runs once, when the library is loaded. */
__attribute__((constructor)) static void fillTables(void)
{
    fillTable(&packetTable, NORBEX_PACKET_SLOTS);
    packetTable.QueryInterface = Packet_QueryInterface;
    packetTable.AddRef = Packet_AddRef;
    packetTable.Release = Packet_Release;
    packetTable.Set_OperationCode = Packet_Set_OperationCode;
    packetTable.Get_Status = Packet_Get_Status;
    packetTable.Get_CommandResult = Packet_Get_CommandResult;
    packetTable.Get_TextResponse = Packet_Get_TextResponse;
    packetTable.Set_TerminalID = Packet_Set_TerminalID;
    packetTable.Get_ReceiptData = Packet_Get_ReceiptData;

    fillTable(&linkTable, NORBEX_LINK_SLOTS);
    linkTable.QueryInterface = Link_QueryInterface;
    linkTable.AddRef = Link_AddRef;
    linkTable.Release = Link_Release;
    linkTable.InitResources = Link_InitResources;
    linkTable.Exchange = Link_Exchange;
    linkTable.FreeResources = Link_FreeResources;
    linkTable.GetErrorDescription = Link_GetErrorDescription;
    linkTable.SetChannelTerminalParam = Link_SetChannelTerminalParam;
}

COMRT_API HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = NULL;
    Factory* factory = same(clsid, &CLSID_NorbexLink) ? &linkFactory
                       : same(clsid, &CLSID_SAPacket) ? &packetFactory
                                                      : NULL;
    if (!factory)
        return CLASS_E_CLASSNOTAVAILABLE;
    return Factory_QueryInterface(&factory->iface, riid, object);
}

/* Lets comreg register both classes without naming them. */
COMRT_API HRESULT STDAPICALLTYPE DllGetClassIds(const CLSID** ids, ULONG* count)
{
    static CLSID served[2];
    if (!ids || !count)
        return E_POINTER;
    served[0] = CLSID_NorbexLink;
    served[1] = CLSID_SAPacket;
    *ids = served;
    *count = 2;
    return S_OK;
}
