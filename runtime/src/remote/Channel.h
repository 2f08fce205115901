// One connection between a client and a local server (a host): frames over a
// private socket, calls waiting for their replies while the peer's own calls
// are served, the objects each side lends the other, and the peer's death.
// A channel belongs to the thread that made it, as an apartment does.
//
// Nothing the peer sends is trusted before it is checked against what this
// side asked for: a reference must carry the interface id asked for, what the
// peer describes stays with this channel, and every wait for a server ends
// with the server's process or within a bound (docs/local-servers.md).
#pragma once

#include "Interfaces.h"
#include "UniqueFd.h"
#include "Wire.h"

#include <comrt/ComPtr.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>

struct IErrorInfo;

namespace comrt::remote {

class Proxy;
struct InterfaceProxy;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The bounds of the waits for a server.
constexpr auto kHelloBound = std::chrono::seconds(10);     // from its start to its whole hello
constexpr auto kWineHelloBound = std::chrono::seconds(90); // the same for a Wine host: a cold prefix boots first
constexpr auto kCreateBound = std::chrono::seconds(30);    // a creation's reply
constexpr auto kFrameBound = std::chrono::seconds(10);     // the rest of a message once it began
constexpr auto kStoppedBound = std::chrono::seconds(3);    // a stopped server counts as gone
constexpr int kMaxNesting = 64;                            // calls from the peer inside each other
constexpr size_t kMaxPeerInterfaces = 64;                  // descriptions a channel takes
constexpr size_t kMaxPeerMethods = 4096;                   // methods in them, all together

class Channel : public std::enable_shared_from_this<Channel> {
public:
    enum class Side { Client, Server };

    // `server`: the process at the other end when this side started it (0 when
    // it did not); `name` says what it is in messages.
    Channel(registry::UniqueFd socket, Side side, pid_t server, std::string name);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The client's side.
    bool awaitHello(Clock::duration bound, std::string& why);
    bool greeted() const { return m_greeted; }
    // How long the server's hello may take, once it was started.
    void setHelloBound(Clock::duration bound) { m_helloBound = bound; }
    Clock::duration helloBound() const { return m_helloBound; }
    // Whether a wait may look for the peer's message for a while before it blocks.
    void setSpin(bool spin) { m_spin = spin; }
    HRESULT create(REFCLSID clsid, REFIID iid, void** out);
    HRESULT query(Proxy& proxy, const InterfaceInfo& info);
    HRESULT invoke(const InterfaceProxy& self, const MethodInfo& method, void** args);
    HRESULT invokeOnce(const InterfaceProxy& self, const MethodInfo& method, void** args);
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
    // Whether that server ended by itself, before its hello and without last words: it never
    // reached the runtime's code (a Wine process that met its prefix's wineserver going away).
    bool endedUnheard() const { return m_endedByItself && !m_saidLastWords && !m_greeted && !m_cancelled; }
    // Where the server may say, as it ends, why (a Wine host names the exception that ended it).
    void setLastWords(registry::UniqueFd fd) { m_lastWords = std::move(fd); }
    // The line record the server writes into (made by makeLineRecord); -1 when it records nothing.
    void setLineRecord(registry::UniqueFd fd) { m_lineRecord = std::move(fd); }
    int lineRecord() const { return m_lineRecord.get(); }
    // Why the channel broke, when it broke for a reason of its own.
    const std::string& why() const { return m_why; }

    // How an interface is marshalled on this channel: this process's own
    // declaration; on a server's side, else what the client described.
    const InterfaceInfo* interfaceFor(REFIID iid) const;

private:
    struct Lent {
        comrt::ComPtr<IUnknown> identity;
        std::map<IID, comrt::ComPtr<IUnknown>, IidLess> parts;
        std::set<IID, IidLess> lacks; // asked and refused
        uint32_t remoteRefs = 0;
    };
    enum class Wait { Ready, TimedOut, Gone, Stopped, Cancelled };

    // Sends a whole frame; false when the channel broke (m_sentPart: after a part of it went).
    bool send(std::vector<uint8_t> frame);
    // Waits until the socket is ready for `events` (POLLIN, POLLOUT), the server's
    // process ends, it stays stopped past its bound, or `deadline` passes.
    Wait wait(short events, Deadline deadline);
    std::optional<std::vector<uint8_t>> receive(Deadline deadline = {});
    // Waits for the reply to `callId`, serving the peer's calls meanwhile;
    // nothing when the channel broke (it is dead then).
    std::optional<std::vector<uint8_t>> awaitReply(uint32_t callId, Deadline deadline);
    // Sends `request` (call `callId`) and waits for its reply, as above.
    std::optional<std::vector<uint8_t>> ask(Writer& request, uint32_t callId, Deadline deadline = {});
    // Whether a reply was read to its end and nothing was wrong with it; if not, the channel breaks.
    bool readWhole(const Reader& r, const char* what);
    void handle(FrameType type, Reader& r);
    void refuse(FrameType type, uint32_t callId, HRESULT hr);
    void broken(const std::string& why);
    // `status`, with error information that says how the server ended (or broke the protocol) during what.
    HRESULT failed(HRESULT status, const std::string& during);
    // The status of a call whose reply never came: cancelled by the message filter, or failed.
    HRESULT lost() const { return m_cancelled ? RPC_E_CALL_CANCELED : RPC_S_CALL_FAILED; }
    void endServer(int graceMs);

    void handleCreate(Reader& r);
    void handleQuery(Reader& r);
    void handleCall(Reader& r);
    void handleRelease(Reader& r);
    void handleDescribe(Reader& r);
    void reply(Writer& w);

    // Interface pointers on the wire. writeRef lends `p` (of interface `iid`)
    // unless it is the peer's own; readRef hands out an owned reference, and
    // only to an interface of `expected`: anything else is a protocol error.
    bool writeRef(Writer& w, IUnknown* p, REFIID iid);
    IUnknown* readRef(Reader& r, REFIID expected);
    void ensureDescribed(REFIID iid);
    // Tells the peer every interface this process can marshal, once, at the start.
    void describeAll();
    // The part of `lent` for `iid`, asked for once; null when it is not offered.
    IUnknown* partOf(Lent& lent, REFIID iid);
    static void writeErrorInfo(Writer& w, HRESULT hr);
    // The error information a reply carries, to be set once the whole reply checked out.
    static comrt::ComPtr<IErrorInfo> readErrorInfo(Reader& r);

    registry::UniqueFd m_socket;
    Side m_side;
    pid_t m_server;
    registry::UniqueFd m_serverFd; // a pidfd: the server's end is seen even while a child of it holds the socket
    registry::UniqueFd m_lastWords;
    registry::UniqueFd m_lineRecord;
    std::string m_name;
    std::thread::id m_thread;
    std::string m_ending;
    std::string m_why;
    bool m_dead = false;
    bool m_sentPart = false;  // the last send broke off after a part of its frame went
    bool m_cancelled = false; // the thread's message filter cancelled the call it broke in
    bool m_greeted = false;
    bool m_endedByItself = false;
    bool m_saidLastWords = false;
    bool m_spin = true;
    bool m_spinNext = true; // the last message came within the spin: look for the next one before blocking
    Clock::duration m_helloBound = kHelloBound;
    int m_nesting = 0;
    uint32_t m_nextCall = 1;
    uint64_t m_nextLent = 1;
    std::map<uint64_t, Lent> m_lent;
    std::map<IUnknown*, uint64_t> m_lentIds;
    std::map<uint64_t, Proxy*> m_proxies;
    std::set<IID, IidLess> m_described; // known to both sides
    // What the peer described, each once; built only on a server's side for
    // the interfaces this process does not declare itself.
    std::map<IID, std::unique_ptr<InterfaceInfo>, IidLess> m_peerInterfaces;
    size_t m_peerMethods = 0;
    DllGetClassObjectFn m_fallback = nullptr;
};

} // namespace comrt::remote
