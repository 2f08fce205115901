// Publishing and reading the thread's error information from C++.
#pragma once

#include <comrt/BStr.h>
#include <comrt/ComPtr.h>

#include <optional>
#include <string>
#include <string_view>

namespace comrt {

// Publishes `description` (and `source`) as the thread's error information and
// returns `status`, so that a failing method can end with `return publishError(...)`.
inline HRESULT publishError(HRESULT status, std::u16string_view description, std::u16string_view source = {})
{
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put())))
        return status;
    const std::u16string d(description), s(source);
    create->SetDescription(const_cast<LPOLESTR>(oleChars(d.c_str())));
    create->SetSource(const_cast<LPOLESTR>(oleChars(s.c_str())));
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.as(info)))
        SetErrorInfo(0, info.get());
    return status;
}

struct ErrorText {
    std::u16string description;
    std::u16string source;
};

// Takes the thread's error information (the slot is empty afterwards); nothing when there was none.
inline std::optional<ErrorText> takeErrorInfo()
{
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info)
        return std::nullopt;
    BStr description, source;
    info->GetDescription(description.put());
    info->GetSource(source.put());
    return ErrorText{std::u16string(description.view()), std::u16string(source.view())};
}

} // namespace comrt
