// The connector as this program calls it: the contract, and the two creators
// that make its objects.
#pragma once

#include <norbex/Contract.h>

#include <comrt/ComPtr.h>

// Creates a link object; raises ConnectorError when it cannot.
struct CoNorbexLink {
    static comrt::ComPtr<INorbexLink> Create();
};

// Creates a packet object; raises ConnectorError when it cannot.
struct CoSAPacket {
    static comrt::ComPtr<ISAPacket> Create();
};

// Starts what the first creation would wait for (a Wine host booting its
// prefix), without waiting for it; whatever goes wrong is left to that creation.
void PrepareConnector();
