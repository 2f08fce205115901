// The interfaces a channel can marshal: this process's own declarations,
// told to the peer once each, and what the peer describes, checked before use.
#include "Channel.h"

namespace comrt::remote {

const InterfaceInfo* Channel::interfaceFor(REFIID iid) const
{
    if (const InterfaceInfo* own = findInterface(iid))
        return own;
    if (m_side == Side::Server)
        if (const auto it = m_peerInterfaces.find(iid); it != m_peerInterfaces.end())
            return it->second.get();
    return nullptr;
}

void Channel::describeAll()
{
    for (const InterfaceInfo* info : allInterfaces())
        ensureDescribed(info->iid);
}

void Channel::handleDescribe(Reader& r)
{
    const auto d = readDescription(r);
    if (!d || !r.atEnd())
        return broken("described an interface that cannot be marshalled");
    if (d->iid == IUnknown::kIid || d->iid == IDispatch::kIid || m_peerInterfaces.count(d->iid))
        return broken("described an interface twice or a built-in one");
    if (m_peerInterfaces.size() >= kMaxPeerInterfaces || m_peerMethods + d->methods.size() > kMaxPeerMethods)
        return broken("described more interfaces than a channel takes");
    m_peerMethods += d->methods.size();
    if (const InterfaceInfo* own = findInterface(d->iid)) {
        // Both know it: they must agree on every slot, or calls would be read as what they are not.
        if (!sameDescription(*own, d->slotCount, d->methods))
            return broken("described " + toString(d->iid) + " unlike this process declares it");
        m_peerInterfaces.emplace(d->iid, nullptr);
        m_described.insert(d->iid);
        return;
    }
    if (m_side == Side::Client) {
        // A server's description only says that it offers the interface: the
        // client marshals nothing it did not declare itself.
        m_peerInterfaces.emplace(d->iid, nullptr);
        return;
    }
    auto info = buildInterface(d->iid, d->slotCount, d->methods);
    if (!info)
        return broken("described an interface that cannot be marshalled here");
    m_peerInterfaces.emplace(d->iid, std::move(info));
    m_described.insert(d->iid);
}

void Channel::ensureDescribed(REFIID iid)
{
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || m_described.count(iid))
        return;
    const InterfaceInfo* info = findInterface(iid);
    if (!info)
        return;
    m_described.insert(iid);
    for (const COMRT_METHOD& m : info->methods)
        for (uint32_t i = 0; i < m.argCount; ++i)
            if (m.args[i].kind == COMRT_ARG_INTERFACE || m.args[i].kind == COMRT_ARG_INOUT_INTERFACE)
                ensureDescribed(m.args[i].iid);
    Writer w(FrameType::Describe);
    COMRT_INTERFACE d{info->iid, info->slotCount, static_cast<uint32_t>(info->methods.size()), nullptr};
    writeDescription(w, d, info->methods);
    send(w.finish());
}

} // namespace comrt::remote
