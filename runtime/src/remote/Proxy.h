// A proxy stands in this process for an object of the peer's: one Proxy per
// remote object (its identity), with one interface part per interface asked
// for. Its count is local; the remote object is released with the proxy.
#pragma once

#include "Interfaces.h"

#include <atomic>
#include <map>
#include <memory>

namespace comrt::remote {

class Channel;
class Proxy;

// What an interface pointer to a proxy points at: the vtable pointer first.
struct InterfaceProxy {
    void* const* vtable;
    Proxy* owner;
    const InterfaceInfo* info;
};

class Proxy {
public:
    Proxy(std::shared_ptr<Channel> channel, uint64_t remoteId);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    ULONG addRef() { return ++m_refs; }
    ULONG release();

    // The part for `info`'s interface, made on first use (no reference added).
    InterfaceProxy* part(const InterfaceInfo& info);
    InterfaceProxy* existingPart(REFIID iid) const;

    const std::shared_ptr<Channel> channel;
    const uint64_t remoteId;
    uint32_t remoteRefs = 0; // references the peer holds for us on the object
    bool followed = false;   // a front end follows its line (CoGetLineRecord): its calls go into the record
    // What the peer said, when it lent the object, of the interfaces both sides
    // know: whether the object offers each. Asked again for no other.
    std::map<IID, bool, IidLess> offers;

private:
    std::atomic<ULONG> m_refs{0};
    std::map<IID, std::unique_ptr<InterfaceProxy>, IidLess> m_parts;
};

// The proxy behind `p` when `p` is an interface part of one, else null.
Proxy* proxyOf(IUnknown* p);

// The vtable slots every proxy shares.
HRESULT STDMETHODCALLTYPE proxyQueryInterface(InterfaceProxy* self, REFIID riid, void** out);
ULONG STDMETHODCALLTYPE proxyAddRef(InterfaceProxy* self);
ULONG STDMETHODCALLTYPE proxyRelease(InterfaceProxy* self);
// A slot without a described method: nothing is late-bound or marshalled there.
HRESULT STDMETHODCALLTYPE proxyNotImplemented(InterfaceProxy* self);
// A described method's slot (a libffi closure).
void proxyCall(ffi_cif* cif, void* result, void** args, void* method);

} // namespace comrt::remote
