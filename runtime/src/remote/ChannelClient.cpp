// The client's side of a channel: the server's hello, creations and queries
// asked of it, and the proxies it hands out for the objects it lends.
#include "Channel.h"
#include "Proxy.h"

#include <comrt/ErrorInfo.h>

#include <utility>
#include <vector>

namespace comrt::remote {

// Reads one frame and takes it for the server's hello: magic, version and process id behind a type
// byte. On failure `why` gets a reason fit for a message. Success sets m_greeted, which
// endedUnheard() relies on.
bool Channel::awaitHello(Clock::duration bound, std::string& why)
{
    // The whole hello within the bound: a peer that sends a part of it and stops is not waited for.
    auto body = receive(Clock::now() + bound);
    if (!body) {
        why = m_why.empty() ? "ended before it answered" : m_why;
        return false;
    }
    // Offset 1 skips the frame's type byte; a hello carries no call id.
    Reader r = readerAfter(*body, 1);
    const uint32_t magic = r.u32();
    const uint16_t version = r.u16();
    r.u32(); // its process id
    // The shape is judged before the version, so a peer speaking something else is not reported as
    // a version mismatch. Bytes left over count as a wrong shape too.
    if (static_cast<FrameType>((*body)[0]) != FrameType::Hello || magic != kMagic || !r.ok() || !r.atEnd()) {
        why = "does not speak the runtime's channel protocol";
        broken(why);
        return false;
    }
    // Versions must be equal; there is no falling back to an older one.
    if (version != kVersion) {
        why = "speaks channel protocol version " + std::to_string(version) + ", this runtime version " +
              std::to_string(kVersion);
        broken(why);
        return false;
    }
    m_greeted = true;
    return true;
}

// The kinds are named from the sender's view: Yours is an object this side lent coming home, Mine
// is one of the sender's that needs a proxy here. Null comes back both for a null reference and
// for a bad one, so the caller must check the reader afterwards to tell them apart.
IUnknown* Channel::readRef(Reader& r, REFIID expected)
{
    const auto kind = static_cast<RefKind>(r.u8());
    if (!r.ok() || kind == RefKind::Null)
        return nullptr;
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    // A reference must be to what was asked for: made into anything else, its
    // first call would run past the end of another interface's table.
    if (!r.ok() || (kind != RefKind::Yours && kind != RefKind::Mine) || iid != expected) {
        r.fail();
        return nullptr;
    }
    if (kind == RefKind::Yours) {
        const auto it = m_lent.find(id);
        IUnknown* part = it == m_lent.end() ? nullptr : partOf(it->second, iid);
        if (!part) {
            r.fail();
            return nullptr;
        }
        // The lent table keeps its own reference to the part; this one belongs to the caller.
        part->AddRef();
        return part;
    }
    const InterfaceInfo* info = interfaceFor(iid);
    const uint16_t told = r.u16();
    if (!info || told > COMRT_MAX_SLOTS) {
        r.fail();
        return nullptr;
    }
    std::vector<std::pair<GUID, bool>> offers;
    for (uint16_t i = 0; i < told && r.ok(); ++i) {
        const GUID known = r.guid();
        const bool offered = r.flag();
        // Only what this side could marshal is worth keeping.
        if (interfaceFor(known))
            offers.emplace_back(known, offered);
    }
    // The whole list of offers is read before m_proxies is touched, so a message cut short leaves
    // no half-made proxy behind.
    if (!r.ok())
        return nullptr;
    // One proxy stands for one remote id: an object received twice gives the same proxy, which
    // keeps COM's identity rule.
    Proxy*& proxy = m_proxies[id];
    if (!proxy)
        proxy = new Proxy(shared_from_this(), id);
    for (const auto& [known, offered] : offers)
        proxy->offers[known] = offered;
    // Mirrors the count writeRef raised on the other side, and is given back in one message by
    // proxyGone. The addRef after it is the caller's local reference, a separate count.
    ++proxy->remoteRefs;
    proxy->addRef();
    return reinterpret_cast<IUnknown*>(proxy->part(*info));
}

// Gives back the peer's references as a count rather than a plain "gone". If the peer lends the
// object a third time while a release of 2 is under way, its count goes 3 - 2 = 1 and the object
// stays alive.
void Channel::proxyGone(Proxy& proxy)
{
    // The table holds bare pointers, so the entry must go even when the channel is dead and
    // nothing is sent.
    m_proxies.erase(proxy.remoteId);
    if (m_dead || proxy.remoteRefs == 0)
        return;
    Writer w(FrameType::Release);
    w.u64(proxy.remoteId);
    w.u32(proxy.remoteRefs);
    send(w.finish());
}

comrt::ComPtr<IErrorInfo> Channel::readErrorInfo(Reader& r)
{
    if (!r.flag())
        return {};
    const auto description = r.text();
    const auto source = r.text();
    const GUID guid = r.guid();
    comrt::ComPtr<ICreateErrorInfo> create;
    // All fields are read before this point, so failing to create the error object loses only the
    // error text; the reader still stands at the end of the reply.
    if (!r.ok() || FAILED(CreateErrorInfo(create.put())))
        return {};
    create->SetDescription(const_cast<LPOLESTR>(description.value_or(u"").c_str()));
    create->SetSource(const_cast<LPOLESTR>(source.value_or(u"").c_str()));
    create->SetGUID(guid);
    comrt::ComPtr<IErrorInfo> info;
    create.as(info);
    return info;
}

// Sends a Create and reads its reply in the order handleCreate writes it: status, reference, error
// information. `*out` is set only once the whole reply has checked out.
HRESULT Channel::create(REFCLSID clsid, REFIID iid, void** out)
{
    *out = nullptr;
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (!stillThere())
        return CO_E_SERVER_EXEC_FAILURE;
    if (!interfaceFor(iid))
        return E_NOINTERFACE; // no proxy could be made for it
    // The description goes ahead of the request, so the server knows the interface by the time it
    // reads the id.
    ensureDescribed(iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Create);
    w.u32(callId);
    w.guid(clsid);
    w.guid(iid);
    const auto body = ask(w, callId, Clock::now() + kCreateBound);
    auto failed = [&] {
        return Channel::failed(m_cancelled ? RPC_E_CALL_CANCELED : CO_E_SERVER_EXEC_FAILURE,
                               "the creation of " + toString(clsid));
    };
    if (!body)
        return failed();
    // Skips 5 bytes: the type byte and the 4 of the call id.
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    // readRef returns an owned reference; attach takes it over without another AddRef, and the
    // early returns below release it.
    auto object = comrt::ComPtr<IUnknown>::attach(readRef(r, iid));
    const auto info = readErrorInfo(r);
    if (!readWhole(r, "a creation"))
        return failed();
    if (FAILED(hr) && object) {
        broken("failed a creation and handed out an object all the same");
        return failed();
    }
    if (info)
        SetErrorInfo(0, info.get());
    if (SUCCEEDED(hr) && !object)
        return E_UNEXPECTED;
    *out = object.detach();
    return hr;
}

// Only asks whether the object offers the interface: the reply holds a status and no reference, so
// no remote count changes.
HRESULT Channel::query(Proxy& proxy, const InterfaceInfo& info)
{
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (!stillThere())
        return RPC_S_SERVER_UNAVAILABLE;
    ensureDescribed(info.iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Query);
    w.u32(callId);
    w.u64(proxy.remoteId);
    w.guid(info.iid);
    // Sending and waiting are kept apart here to tell the failures apart: nothing went out, a part
    // went out, or the request went out and no reply came.
    if (!send(w.finish()))
        return m_sentPart ? failed(RPC_S_CALL_FAILED_DNE, "a query for " + interfaceName(info.iid))
                          : RPC_S_SERVER_UNAVAILABLE;
    const auto body = awaitReply(callId, {});
    if (!body)
        return failed(lost(), "a query for " + interfaceName(info.iid));
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    return readWhole(r, "a query") ? hr : failed(RPC_S_CALL_FAILED, "a query for " + interfaceName(info.iid));
}

} // namespace comrt::remote
