/*
 * Registers two COM class factories in the process, so that code creating a link or a packet gets
 * objects driven by a Connector's script. The objects share that Connector: a recorded operation
 * is noted in `calls` first, then looked up in `failures`, and scripted values are handed out only
 * if that lookup does not fail. Exchange also copies the scripted response into the response
 * packet, from where the packet's getters read it. Factories, links and packets hold a plain
 * reference to the Connector, so it must outlive them.
 */
#include "FakeConnector.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>

#include <stdexcept>

namespace fake {

namespace {

// Shared by every Connector in the process. Constructors raise them and destructors lower them, so
// a reference that is never released shows up as a count that stays above zero.
int g_links = 0;
int g_packets = 0;

// Returns the scripted failure of `operation` (with its error info), or S_OK.
HRESULT failureOf(const Script& script, const std::string& operation)
{
    const auto it = script.failures.find(operation);
    if (it == script.failures.end())
        return S_OK;
    // Without a description only the bare status goes back, and no error info is published for it.
    if (it->second.description.empty())
        return it->second.status;
    return comrt::publishError(it->second.status, it->second.description);
}

class Packet final : public comrt::DispatchObject<ISAPacket> {
public:
    // Counting in the constructor covers both ways a packet is made: by the factory and by
    // Link::change.
    explicit Packet(Connector& owner) : m_owner(owner) { ++g_packets; }
    ~Packet() override { --g_packets; }

    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t value) override
    {
        m_owner.calls.push_back({"Set_OperationCode", {value}, {}});
        return failureOf(m_owner.script, "Set_OperationCode");
    }
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR value) override
    {
        // A null BSTR counts as an empty string. Taking the length from SysStringLen keeps any
        // embedded null characters in the recorded text.
        const auto text = value ? std::u16string_view(value, SysStringLen(value)) : std::u16string_view();
        m_owner.calls.push_back({"Set_TerminalID", {}, std::u16string(text)});
        return failureOf(m_owner.script, "Set_TerminalID");
    }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t* value) override
    {
        // With writeIntegers false the call still returns S_OK but leaves `*value` alone, so the
        // caller sees whatever it had put there beforehand.
        return read("Get_Status", [&] {
            if (m_owner.script.writeIntegers)
                *value = m_response.status;
        });
    }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t* value) override
    {
        return read("Get_CommandResult", [&] {
            if (m_owner.script.writeIntegers)
                *value = m_response.commandResult;
        });
    }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR* value) override
    {
        return read("Get_TextResponse", [&] { comrt::copyToBstr(m_response.text, value); });
    }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR* value) override
    {
        return read("Get_ReceiptData", [&] { comrt::copyToBstr(m_response.receipt, value); });
    }

    // Holds zeros and empty texts until Link::Exchange copies the script's response in, so a
    // packet read before that answers with the defaults.
    Response m_response;

private:
    // Common path of the getters. The call is recorded even when it is scripted to fail, and
    // `fill` is then skipped, leaving the out-argument untouched.
    template <class F>
    HRESULT read(const char* name, F fill)
    {
        m_owner.calls.push_back({name, {}, {}});
        if (HRESULT hr = failureOf(m_owner.script, name); FAILED(hr))
            return hr;
        fill();
        return S_OK;
    }
    Connector& m_owner;
};

class Link final : public comrt::DispatchObject<INorbexLink, NorbexInterface> {
public:
    explicit Link(Connector& owner) : m_owner(owner) { ++g_links; }
    ~Link() override { --g_links; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) noexcept override
    {
        // Only the presence of the key matters here: the status and description stored under it
        // are not used. COM requires the out-pointer to be null when an interface is refused.
        if (riid == NorbexInterface::kIid && m_owner.script.failures.count("NorbexInterface")) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return DispatchObject::QueryInterface(riid, object);
    }

    HRESULT STDMETHODCALLTYPE InitResources(int32_t* result) override
    {
        return call("InitResources", {}, result, m_owner.script.initResult);
    }
    HRESULT STDMETHODCALLTYPE SetChannelTerminalParam(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f,
                                                      int32_t* result) override
    {
        return call("SetChannelTerminalParam", {a, b, c, d, e, f}, result, m_owner.script.channelResult);
    }
    HRESULT STDMETHODCALLTYPE Exchange(ISAPacket** request, ISAPacket** response, int32_t timeout,
                                       int32_t* result) override
    {
        m_owner.calls.push_back({"Exchange", {timeout}, {}});
        // Runs after the call is recorded but before the script is consulted, so the callback can
        // still change the failure, packet changes, response or result of this same exchange.
        if (m_owner.script.duringExchange)
            m_owner.script.duringExchange();
        if (HRESULT hr = failureOf(m_owner.script, "Exchange"); FAILED(hr))
            return hr;
        change(request, m_owner.script.requestChange);
        // Must come before the response is copied, so that a replacement packet receives it. After
        // Clear the slot is null and nothing is copied. The cast below relies on the packet being
        // this file's own class.
        change(response, m_owner.script.responseChange);
        if (*response)
            static_cast<Packet*>(*response)->m_response = m_owner.script.response;
        *result = m_owner.script.exchangeResult;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeResources() override
    {
        m_owner.calls.push_back({"FreeResources", {}, {}});
        return failureOf(m_owner.script, "FreeResources");
    }
    HRESULT STDMETHODCALLTYPE GetErrorDescription(BSTR* text) override
    {
        m_owner.calls.push_back({"GetErrorDescription", {}, {}});
        if (HRESULT hr = failureOf(m_owner.script, "GetErrorDescription"); FAILED(hr))
            return hr;
        return comrt::copyToBstr(m_owner.script.description, text);
    }

private:
    // Common path of the calls that return a result code. A framework failure comes back as the
    // HRESULT with `*result` unwritten; otherwise an initResult of 5 gives S_OK with `*result` 5.
    HRESULT call(const char* name, std::vector<int64_t> numbers, int32_t* result, int32_t code)
    {
        m_owner.calls.push_back({name, std::move(numbers), {}});
        if (HRESULT hr = failureOf(m_owner.script, name); FAILED(hr))
            return hr;
        *result = code;
        return S_OK;
    }
    // A replacement is made directly, not through the factory, so it does not count towards
    // failingPacket. detach() passes its one reference to the slot, and the caller must release
    // it.
    void change(ISAPacket** slot, PacketChange how)
    {
        if (how == PacketChange::Keep)
            return;
        // In/out rule: the callee releases what it replaces.
        if (*slot)
            (*slot)->Release();
        *slot = how == PacketChange::Replace ? comrt::make<Packet>(m_owner).detach() : nullptr;
    }
    Connector& m_owner;
};

template <class Made>
class Factory final : public comrt::Object<IClassFactory> {
public:
    Factory(Connector& owner, const char* failure) : m_owner(owner), m_failure(failure) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Counts failed creations too, but not refused aggregation, which returns earlier.
        ++m_created;
        // With failingPacket 2, the first packet is made, the second fails with
        // failures["CreatePacket"] and the third is made again. Links ignore the count: each
        // creation fails for as long as "CreateLink" is in the map.
        const bool failing = std::string(m_failure) == "CreateLink" || m_created == m_owner.script.failingPacket;
        if (failing)
            if (HRESULT hr = failureOf(m_owner.script, m_failure); FAILED(hr))
                return hr;
        // The temporary pointer drops its reference at the end of the statement, so the caller's
        // is the only one left. If the interface is refused, the object is destroyed here.
        return comrt::make<Made>(m_owner)->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Connector& m_owner;
    const char* m_failure;
    int m_created = 0;
};

DWORD registerFactory(REFCLSID clsid, comrt::ComPtr<IClassFactory> factory)
{
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        throw std::logic_error("a fake connector is registered already");
    return cookie;
}

} // namespace

// The factories only store `*this`, and `script` and `calls` are declared before the cookies, so
// both exist by the time a factory can be used.
Connector::Connector()
    : m_linkCookie(registerFactory(CLASS_NorbexLink, comrt::make<Factory<Link>>(*this, "CreateLink"))),
      m_packetCookie(registerFactory(CLASS_SAPacket, comrt::make<Factory<Packet>>(*this, "CreatePacket")))
{
}

Connector::~Connector()
{
    // Stops new creations before `script` and `calls` are destroyed.
    CoRevokeClassObject(m_linkCookie);
    CoRevokeClassObject(m_packetCookie);
}

// Returns a copy of the earliest call of that name; later ones have to be looked for in `calls`.
std::optional<Call> Connector::find(const std::string& name) const
{
    for (const auto& call : calls)
        if (call.name == name)
            return call;
    return std::nullopt;
}

int Connector::liveLinks() { return g_links; }
int Connector::livePackets() { return g_packets; }

} // namespace fake
