// A connector with one mistake a writer makes, named by BROKEN_MISTAKE, for
// the checker's tests; without one it keeps every rule. Written against the C
// view of the contract, table by table, so that a table can be broken the way
// a C writer breaks it, and in C++, so that an exception can escape. Its
// exchange goes to the terminal NORBEX_TERMINAL names (HOST:PORT) over the
// wire protocol, as a real connector's goes to its terminal.
//
//   no-dispatch-slots   the link's table lacks IDispatch's 4 slots
//   null-slot           the packet's Get_ReceiptData slot is null
//   short-table         the packet's table is one slot short before Set_TerminalID
//   fail-without-info   an exchange before InitResources fails with E_FAIL and no error info
//   exception           an exchange before InitResources throws
//   kept-in-string      Set_TerminalID keeps the caller's string, and frees it on release
//   own-out-string      Get_TextResponse hands out the packet's own string
//   swapped-getters     Get_Status and Get_CommandResult sit in each other's slots
//   field-from-field    Get_TextResponse hands out the receipt
//   no-error-info       no words for any failure: empty descriptions, failures without error info
//   stale-description   GetErrorDescription keeps saying the first failure's words
//   ignores-timeout     an exchange waits three times the time-out it is given
//   qi-no-addref        the link's QueryInterface hands itself out without AddRef
//   partial-as-success  a hang-up after part of an answer is taken as success, with empty fields
//   incomplete-as-success  an answer without CommandResult (or Status) is taken as success, the field 0
//   first-bytes-timeout once an answer has begun, it waits for the rest without bound
//   one-read            the whole frame is expected from one read; an answer in pieces is refused
//   init-once           InitResources works once a process: FreeResources never clears "in use"
//   fixed-terminal-id   the terminal is always sent 40000013, whatever the request holds
//   elsewhere           it never talks to the scripted terminal (its settings point elsewhere)
//   latin1-text         the terminal's UTF-8 texts are read byte by byte as Latin-1
//   drops-last-line     the receipt's last line is dropped
//   byte-writes         the request goes to the terminal a byte at a time
//   sends-nothing       an exchange gives up with 22 before it reaches the terminal
//
// Built twice more: without DllGetClassObject (BROKEN_NO_CLASS_OBJECT), and
// with the link's class id misspelt (BROKEN_MISSPELT_LINK).
#include <norbex/norbex.h>

#include <pinwire/Frame.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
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
    BSTR receipt = SysAllocString(u"RECEIPT");
    int32_t code = 0;
    int32_t status = 0, commandResult = 0;
    ~Packet()
    {
        SysFreeString(terminal);
        SysFreeString(text);
        SysFreeString(receipt);
    }
};

struct Link : Object {
    bool initialised = false;
    int32_t lastResult = 0;
    std::u16string lastError;
    uint32_t nextRequestId = 1;
};

std::u16string widened(const std::string& utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t code = c;
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (length > 1)
            code = c & (0xFF >> (length + 1));
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The mistake: each byte of the terminal's UTF-8 taken for a character (Latin-1).
std::u16string bytewise(const std::string& utf8)
{
    std::u16string out;
    for (const unsigned char c : utf8)
        out += static_cast<char16_t>(c);
    return out;
}

void fillResponse(Packet& response, const pinwire::Response& r)
{
    response.status = r.status;
    response.commandResult = r.commandResult;
    const auto decode = mistake() == "latin1-text" ? bytewise : widened;
    const std::u16string text = decode(r.textResponse);
    std::u16string receipt = decode(r.receiptData);
    // The mistake: the receipt's last line is dropped with the CR LF before it.
    if (mistake() == "drops-last-line" && receipt.rfind(u"\r\n") != std::u16string::npos)
        receipt.resize(receipt.rfind(u"\r\n"));
    SysFreeString(response.text);
    SysFreeString(response.receipt);
    response.text = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    response.receipt = SysAllocStringLen(receipt.data(), static_cast<UINT>(receipt.size()));
}

// One request to the terminal NORBEX_TERMINAL names and its answer; a result code and its words otherwise.
int32_t askTerminal(Link& link, Packet& request, Packet& response, int32_t timeoutMs)
{
    if (mistake() == "elsewhere") {
        // Its settings point at another terminal: the checker's scripted one never hears of it.
        fillResponse(response, pinwire::Response{0, 3, "SCRIPTED TEXT \xC3\x84\xC3\x96\xC3\x9C", 7, ""});
        return 0;
    }
    if (mistake() == "sends-nothing") {
        // It gives up before it reaches the terminal, and says what a silent terminal would.
        link.lastError = u"no answer in time";
        return 22;
    }
    const char* where = std::getenv("NORBEX_TERMINAL");
    const std::string address = where ? where : "127.0.0.1:8888";
    const std::string peer = address;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1)));
    ::inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(), &to.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        link.lastError = ascii("connection refused by " + peer);
        return 20;
    }
    std::string terminal;
    for (UINT i = 0; i < SysStringLen(request.terminal); ++i)
        terminal += static_cast<char>(request.terminal[i]);
    // The mistake: the one id the documents show, whatever the request holds.
    if (mistake() == "fixed-terminal-id")
        terminal = "40000013";
    const uint32_t id = link.nextRequestId++;
    const auto frame = pinwire::encode(pinwire::Request{id, request.code, terminal});
    // The mistake: the request a byte at a time.
    if (mistake() == "byte-writes")
        for (const uint8_t byte : *frame)
            ::send(fd, &byte, 1, MSG_NOSIGNAL);
    else
        ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);
    // The mistake: a wait of its own, not the one the caller gave.
    const int waitMs = mistake() == "ignores-timeout" ? timeoutMs * 3 : timeoutMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<uint8_t> answer;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The mistake: once an answer has begun, it waits for the rest without bound.
        const bool unbounded = mistake() == "first-bytes-timeout" && !answer.empty();
        pollfd p{fd, POLLIN, 0};
        if (!unbounded && (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)) {
            ::close(fd);
            link.lastError = ascii("no answer from " + peer + " in time");
            return 22;
        }
        if (unbounded)
            ::poll(&p, 1, -1);
        uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(fd);
            if (mistake() == "partial-as-success" && !answer.empty()) {
                // The mistake: what came is taken for the answer.
                fillResponse(response, pinwire::Response{});
                return 0;
            }
            link.lastError = ascii(peer + " closed the connection before answering");
            return 23;
        }
        answer.insert(answer.end(), chunk, chunk + n);
        pinwire::Decoded decoded = pinwire::decode(answer);
        // Another request's answer: discarded, and the right one looked for in what is left.
        while (decoded.status == pinwire::DecodeStatus::Ok && decoded.message.response.requestId != id) {
            answer.erase(answer.begin(), answer.begin() + static_cast<long>(decoded.consumed));
            decoded = pinwire::decode(answer);
        }
        if (decoded.status == pinwire::DecodeStatus::NeedMore) {
            // The mistake: the whole frame is expected from one read.
            if (mistake() == "one-read") {
                ::close(fd);
                link.lastError =
                    ascii(peer + " sent an answer cut off after " + std::to_string(answer.size()) + " bytes");
                return 24;
            }
            continue;
        }
        if (decoded.status == pinwire::DecodeStatus::Incomplete && mistake() == "incomplete-as-success") {
            // The mistake: a missing field reads as 0.
            ::close(fd);
            fillResponse(response, decoded.message.response);
            return 0;
        }
        ::close(fd);
        if (decoded.status != pinwire::DecodeStatus::Ok) {
            link.lastError = ascii(peer + " sent a malformed frame: " + decoded.reason);
            return 24;
        }
        fillResponse(response, decoded.message.response);
        return 0;
    }
}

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

HRESULT STDMETHODCALLTYPE getStatus(void* self, int32_t* value)
{
    if (!value)
        return mistake() == "no-error-info" ? E_POINTER : fail(E_POINTER, u"Get_Status needs somewhere to write");
    *value = static_cast<Packet*>(self)->status;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getCommandResult(void* self, int32_t* value)
{
    if (!value)
        return E_POINTER;
    *value = static_cast<Packet*>(self)->commandResult;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getTextResponse(void* self, BSTR* value)
{
    if (!value)
        return E_POINTER;
    auto* packet = static_cast<Packet*>(self);
    BSTR own = mistake() == "field-from-field" ? packet->receipt : packet->text;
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

HRESULT STDMETHODCALLTYPE getReceiptData(void* self, BSTR* value)
{
    if (!value)
        return E_POINTER;
    BSTR own = static_cast<Packet*>(self)->receipt;
    *value = SysAllocStringLen(own, SysStringLen(own));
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
        const bool swapped = mistake() == "swapped-getters";
        t[15] = reinterpret_cast<void*>(swapped ? &getCommandResult : &getStatus);
        t[23] = reinterpret_cast<void*>(swapped ? &getStatus : &getCommandResult);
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
    if (mistake() != "qi-no-addref")
        addRef(self);
    *out = self;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE initResources(void* self, int32_t* result)
{
    if (!result)
        return E_POINTER;
    // The mistake: a flag that says the terminal is in use, which FreeResources never clears.
    static bool inUse = false;
    if (mistake() == "init-once" && inUse) {
        static_cast<Link*>(self)->lastError = u"the terminal is in use by another link";
        *result = static_cast<Link*>(self)->lastResult = 3;
        return S_OK;
    }
    inUse = true;
    static_cast<Link*>(self)->initialised = true;
    *result = static_cast<Link*>(self)->lastResult = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE exchange(void* self, ISAPacket** request, ISAPacket** response, int32_t timeout,
                                   int32_t* result)
{
    auto* link = static_cast<Link*>(self);
    if (!request || !response || !*request || !*response || !result)
        return fail(E_POINTER, u"Exchange needs a request, a response and a result");
    if (!link->initialised) {
        if (mistake() == "fail-without-info" || mistake() == "no-error-info")
            return E_FAIL;
        if (mistake() == "exception")
            throw std::runtime_error("the link is not initialised");
        link->lastError = u"not initialised";
        *result = link->lastResult = 1;
        return S_OK;
    }
    *result = link->lastResult =
        askTerminal(*link, *reinterpret_cast<Packet*>(*request), *reinterpret_cast<Packet*>(*response), timeout);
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
    auto* link = static_cast<Link*>(self);
    static std::u16string first; // the words of the first failure asked about
    if (first.empty())
        first = link->lastError;
    const std::u16string& words = mistake() == "no-error-info"       ? std::u16string()
                                  : mistake() == "stale-description" ? first
                                                                     : link->lastError;
    *text = SysAllocStringLen(words.data(), static_cast<UINT>(words.size()));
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

#ifdef BROKEN_MISSPELT_LINK
// One digit off the contract's {5EABB9F7-5AEE-304B-86C1-D620EDE4533F}.
const CLSID kLink = {0x5EABB9F7, 0x5AEE, 0x304B, {0x86, 0xC1, 0xD6, 0x20, 0xED, 0xE4, 0x53, 0x3E}};
#else
const CLSID kLink = CLSID_NorbexLink;
#endif
const CLSID kServed[] = {kLink, CLSID_SAPacket};

} // namespace

#ifdef BROKEN_NO_CLASS_OBJECT
// Not exported: the writer forgot COMRT_API on it.
[[maybe_unused]] static
#else
extern "C" COMRT_API
#endif
    HRESULT
    DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    const bool link = same(clsid, kLink);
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
