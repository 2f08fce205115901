/*
 * Turns a failed HRESULT into a ConnectorError with readable text. After a failed call the
 * description left in the thread's error information wins, and the status text is the fallback; a
 * failed creation uses the status alone. Either text is trimmed first, so one of only blanks and
 * dots counts as missing.
 */
#include <comrt/BStr.h>
#include <comrt/ComPtr.h>
#include <comrt/ConnectorError.h>
#include <comrt/WideText.h>

#include <cstdio>

namespace comrt {

namespace {

std::string statusMessage(HRESULT status)
{
    const char* text = CoGetStatusText(status);
    std::string message = trimMessage(text ? text : "");
    if (message.empty()) {
        char fallback[32];
        // The cast prints a negative status as eight hex digits: E_FAIL gives "OLE error
        // 80004005".
        std::snprintf(fallback, sizeof fallback, "OLE error %.8X", static_cast<unsigned>(status));
        message = fallback;
    }
    return message;
}

std::string errorInfoMessage()
{
    ComPtr<IErrorInfo> info;
    // This empties the thread's slot, so a second call finds no description.
    if (GetErrorInfo(0, info.put()) != S_OK || !info)
        return {};
    BStr description;
    if (FAILED(info->GetDescription(description.put())))
        return {};
    return trimMessage(toLocal8Bit(description.view()));
}

} // namespace

std::string trimMessage(std::string text)
{
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        // Compared unsigned, so bytes above 127 of non-ASCII text are kept.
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

ConnectorError ConnectorError::fromCreation(HRESULT status) { return ConnectorError(status, statusMessage(status)); }

ConnectorError ConnectorError::interfaceNotSupported()
{
    return ConnectorError(E_NOINTERFACE, "Interface not supported");
}

} // namespace comrt
