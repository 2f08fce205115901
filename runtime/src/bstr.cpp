// BSTR layout: a 32-bit byte length, then the UTF-16 units, then a 16-bit NUL.
// The prefix is fixed at 32 bits (not size_t) because that is the layout every
// component relies on when it reads the length in front of the pointer.
#include <comrt/com.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using Prefix = uint32_t;

BSTR allocate(LPCOLESTR text, UINT length) noexcept
{
    constexpr uint64_t limit = std::numeric_limits<Prefix>::max();
    const uint64_t bytes = uint64_t{length} * sizeof(OLECHAR);
    if (bytes > limit - sizeof(Prefix) - sizeof(OLECHAR))
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(Prefix) + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    const Prefix prefix = static_cast<Prefix>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    auto* units = reinterpret_cast<OLECHAR*>(block + sizeof(Prefix));
    if (text)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = u'\0';
    return units;
}

unsigned char* blockOf(BSTR text) { return reinterpret_cast<unsigned char*>(text) - sizeof(Prefix); }

} // namespace

extern "C" {

BSTR SysAllocString(LPCOLESTR text) noexcept
{
    if (!text)
        return nullptr;
    UINT length = 0;
    while (text[length])
        ++length;
    return allocate(text, length);
}

BSTR SysAllocStringLen(LPCOLESTR text, UINT length) noexcept { return allocate(text, length); }

void SysFreeString(BSTR text) noexcept
{
    if (text)
        std::free(blockOf(text));
}

UINT SysStringByteLen(BSTR text) noexcept
{
    if (!text)
        return 0;
    Prefix prefix;
    std::memcpy(&prefix, blockOf(text), sizeof prefix);
    return prefix;
}

UINT SysStringLen(BSTR text) noexcept { return SysStringByteLen(text) / sizeof(OLECHAR); }

} // extern "C"
