// The integer text rule against its own properties.
#include <StrToIntDef.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    constexpr int32_t kA = 0x5A5A5A5A;
    constexpr int32_t kB = -0x3C3C3C3C;
    const int32_t a = StrToIntDef(text, kA);
    const int32_t b = StrToIntDef(text, kB);
    const bool valid = a == b;
    // Invalid text gives the default, whichever it is.
    if (!valid && (a != kA || b != kB))
        std::abort();
    if (valid) {
        // The value's canonical decimal text is valid and means the same value.
        const std::string canonical = std::to_string(a);
        if (StrToIntDef(canonical, kA) != a || StrToIntDef(canonical, kB) != a)
            std::abort();
        // Leading blanks never change a valid value; a trailing one always invalidates it.
        if (StrToIntDef(" " + text, kA) != a || StrToIntDef(text + " ", kA) != kA)
            std::abort();
    }
    // Canonical decimal text round-trips exactly.
    if (valid && !text.empty() && text == std::to_string(a) && std::to_string(StrToIntDef(text, kA)) != text)
        std::abort();
    return 0;
}
