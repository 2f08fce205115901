// Starting local servers: the runtime's host program for a hosted library, or
// a server program, each on a private socket pair, reused by the same thread
// for as long as it lives and answers.
#pragma once

#include "Registry.h"

#include <comrt/com.h>

namespace comrt::remote {

// A class object for `lookup`'s out-of-process class, its server started (or
// reused); CO_E_SERVER_EXEC_FAILURE, with the reason in the error info, when it
// cannot be started.
HRESULT remoteClassObject(registry::Lookup& lookup, REFCLSID clsid, REFIID riid, void** object);

// Starts `lookup`'s server for this thread ahead of its first use, without
// waiting for it: a Wine host (S_OK), which boots its prefix and gets `clsid`
// ready; S_FALSE for any other server, which starts fast enough when first used.
HRESULT prepareServer(registry::Lookup& lookup, REFCLSID clsid);

// Ends this thread's channels, waiting for their servers (the thread's last
// apartment membership ends).
void closeThreadChannels();

} // namespace comrt::remote
