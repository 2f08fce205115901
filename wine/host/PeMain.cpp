// comrt-wine-server32: the 32-bit half of the Wine host, a Windows program
// (mingw-w64), since a 64-bit process cannot load a 32-bit DLL. The 64-bit
// host starts it with two handles: the runtime's channel, which it serves
// (Server.cpp) with the same protocol and the same COM code as the 64-bit
// host, and a line to that host, which checks each class by the trust rule
// before it is loaded here, and passes on what this process says as it ends.
//
//   comrt-wine-server32.exe CHANNEL SIDE [CLSID...]   (handle values, in decimal; the
//                                                     classes to get ready ahead of their use)
#include "Bridge.h"
#include "Server.h"

#include <comrt/guid.h>
#include <pintext/Utf.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HANDLE g_side = nullptr;

bool writeAll(HANDLE to, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t sent = 0; sent < size;) {
        DWORD n = 0;
        if (!WriteFile(to, bytes + sent, static_cast<DWORD>(size - sent), &n, nullptr) || n == 0)
            return false;
        sent += n;
    }
    return true;
}

bool readAll(HANDLE from, void* data, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t got = 0; got < size;) {
        DWORD n = 0;
        if (!ReadFile(from, bytes + got, static_cast<DWORD>(size - got), &n, nullptr) || n == 0)
            return false;
        got += n;
    }
    return true;
}

// Asks the 64-bit host about a class: "dll\tPATH", "com" or "refuse\tSTATUS\tWHY".
std::string ask(const GUID& clsid)
{
    const std::string question = "check\t" + comrt::toString(clsid) + "\n";
    if (!writeAll(g_side, question.data(), question.size()))
        return {};
    std::string answer;
    char c;
    while (readAll(g_side, &c, 1) && c != '\n')
        answer += c;
    return answer;
}

class PeHost final : public winehost::Peer {
public:
    explicit PeHost(HANDLE channel) : m_channel(channel) {}

    bool send(const uint8_t* data, size_t size) override { return writeAll(m_channel, data, size); }
    bool receive(uint8_t* data, size_t size) override { return readAll(m_channel, data, size); }
    uint32_t processId() override { return GetCurrentProcessId(); }

    int32_t create(const GUID& clsid, const GUID* iid, void** object, std::string& why) override
    {
        const std::string answer = ask(clsid);
        if (answer.rfind("dll\t", 0) == 0) {
            const std::u16string path = pintext::fromUtf8(answer.substr(4));
            char said[1024];
            const int32_t hr = win_create_from_dll(reinterpret_cast<const uint16_t*>(path.c_str()), &clsid, iid, object,
                                                   said, sizeof said);
            why = said;
            return hr;
        }
        if (answer == "com")
            return win_create(&clsid, iid, CLSCTX_INPROC_SERVER, object);
        if (answer.rfind("refuse\t", 0) == 0 && answer.size() > 16) {
            why = answer.substr(16);
            return static_cast<int32_t>(std::strtoul(answer.substr(7, 8).c_str(), nullptr, 16));
        }
        why = "its host did not answer";
        return static_cast<int32_t>(0x80080005); // CO_E_SERVER_EXEC_FAILURE
    }

    // Its DLLs are in this process: a fault ends it through the crash filter.
    bool serverEnded(int32_t) override { return false; }
    bool inProcess(const GUID&) override { return true; }

private:
    HANDLE m_channel;
};

} // namespace

extern "C" void unix_last_words(const char* text)
{
    const std::string line = std::string("words\t") + text + "\n";
    writeAll(g_side, line.data(), line.size());
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "comrt-wine-server32: started by the Wine host, not by hand\n");
        return 2;
    }
    const auto channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoul(argv[1], nullptr, 10)));
    g_side = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoul(argv[2], nullptr, 10)));
    if (win_start() != 0) {
        unix_last_words("could not join an apartment");
        return 1;
    }
    std::vector<GUID> ready;
    for (int i = 3; i < argc; ++i)
        if (const auto clsid = comrt::parseGuid(argv[i]))
            ready.push_back(*clsid);
    {
        PeHost host(channel);
        winehost::Server(host).serve(ready);
    }
    win_stop();
    return 0;
}
