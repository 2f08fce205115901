#pragma once

#include <comrt/com.h>

namespace comrt {

// The class object registered in this process for `clsid` (CoRegisterClassObject),
// REGDB_E_CLASSNOTREG when there is none.
HRESULT registeredClassObject(REFCLSID clsid, REFIID riid, void** object);

} // namespace comrt
