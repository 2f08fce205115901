// The stand-in's component objects: the link and the packet.
#pragma once

#include <norbex/Contract.h>

#include <comrt/Object.h>

#include <atomic>
#include <string>

namespace standin {

// Objects and class factories alive, for DllCanUnloadNow.
extern std::atomic<long> g_liveObjects;

// What a local-server build is held by: each object and each LockServer(TRUE)
// holds the process, and the last release ends it. Unset in a library.
struct ServerHold {
    void (*hold)() = nullptr;
    void (*release)() = nullptr;
};
extern ServerHold g_serverHold;

struct PacketFields {
    int32_t operationCode = 0;
    std::u16string terminalId;
    int32_t status = 0;
    std::u16string textResponse;
    int32_t commandResult = 0;
    std::u16string receiptData;
};

// Private: lets the link read and fill packets of its own making.
struct IStandinPacket : IUnknown {
    using Base = IUnknown;
    static constexpr IID kIid = comrt::guid("{3B7D2A90-5C41-4E8F-9A62-1D0E7F3C5B84}");
    virtual PacketFields* STDMETHODCALLTYPE Fields() = 0;

protected:
    ~IStandinPacket() = default;
};

// A counted component object of this plugin.
template <class... I>
class Dispatch : public comrt::DispatchObject<I...> {
protected:
    Dispatch()
    {
        ++g_liveObjects;
        if (g_serverHold.hold)
            g_serverHold.hold();
    }
    ~Dispatch() override
    {
        --g_liveObjects;
        if (g_serverHold.release)
            g_serverHold.release();
    }
};

// Publishes `description` as the thread's error info and returns `status`.
HRESULT failWith(HRESULT status, const std::string& description);

// Runs `body`, turning an escaping exception into a failing status with error info:
// nothing may cross the interface.
template <class F>
HRESULT guarded(F body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failWith(E_OUTOFMEMORY, "out of memory");
    } catch (const std::exception& e) {
        return failWith(E_FAIL, e.what());
    } catch (...) {
        return failWith(E_FAIL, "unexpected failure");
    }
}

comrt::ComPtr<IUnknown> makeLink();
comrt::ComPtr<IUnknown> makePacket();

} // namespace standin
