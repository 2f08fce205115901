// The Norbex.xml loader on arbitrary files.
#include <ResultCodes.h>
#include <Settings.h>

#include <cstdlib>

// Parses the input bytes as settings text and aborts, which the fuzzer reports as a crash, when an
// accepted or a refused result breaks its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The name passed here must stay the same as the prefix tested below.
    const auto result = standin::parseSettings(std::string(reinterpret_cast<const char*>(data), size), "fuzz.xml");
    if (result.code == standin::Ok) {
        // Accepted settings must be complete: a time-out of 0 aborts, 1 passes.
        if (result.settings.host.empty() || result.settings.port == 0 || result.settings.readTimeoutMs < 1 ||
            result.settings.connectTimeoutMs < 1)
            std::abort();
    } else if (result.description.rfind("fuzz.xml", 0) != 0) {
        std::abort(); // every failure names the file
    }
    return 0;
}
