// One connection between a client and a local server (a host): frames over a
// private socket, calls waiting for their replies while the peer's own calls
// are served, the objects each side lends the other, and the peer's death.
// A channel belongs to the thread that made it, as an apartment does.
#pragma once

#include "Interfaces.h"
#include "UniqueFd.h"
#include "Wire.h"

#include <comrt/ComPtr.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>

namespace comrt::remote {

class Proxy;
struct InterfaceProxy;

class Channel : public std::enable_shared_from_this<Channel> {
public:
    // `server`: the process at the other end when this side started it (0 on the server's side);
    // `name` says what it is in messages.
    Channel(registry::UniqueFd socket, pid_t server, std::string name);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The client's side.
    bool awaitHello(int timeoutMs, std::string& why);
    HRESULT create(REFCLSID clsid, REFIID iid, void** out);
    HRESULT query(Proxy& proxy, const InterfaceInfo& info);
    HRESULT invoke(const InterfaceProxy& self, const MethodInfo& method, void** args);
    void proxyGone(Proxy& proxy);

    // The server's side: answers until the client goes away.
    void serve(DllGetClassObjectFn fallback);
    bool sayHello();

    // Ends the channel: the peer sees it closed, a server started by us is waited for.
    void close();
    bool dead() const { return m_dead; }
    // Whether the server is still there, found out without waiting: one that
    // died while nobody called it is seen dead here, not by the next call.
    bool stillThere();
    bool onItsThread() const { return std::this_thread::get_id() == m_thread; }
    const std::string& name() const { return m_name; }
    pid_t server() const { return m_server; }
    // How the server this side started ended, once it has.
    const std::string& ending() const { return m_ending; }

private:
    struct Lent {
        comrt::ComPtr<IUnknown> identity;
        std::map<IID, comrt::ComPtr<IUnknown>, IidLess> parts;
        std::set<IID, IidLess> lacks; // asked and refused
        uint32_t remoteRefs = 0;
    };

    bool send(std::vector<uint8_t> frame);
    std::optional<std::vector<uint8_t>> receive();
    // Waits for the reply to `callId`, serving the peer's calls meanwhile;
    // nothing when the channel broke (it is dead then).
    std::optional<std::vector<uint8_t>> awaitReply(uint32_t callId);
    // Sends `request` (call `callId`) and waits for its reply, as above.
    std::optional<std::vector<uint8_t>> ask(Writer& request, uint32_t callId);
    // Whether a reply was read to its end and nothing was wrong with it; if not, the channel breaks.
    bool readWhole(const Reader& r, const char* what);
    void handle(FrameType type, Reader& r);
    void broken(const char* why);

    void handleCreate(Reader& r);
    void handleQuery(Reader& r);
    void handleCall(Reader& r);
    void handleRelease(Reader& r);
    void handleDescribe(Reader& r);
    void reply(Writer& w);

    // Interface pointers on the wire. writeRef lends `p` (of interface `iid`)
    // unless it is the peer's own; readRef hands out an owned reference.
    bool writeRef(Writer& w, IUnknown* p, REFIID iid);
    IUnknown* readRef(Reader& r);
    void ensureDescribed(REFIID iid);
    // Tells the peer every interface this process can marshal, once, at the start.
    void describeAll();
    // The part of `lent` for `iid`, asked for once; null when it is not offered.
    IUnknown* partOf(Lent& lent, REFIID iid);
    static void writeErrorInfo(Writer& w, HRESULT hr);
    static void readErrorInfo(Reader& r);

    registry::UniqueFd m_socket;
    pid_t m_server;
    std::string m_name;
    std::thread::id m_thread;
    std::string m_ending;
    bool m_dead = false;
    uint32_t m_nextCall = 1;
    uint64_t m_nextLent = 1;
    std::map<uint64_t, Lent> m_lent;
    std::map<IUnknown*, uint64_t> m_lentIds;
    std::map<uint64_t, Proxy*> m_proxies;
    std::set<IID, IidLess> m_described;
    DllGetClassObjectFn m_fallback = nullptr;
};

} // namespace comrt::remote
