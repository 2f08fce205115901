// The contract's marshalling, apart: its C++ declarations and the C view the
// checks use do not share a translation unit.
#undef CINTERFACE // the checks' C view; this file is the C++ one
#include <norbex/Contract.h>

namespace check {

void registerContractMarshalling() { norbex::registerMarshalling(); }

} // namespace check
