// The failure raised when a connector call, a creation or an interface query
// fails at the framework level (a negative status), as opposed to a result code.
#pragma once

#include <comrt/ComPtr.h>
#include <comrt/com.h>

#include <stdexcept>
#include <string>
#include <type_traits>

class ConnectorError : public std::runtime_error {
public:
    ConnectorError(HRESULT status, const std::string& message) : std::runtime_error(message), m_status(status) {}

    HRESULT status() const { return m_status; }

    // Message for a failed operation: the thread's error description, else the
    // status text, else "OLE error XXXXXXXX". Takes the thread's error info.
    static ConnectorError fromCall(HRESULT status);
    // Message for a failed creation: the status text, else "OLE error XXXXXXXX".
    static ConnectorError fromCreation(HRESULT status);
    static ConnectorError interfaceNotSupported();

private:
    HRESULT m_status;
};

// Drops trailing characters with codes 0 to 32 and full stops.
std::string TrimMessage(std::string text);

// Raises for a negative status; zero and positive ones count as success.
inline void Check(HRESULT status)
{
    if (FAILED(status))
        throw ConnectorError::fromCall(status);
}

// Makes one connector call and checks its status. The thread's error
// information is emptied first, so that a failure is described by what this
// call published and never by what an earlier one left behind.
template <class Call>
requires std::is_invocable_r_v<HRESULT, Call>
void Check(Call call)
{
    SetErrorInfo(0, nullptr);
    Check(call());
}

// Queries another interface; raises ConnectorError "Interface not supported".
template <class U, class T>
comrt::ComPtr<U> Query(const comrt::ComPtr<T>& object)
{
    comrt::ComPtr<U> out;
    if (FAILED(object.as(out)) || !out)
        throw ConnectorError::interfaceNotSupported();
    return out;
}
