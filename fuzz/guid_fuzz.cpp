// GUID parsing: accepted text formats back to itself (in upper case).
#include <comrt/guid.h>

#include <cctype>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto id = comrt::parseGuid(text);
    if (!id)
        return 0;
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (comrt::toString(*id) != upper || comrt::parseGuid(comrt::toString(*id)) != id)
        std::abort();
    return 0;
}
