#include "ConnectorError.h"

#include <comrt/ErrorInfo.h>
#include <comrt/WideText.h>

#include <cstdio>

namespace {

std::string statusMessage(HRESULT status)
{
    const char* text = CoGetStatusText(status);
    std::string message = TrimMessage(text ? text : "");
    if (message.empty()) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "OLE error %.8X", static_cast<unsigned>(status));
        message = fallback;
    }
    return message;
}

std::string errorInfoMessage()
{
    const auto info = comrt::takeErrorInfo();
    return info ? TrimMessage(comrt::toLocal8Bit(info->description)) : std::string();
}

} // namespace

std::string TrimMessage(std::string text)
{
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last > 32 && last != '.')
            break;
        text.pop_back();
    }
    return text;
}

ConnectorError ConnectorError::fromCall(HRESULT status)
{
    std::string message = errorInfoMessage();
    if (message.empty())
        message = statusMessage(status);
    return ConnectorError(status, message);
}

ConnectorError ConnectorError::fromCreation(HRESULT status)
{
    // What the creation published does not go into its message, nor may it
    // stay behind to describe a later failure.
    SetErrorInfo(0, nullptr);
    return ConnectorError(status, statusMessage(status));
}

ConnectorError ConnectorError::interfaceNotSupported()
{
    return ConnectorError(E_NOINTERFACE, "Interface not supported");
}
