// Message texts for the status codes the runtime itself produces, worded as the
// Windows message tables word them, so that logs read the same on both systems.
#include <comrt/com.h>

namespace {

struct StatusText {
    HRESULT status;
    const char* text;
};

constexpr StatusText kTexts[] = {
    {S_OK, "The operation completed successfully."},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_INVALIDVALUE, "Invalid value for registry"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {CO_E_DLLNOTFOUND, "DLL for class not found"},
    {CO_E_ERRORINDLL, "Error in the DLL"},
    {CO_E_OBJNOTREG, "Object is not registered"},
    {CO_E_OBJISREG, "Object is already registered"},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
    {RPC_E_SERVER_DIED, "The callee (server [not server application]) is not available and disappeared; all "
                        "connections are invalid. The call may have executed."},
    {RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_CALL_REJECTED, "Call was rejected by callee."},
    {RPC_S_CALL_FAILED, "The remote procedure call failed."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
};

} // namespace

extern "C" const char* CoGetStatusText(HRESULT hr) noexcept
{
    for (const auto& entry : kTexts)
        if (entry.status == hr)
            return entry.text;
    return nullptr;
}
