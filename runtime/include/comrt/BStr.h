// The caller's owner of a BSTR: frees it once, moves but never copies, and
// converts to other text only when asked. A null BSTR reads as empty.
#pragma once

#include <comrt/com.h>

#include <string>
#include <string_view>
#include <utility>

namespace comrt {

// A BSTR's text, for reading; empty for a null one.
inline std::u16string_view view(BSTR text)
{
    return text ? std::u16string_view(utf16(text), SysStringLen(text)) : std::u16string_view();
}

class BStr {
public:
    BStr() = default;
    // A copy of `text`; null (read as empty) when memory ran out.
    explicit BStr(std::u16string_view text)
        : m_text(SysAllocStringLen(oleChars(text.data()), static_cast<UINT>(text.size())))
    {
    }
    ~BStr() { SysFreeString(m_text); }

    BStr(BStr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
    BStr& operator=(BStr&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_text, nullptr));
        return *this;
    }
    BStr(const BStr&) = delete;
    BStr& operator=(const BStr&) = delete;

    // Takes over a string the caller already owns.
    static BStr attach(BSTR text)
    {
        BStr s;
        s.m_text = text;
        return s;
    }
    [[nodiscard]] BSTR detach() { return std::exchange(m_text, nullptr); }

    // For an out-argument: frees what is held, then lets the callee write.
    BSTR* put()
    {
        reset();
        return &m_text;
    }
    void reset(BSTR text = nullptr) { SysFreeString(std::exchange(m_text, text)); }

    BSTR get() const { return m_text; }
    UINT length() const { return SysStringLen(m_text); }
    bool empty() const { return length() == 0; }
    std::u16string_view view() const { return comrt::view(m_text); }

private:
    BSTR m_text = nullptr;
};

// Hands a copy of `text` to a caller's BSTR out-argument, which the caller frees.
inline HRESULT copyToBstr(std::u16string_view text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(oleChars(text.data()), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace comrt
