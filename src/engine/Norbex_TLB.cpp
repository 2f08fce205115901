#include "Norbex_TLB.h"

#include "ConnectorError.h"

namespace {

// So that a connector hosted in a process of its own can be called: before its
// server starts, which is told what this process marshals.
void makeMarshallable()
{
    static const bool marshallable = (norbex::registerMarshalling(), true);
    (void)marshallable;
}

template <class I>
comrt::ComPtr<I> create(REFCLSID clsid)
{
    makeMarshallable();
    comrt::ComPtr<IUnknown> object;
    SetErrorInfo(0, nullptr);
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IUnknown::kIid, object.putVoid());
    if (FAILED(hr))
        throw ConnectorError::fromCreation(hr);
    return Query<I>(object);
}

} // namespace

comrt::ComPtr<INorbexLink> CoNorbexLink::Create() { return create<INorbexLink>(CLASS_NorbexLink); }

comrt::ComPtr<ISAPacket> CoSAPacket::Create() { return create<ISAPacket>(CLASS_SAPacket); }

void PrepareConnector()
{
    makeMarshallable();
    CoPrepareClass(CLASS_NorbexLink);
}
