/*
 * Gives an object of the peer's a local COM face. A caller's interface pointer points at an
 * InterfaceProxy, whose owner leads to the Proxy holding the count and the parts. QueryInterface
 * looks for a part, then for what the peer has told, then asks the channel; described methods
 * reach Channel::invoke through proxyCall. The parts share one count, so the release that ends it
 * frees them together.
 */
#include "Proxy.h"

#include "../guard.h"
#include "Channel.h"

namespace comrt::remote {

Proxy::Proxy(std::shared_ptr<Channel> owner, uint64_t id) : channel(std::move(owner)), remoteId(id)
{
    // Made up front, so a query for IUnknown finds this part without asking the channel and yields
    // the same pointer each time.
    part(*findInterface(IUnknown::kIid)); // the identity
}

Proxy::~Proxy() = default;

ULONG Proxy::release()
{
    const ULONG count = --m_refs;
    if (count == 0) {
        channel->proxyGone(*this);
        delete this;
    }
    return count;
}

InterfaceProxy* Proxy::part(const InterfaceInfo& info)
{
    auto& part = m_parts[info.iid];
    if (!part)
        part.reset(new InterfaceProxy{info.vtable.data(), this, &info});
    return part.get();
}

InterfaceProxy* Proxy::existingPart(REFIID iid) const
{
    const auto it = m_parts.find(iid);
    return it == m_parts.end() ? nullptr : it->second.get();
}

Proxy* proxyOf(IUnknown* p)
{
    // Every proxy's vtable starts with this runtime's own QueryInterface.
    if (!p || (*reinterpret_cast<void* const* const*>(p))[0] != reinterpret_cast<void*>(&proxyQueryInterface))
        return nullptr;
    return reinterpret_cast<InterfaceProxy*>(p)->owner;
}

HRESULT STDMETHODCALLTYPE proxyQueryInterface(InterfaceProxy* self, REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return guard([&] {
        Proxy& proxy = *self->owner;
        InterfaceProxy* part = proxy.existingPart(riid);
        if (!part) {
            const InterfaceInfo* info = proxy.channel->interfaceFor(riid);
            if (!info)
                return E_NOINTERFACE; // nothing could marshal it
            // A false entry refuses, a true one makes the part without a query, and no entry asks
            // the peer.
            if (const auto told = proxy.offers.find(riid); told != proxy.offers.end()) {
                if (!told->second)
                    return E_NOINTERFACE;
            } else if (HRESULT hr = proxy.channel->query(proxy, *info); FAILED(hr)) {
                // Other failures are not remembered, so a later query asks again.
                if (hr == E_NOINTERFACE)
                    proxy.offers[riid] = false; // refused stays refused, without asking again
                return hr;
            }
            part = proxy.part(*info);
        }
        proxy.addRef();
        *out = part;
        return S_OK;
    });
}

ULONG STDMETHODCALLTYPE proxyAddRef(InterfaceProxy* self) { return self->owner->addRef(); }

ULONG STDMETHODCALLTYPE proxyRelease(InterfaceProxy* self) { return self->owner->release(); }

HRESULT STDMETHODCALLTYPE proxyNotImplemented(InterfaceProxy*) { return E_NOTIMPL; }

void proxyCall(ffi_cif*, void* result, void** args, void* method)
{
    // libffi passes pointers to the arguments: args[0] points to the interface pointer, and the
    // method's own start at args + 1.
    const auto& self = **static_cast<InterfaceProxy**>(args[0]);
    const HRESULT hr =
        guard([&] { return self.owner->channel->invoke(self, *static_cast<const MethodInfo*>(method), args + 1); });
    *static_cast<ffi_sarg*>(result) = hr;
}

} // namespace comrt::remote
