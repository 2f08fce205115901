// The server's side of the runtime's local-server channel (docs/local-servers.md)
// for a Windows COM server: the objects it lends the client, the interfaces the
// client described, and calls made from those descriptions alone, with no
// contract code. Both Wine hosts run it: the 64-bit one in its Unix half, the
// 32-bit one as a Windows program; what differs between them (how bytes
// travel, how a class is made) is the Peer's.
#pragma once

#include <comrt/com.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace comrt::remote {
class Reader;
class Writer;
} // namespace comrt::remote

namespace winehost {

// What the server needs of the program it runs in.
class Peer {
public:
    // Sends or receives exactly `size` bytes of the channel; false once it broke.
    virtual bool send(const uint8_t* data, size_t size) = 0;
    virtual bool receive(uint8_t* data, size_t size) = 0;
    virtual uint32_t processId() = 0;
    // Makes an object of `clsid` as `iid`; without `object`, only gets the class
    // ready (its DLL loaded, its EXE started). A refusal of the host's own says
    // why (UTF-8) in `why`, which the client gets as error information; otherwise
    // the class's own error information goes with the status.
    virtual int32_t create(const GUID& clsid, const GUID* iid, void** object, std::string& why) = 0;
    // After a call failed with `status`: whether the failure was the end of the
    // server behind the object (a local server). The host has said so in its
    // last words then, and ends without answering the call.
    virtual bool serverEnded(int32_t status) = 0;
    // Whether objects of `clsid` live in this process: asking one for an
    // interface costs nothing then, while one of a local server's is asked across Wine's RPC.
    virtual bool inProcess(const GUID& clsid) = 0;

protected:
    ~Peer() = default;
};

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

class Server {
public:
    explicit Server(Peer& peer) : m_peer(peer) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Answers the client until it goes away, breaks the protocol, or the server behind a call ended.
    // `ready`: classes to get ready once the client was greeted, before its first request is read.
    void serve(const std::vector<GUID>& ready = {});

private:
    // An interface as the client described it: the kinds of each slot's arguments.
    struct Described {
        uint32_t slotCount = 0;
        std::map<uint32_t, COMRT_METHOD> bySlot;
    };
    // An object lent to the client: its identity, the parts asked for, the references the client holds.
    struct Lent {
        void* identity = nullptr;
        std::map<GUID, void*, GuidLess> parts;
        uint32_t remoteRefs = 0;
    };
    struct Held;

    bool hello(uint8_t type, comrt::remote::Reader& r);
    void send(comrt::remote::Writer& w);
    bool receive(std::vector<uint8_t>& body);
    void describe(comrt::remote::Reader& r);
    void create(comrt::remote::Reader& r);
    void query(comrt::remote::Reader& r);
    void release(comrt::remote::Reader& r);
    void call(comrt::remote::Reader& r);
    void refuse(uint32_t callId, int32_t hr, bool call);
    void* partOf(Lent& lent, const GUID& iid);
    void drop(Lent& lent);
    bool writeRef(comrt::remote::Writer& w, void* object, const GUID& iid);
    void* readRef(comrt::remote::Reader& r, const GUID& expected);
    void writeErrorInfo(comrt::remote::Writer& w, int32_t hr);

    Peer& m_peer;
    bool m_greeted = false;
    bool m_foreign = false;
    bool m_broken = false;
    bool m_offers = true; // lent objects come with what else they offer: none is a local server's
    uint64_t m_nextId = 1;
    std::map<uint64_t, Lent> m_lent;
    std::map<GUID, Described, GuidLess> m_described;
    size_t m_methods = 0;
};

} // namespace winehost
