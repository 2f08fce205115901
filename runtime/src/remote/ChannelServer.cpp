// The server's side of a channel: its hello, the creations, queries and
// releases it answers, and the objects it lends the client.
#include "../activation.h"
#include "Channel.h"
#include "Proxy.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>

#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

namespace comrt::remote {

// The hello has to be the first frame, since awaitHello accepts nothing else in its place; the
// descriptions follow. describeAll returns nothing, so a break during it shows only in m_dead.
bool Channel::sayHello()
{
    Writer w(FrameType::Hello);
    w.u32(kMagic);
    w.u16(kVersion);
    w.u32(static_cast<uint32_t>(::getpid()));
    if (!send(w.finish()))
        return false;
    describeAll();
    return !m_dead;
}

// Remembers both answers, so an object is asked once per interface while it stays lent, and a
// refusal holds for that time too. The pointer returned is borrowed: `lent` owns the reference,
// and a caller that hands it on must AddRef.
IUnknown* Channel::partOf(Lent& lent, REFIID iid)
{
    if (const auto part = lent.parts.find(iid); part != lent.parts.end())
        return part->second.get();
    if (lent.lacks.count(iid))
        return nullptr;
    comrt::ComPtr<IUnknown> asked;
    if (FAILED(lent.identity->QueryInterface(iid, asked.putVoid())) || !asked) {
        lent.lacks.insert(iid);
        return nullptr;
    }
    return lent.parts.emplace(iid, std::move(asked)).first->second.get();
}

void Channel::serve(DllGetClassObjectFn fallback)
{
    m_fallback = fallback;
    // The client speaks first: a hello in this very protocol version.
    if (auto body = receive()) {
        Reader r = readerAfter(*body, 1);
        const uint32_t magic = r.u32();
        const uint16_t version = r.u16();
        r.u32(); // its process id
        const bool hello = static_cast<FrameType>((*body)[0]) == FrameType::Hello && magic == kMagic &&
                           version == kVersion && r.ok() && r.atEnd();
        if (!hello) {
            std::fprintf(stderr, "comrt: the client does not speak channel protocol version %u\n", kVersion);
            broken({});
        }
    }
    while (!m_dead) {
        auto body = receive();
        if (!body)
            break;
        Reader r = readerAfter(*body, 1);
        const auto type = static_cast<FrameType>((*body)[0]);
        // Replies are picked up by awaitReply while a call is waiting. One that arrives here has
        // no call to belong to.
        if (type == FrameType::Reply || type == FrameType::Hello) {
            std::fprintf(stderr, "comrt: the client sent an answer nobody asked for\n");
            broken({});
            break;
        }
        handle(type, r);
    }
    // The client went away: everything it held goes now.
    close();
}

// Returns false before anything of the reference is written, but the caller's message already has
// its beginning, so it must be dropped and not sent.
bool Channel::writeRef(Writer& w, IUnknown* p, REFIID iid)
{
    if (!p) {
        w.u8(static_cast<uint8_t>(RefKind::Null));
        return true;
    }
    // A proxy of this very channel goes home under the peer's own id, so the peer gets its object
    // back and not a proxy to a proxy. A proxy of another channel is lent like an ordinary object.
    if (Proxy* proxy = proxyOf(p); proxy && proxy->channel.get() == this) {
        w.u8(static_cast<uint8_t>(RefKind::Yours));
        w.u64(proxy->remoteId);
        w.guid(iid);
        return true;
    }
    if (!interfaceFor(iid))
        return false; // the peer could not make a proxy of it
    comrt::ComPtr<IUnknown> identity;
    // COM promises the same IUnknown pointer for the same object whichever interface it is asked
    // through, which makes it the key for m_lentIds.
    if (FAILED(p->QueryInterface(IUnknown::kIid, identity.putVoid())) || !identity)
        return false;
    // The first object lent gets id 1 and m_nextLent becomes 2; lending it again finds id 1 and
    // leaves the counter alone.
    auto [it, fresh] = m_lentIds.emplace(identity.get(), m_nextLent);
    if (fresh)
        m_lent[m_nextLent++].identity = identity;
    Lent& lent = m_lent[it->second];
    if (!lent.parts.count(iid))
        lent.parts.emplace(iid, comrt::ComPtr<IUnknown>(p));
    ++lent.remoteRefs;
    // This sends its own frame at once, while `w` is still being filled, so the description
    // arrives before the reference that needs it.
    ensureDescribed(iid);
    w.u8(static_cast<uint8_t>(RefKind::Mine));
    w.u64(it->second);
    w.guid(iid);
    // What else it offers among the interfaces both sides know, so that the
    // peer's queries for them need no round trip.
    std::vector<std::pair<GUID, bool>> offers;
    // IDispatch is built in and never enters m_described, so the loop below would miss it.
    if (iid != IDispatch::kIid)
        offers.emplace_back(IDispatch::kIid, partOf(lent, IDispatch::kIid) != nullptr);
    for (const GUID& known : m_described)
        if (known != iid)
            offers.emplace_back(known, partOf(lent, known) != nullptr);
    writeOffers(w, offers);
    return true;
}

void Channel::handleRelease(Reader& r)
{
    const uint64_t id = r.u64();
    const uint32_t count = r.u32();
    if (!r.ok() || !r.atEnd())
        return broken("sent a malformed release");
    const auto it = m_lent.find(id);
    if (it == m_lent.end())
        return broken("released an object it was not lent");
    Lent& lent = it->second;
    // Clamped because the count is unsigned: a release of 5 against 3 held gives 0 instead of
    // wrapping round to a huge number.
    lent.remoteRefs -= std::min(count, lent.remoteRefs);
    if (lent.remoteRefs > 0)
        return;
    // Released after the tables are consistent again: its code may call back.
    Lent gone = std::move(lent);
    // The identity is read from `gone`, as `lent` was moved from. The references themselves drop
    // when `gone` leaves scope, after both tables have lost the entry.
    m_lentIds.erase(gone.identity.get());
    m_lent.erase(it);
}

// Writes a flag byte, then the description, source and GUID if the flag is 1. GetErrorInfo also
// takes the object off the thread, so it is not reported a second time.
void Channel::writeErrorInfo(Writer& w, HRESULT hr)
{
    comrt::ComPtr<IErrorInfo> info;
    if (FAILED(hr) && GetErrorInfo(0, info.put()) == S_OK && info) {
        comrt::BStr description, source;
        GUID guid{};
        info->GetDescription(description.put());
        info->GetSource(source.put());
        info->GetGUID(&guid);
        w.u8(1);
        w.text(description.view());
        w.text(source.view());
        w.guid(guid);
        return;
    }
    w.u8(0);
}

// Looks for a registered class object first and turns to the fallback only if the class is not
// registered; another failure goes back to the client as it is.
void Channel::handleCreate(Reader& r)
{
    const uint32_t callId = r.u32();
    const GUID clsid = r.guid();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("asked for a creation in a malformed message");
    // Clears what earlier work left on this thread, or a failure here could carry the text of
    // another one.
    SetErrorInfo(0, nullptr);
    comrt::ComPtr<IClassFactory> factory;
    HRESULT hr = registeredClassObject(clsid, IClassFactory::kIid, factory.putVoid());
    if (hr == REGDB_E_CLASSNOTREG && m_fallback) {
        try {
            hr = m_fallback(clsid, IClassFactory::kIid, factory.putVoid());
        } catch (...) {
            hr = CO_E_ERRORINDLL; // a plugin must not throw across its entry point
        }
    }
    comrt::ComPtr<IUnknown> object;
    // A factory call that claims success without giving a factory is turned into an error here,
    // before the null pointer could be used.
    if (SUCCEEDED(hr))
        hr = factory ? factory->CreateInstance(nullptr, iid, object.putVoid()) : CO_E_ERRORINDLL;
    if (SUCCEEDED(hr) && !object)
        hr = E_UNEXPECTED;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    // The half-written reply in `w` is abandoned, and refuse answers the call in its place.
    if (SUCCEEDED(hr) && !writeRef(w, object.get(), iid))
        return refuse(FrameType::Create, callId, E_NOINTERFACE);
    // A failed reply keeps the place of the reference, since the client reads one before the error
    // information whatever the status.
    if (FAILED(hr))
        w.u8(static_cast<uint8_t>(RefKind::Null));
    writeErrorInfo(w, hr);
    reply(w);
}

// An unknown id is answered with RPC_E_DISCONNECTED and the channel lives on; only a malformed
// message breaks it. A part found here stays in the lent entry, ready for later use.
void Channel::handleQuery(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("asked a query in a malformed message");
    HRESULT hr = RPC_E_DISCONNECTED;
    if (const auto it = m_lent.find(id); it != m_lent.end())
        hr = partOf(it->second, iid) ? S_OK : E_NOINTERFACE;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    reply(w);
}

} // namespace comrt::remote
