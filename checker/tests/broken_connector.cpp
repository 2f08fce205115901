// A connector with one mistake a writer makes, named by BROKEN_MISTAKE, for
// the checker's tests; without one it keeps every rule. Written against the C
// view of the contract, table by table, so that a table can be broken the way
// a C writer breaks it, and in C++, so that an exception can escape.
//
//   no-dispatch-slots   the link's table lacks IDispatch's 4 slots
//   null-slot           the packet's Get_ReceiptData slot is null
//   short-table         the packet's table is one slot short before Set_TerminalID
//   fail-without-info   an exchange before InitResources fails with E_FAIL and no error info
//   exception           an exchange before InitResources throws
//   kept-in-string      Set_TerminalID keeps the caller's string, and frees it on release
//   own-out-string      Get_TextResponse hands out the packet's own string
//
// It answers every exchange itself, as if a terminal had.
#include <norbex/norbex.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string mistake()
{
    const char* told = std::getenv("BROKEN_MISTAKE");
    return told ? told : "";
}

bool same(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof b) == 0; }

HRESULT fail(HRESULT status, const char16_t* description)
{
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        create->lpVtbl->SetDescription(create, const_cast<LPOLESTR>(description));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->lpVtbl->QueryInterface(create, IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->lpVtbl->Release(info);
        }
        create->lpVtbl->Release(create);
    }
    return status;
}

// The table pointer first, as every interface pointer points at it; no C++ table before it.
struct Object {
    const void* table = nullptr;
    std::atomic<ULONG> refs{1};
    void (*destroy)(Object*) = nullptr;
};

template <class T>
T* make(const void* table)
{
    T* object = new T;
    object->table = table;
    object->destroy = [](Object* o) { delete static_cast<T*>(o); };
    return object;
}

HRESULT STDMETHODCALLTYPE notImplemented(void*) { return E_NOTIMPL; }

ULONG STDMETHODCALLTYPE addRef(void* self) { return ++static_cast<Object*>(self)->refs; }

ULONG STDMETHODCALLTYPE release(void* self)
{
    auto* object = static_cast<Object*>(self);
    const ULONG left = --object->refs;
    if (left == 0)
        object->destroy(object);
    return left;
}

struct Packet : Object {
    BSTR terminal = nullptr; // a copy, unless kept-in-string
    BSTR text = SysAllocString(u"BROKEN OK");
    int32_t code = 0;
    ~Packet()
    {
        SysFreeString(terminal);
        SysFreeString(text);
    }
};

struct Link : Object {
    bool initialised = false;
    int32_t lastResult = 0;
};

std::vector<void*>& packetTable();
std::vector<void*>& linkTable();

HRESULT STDMETHODCALLTYPE packetQuery(void* self, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!same(iid, IID_IUnknown) && !same(iid, IID_IDispatch) && !same(iid, IID_ISAPacket))
        return E_NOINTERFACE;
    addRef(self);
    *out = self;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE setOperationCode(void* self, int32_t code)
{
    static_cast<Packet*>(self)->code = code;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getInteger(void*, int32_t* value)
{
    if (!value)
        return E_POINTER;
    *value = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getTextResponse(void* self, BSTR* value)
{
    if (!value)
        return E_POINTER;
    BSTR own = static_cast<Packet*>(self)->text;
    *value = mistake() == "own-out-string" ? own : SysAllocStringLen(own, SysStringLen(own));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE setTerminalId(void* self, BSTR value)
{
    auto* packet = static_cast<Packet*>(self);
    SysFreeString(packet->terminal);
    packet->terminal = mistake() == "kept-in-string" ? value : SysAllocStringLen(value, SysStringLen(value));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getReceiptData(void*, BSTR* value)
{
    if (!value)
        return E_POINTER;
    *value = SysAllocString(u"RECEIPT");
    return S_OK;
}

std::vector<void*>& packetTable()
{
    static std::vector<void*> table = [] {
        std::vector<void*> t(NORBEX_PACKET_SLOTS, reinterpret_cast<void*>(&notImplemented));
        t[0] = reinterpret_cast<void*>(&packetQuery);
        t[1] = reinterpret_cast<void*>(&addRef);
        t[2] = reinterpret_cast<void*>(&release);
        t[14] = reinterpret_cast<void*>(&setOperationCode);
        t[15] = reinterpret_cast<void*>(&getInteger);
        t[23] = reinterpret_cast<void*>(&getInteger);
        t[59] = reinterpret_cast<void*>(&getTextResponse);
        t[64] = reinterpret_cast<void*>(&setTerminalId);
        t[115] = reinterpret_cast<void*>(&getReceiptData);
        if (mistake() == "null-slot")
            t[115] = nullptr;
        if (mistake() == "short-table")
            t.erase(t.begin() + 60);
        return t;
    }();
    return table;
}

HRESULT STDMETHODCALLTYPE linkQuery(void* self, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!same(iid, IID_IUnknown) && !same(iid, IID_IDispatch) && !same(iid, IID_INorbexLink) &&
        !same(iid, IID_NorbexInterface))
        return E_NOINTERFACE;
    addRef(self);
    *out = self;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE initResources(void* self, int32_t* result)
{
    if (!result)
        return E_POINTER;
    static_cast<Link*>(self)->initialised = true;
    *result = static_cast<Link*>(self)->lastResult = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE exchange(void* self, ISAPacket** request, ISAPacket** response, int32_t, int32_t* result)
{
    auto* link = static_cast<Link*>(self);
    if (!request || !response || !*request || !*response || !result)
        return fail(E_POINTER, u"Exchange needs a request, a response and a result");
    if (!link->initialised) {
        if (mistake() == "fail-without-info")
            return E_FAIL;
        if (mistake() == "exception")
            throw std::runtime_error("the link is not initialised");
        *result = link->lastResult = 1;
        return S_OK;
    }
    // What the terminal would read: the identifier the request holds.
    auto* packet = reinterpret_cast<Packet*>(*request);
    volatile UINT length = SysStringLen(packet->terminal);
    (void)length;
    *result = link->lastResult = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE freeResources(void* self)
{
    static_cast<Link*>(self)->initialised = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getErrorDescription(void* self, BSTR* text)
{
    if (!text)
        return E_POINTER;
    *text = SysAllocString(static_cast<Link*>(self)->lastResult ? u"not initialised" : u"");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE setChannel(void*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int32_t* result)
{
    if (!result)
        return E_POINTER;
    *result = 0;
    return S_OK;
}

std::vector<void*>& linkTable()
{
    static std::vector<void*> table = [] {
        std::vector<void*> t(NORBEX_LINK_SLOTS, reinterpret_cast<void*>(&notImplemented));
        t[0] = reinterpret_cast<void*>(&linkQuery);
        t[1] = reinterpret_cast<void*>(&addRef);
        t[2] = reinterpret_cast<void*>(&release);
        t[7] = reinterpret_cast<void*>(&initResources);
        t[8] = reinterpret_cast<void*>(&exchange);
        t[9] = reinterpret_cast<void*>(&freeResources);
        t[11] = reinterpret_cast<void*>(&getErrorDescription);
        t[13] = reinterpret_cast<void*>(&setChannel);
        if (mistake() == "no-dispatch-slots")
            t.erase(t.begin() + 3, t.begin() + 7);
        return t;
    }();
    return table;
}

struct Factory : Object {
    bool link = false;
};

HRESULT STDMETHODCALLTYPE factoryQuery(void* self, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!same(iid, IID_IUnknown) && !same(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    addRef(self);
    *out = self;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE createInstance(void* self, IUnknown* outer, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    Object* object = static_cast<Factory*>(self)->link ? static_cast<Object*>(make<Link>(linkTable().data()))
                                                       : make<Packet>(packetTable().data());
    const HRESULT hr = reinterpret_cast<HRESULT (*)(void*, REFIID, void**)>(
        static_cast<void* const*>(object->table)[0])(object, iid, out);
    release(object);
    return hr;
}

HRESULT STDMETHODCALLTYPE lockServer(void*, BOOL) { return S_OK; }

void* const kFactoryTable[] = {reinterpret_cast<void*>(&factoryQuery), reinterpret_cast<void*>(&addRef),
                               reinterpret_cast<void*>(&release), reinterpret_cast<void*>(&createInstance),
                               reinterpret_cast<void*>(&lockServer)};

const CLSID kServed[] = {CLSID_NorbexLink, CLSID_SAPacket};

} // namespace

extern "C" COMRT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    const bool link = same(clsid, CLSID_NorbexLink);
    if (!link && !same(clsid, CLSID_SAPacket))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = make<Factory>(kFactoryTable);
    factory->link = link;
    const HRESULT hr = factoryQuery(factory, iid, out);
    release(factory);
    return hr;
}

extern "C" COMRT_API HRESULT DllGetClassIds(const CLSID** ids, ULONG* count)
{
    if (!ids || !count)
        return E_POINTER;
    *ids = kServed;
    *count = 2;
    return S_OK;
}
