// The failure raised when a connector call, a creation or an interface query
// fails at the framework level (a negative status), as opposed to a result code.
#pragma once

#include <comrt/ComPtr.h>
#include <comrt/com.h>

#include <stdexcept>
#include <string>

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

// Queries another interface; raises ConnectorError "Interface not supported".
template <class U, class T>
comrt::ComPtr<U> Query(const comrt::ComPtr<T>& object)
{
    comrt::ComPtr<U> out;
    if (FAILED(object.as(out)) || !out)
        throw ConnectorError::interfaceNotSupported();
    return out;
}
