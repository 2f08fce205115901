// comrt-wine-host: serves the classes of a Windows COM server in a Wine prefix
// to the client that started it, over the runtime's local-server channel
// (docs/local-servers.md). It holds nothing of any interface: it marshals from
// the descriptions the client sends, and calls the DLL's slots with the Windows
// x64 calling convention through libffi.
//
//   comrt-wine-host                    serve the channel handed over on $COMRT_BOOTSTRAP_FD
//   comrt-wine-host --query CLSID...   say which DLL the prefix registers for each class
//
// This is the Unix half; Win32.cpp is the other (Bridge.h joins them).
#include "Bridge.h"

#include <comrt/guid.h>
#include <remote/Wire.h>

#include "TrustedPath.h"
#include <pintext/Utf.h>

#include <fcntl.h>
#include <ffi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace comrt::remote;

namespace {

int g_lastWords = -1;

struct IidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

constexpr size_t kMaxDescriptions = 64;
constexpr size_t kMaxMethods = 4096;

// An interface as the client described it: the kinds of each slot's arguments.
struct Described {
    uint32_t slotCount = 0;
    std::map<uint32_t, COMRT_METHOD> bySlot;
};

// An object of the DLL's lent to the client: its identity, the parts asked for, the references the client holds.
struct Lent {
    void* identity = nullptr;
    std::map<GUID, void*, IidLess> parts;
    uint32_t remoteRefs = 0;
};

class Server {
public:
    explicit Server(int socket) : m_socket(socket) {}

    void serve()
    {
        sendHello();
        while (auto body = receive()) {
            const auto type = static_cast<FrameType>((*body)[0]);
            Reader r = readerAfter(*body, 1);
            if (!m_greeted) {
                if (!hello(type, r))
                    return;
                continue;
            }
            switch (type) {
            case FrameType::Describe: describe(r); break;
            case FrameType::Create: create(r); break;
            case FrameType::Query: query(r); break;
            case FrameType::Call: call(r); break;
            case FrameType::Release: release(r); break;
            default: return; // the client speaks no other
            }
            if (m_broken)
                return;
        }
    }

    ~Server()
    {
        for (auto& [id, lent] : m_lent)
            drop(lent);
    }

private:
    void sendHello()
    {
        Writer w(FrameType::Hello);
        w.u32(kMagic);
        w.u16(kVersion);
        w.u32(static_cast<uint32_t>(::getpid()));
        send(w);
    }

    bool hello(FrameType type, Reader& r)
    {
        const uint32_t magic = r.u32();
        const uint16_t version = r.u16();
        r.u32();
        m_greeted = type == FrameType::Hello && magic == kMagic && version == kVersion && r.ok() && r.atEnd();
        return m_greeted;
    }

    void send(Writer& w)
    {
        const auto frame = w.finish();
        for (size_t sent = 0; sent < frame.size();) {
            const ssize_t n = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_broken = true;
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    std::optional<std::vector<uint8_t>> receive()
    {
        auto readAll = [&](uint8_t* into, size_t count) {
            for (size_t got = 0; got < count;) {
                const ssize_t n = ::recv(m_socket, into + got, count - got, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                got += static_cast<size_t>(n);
            }
            return true;
        };
        uint8_t prefix[4];
        if (!readAll(prefix, 4))
            return std::nullopt;
        const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t{prefix[3]} << 24;
        if (length == 0 || length > kMaxFrame)
            return std::nullopt;
        std::vector<uint8_t> body(length);
        if (!readAll(body.data(), length))
            return std::nullopt;
        return body;
    }

    void describe(Reader& r)
    {
        const auto d = readDescription(r);
        if (!d || !r.atEnd() || m_described.count(d->iid) || m_described.size() >= kMaxDescriptions ||
            m_methods + d->methods.size() > kMaxMethods) {
            m_broken = true;
            return;
        }
        m_methods += d->methods.size();
        Described& described = m_described[d->iid];
        described.slotCount = d->slotCount;
        for (const COMRT_METHOD& m : d->methods)
            described.bySlot[m.slot] = m;
    }

    // The part of `lent` for `iid`, asked for once; null when refused.
    void* partOf(Lent& lent, const GUID& iid)
    {
        if (const auto it = lent.parts.find(iid); it != lent.parts.end())
            return it->second;
        void* part = nullptr;
        if (win_query(lent.identity, &iid, &part) < 0 || !part)
            return nullptr;
        return lent.parts[iid] = part;
    }

    void drop(Lent& lent)
    {
        for (auto& [iid, part] : lent.parts)
            win_release(part);
        win_release(lent.identity);
    }

    // Lends `object` (of `iid`) to the client; false when it offers no identity.
    bool writeRef(Writer& w, void* object, const GUID& iid)
    {
        if (!object) {
            w.u8(static_cast<uint8_t>(RefKind::Null));
            return true;
        }
        void* identity = nullptr;
        if (win_query(object, &IID_IUnknown, &identity) < 0 || !identity)
            return false;
        uint64_t id = 0;
        for (auto& [known, lent] : m_lent)
            if (lent.identity == identity)
                id = known;
        if (id) {
            win_release(identity);
        } else {
            id = m_nextId++;
            m_lent[id].identity = identity;
        }
        Lent& lent = m_lent[id];
        if (!lent.parts.count(iid)) {
            win_add_ref(object);
            lent.parts[iid] = object;
        }
        ++lent.remoteRefs;
        w.u8(static_cast<uint8_t>(RefKind::Mine));
        w.u64(id);
        w.guid(iid);
        w.u16(0); // says nothing of other interfaces: the client asks
        return true;
    }

    // A reference from the client to an object of ours. An object of the
    // client's own cannot be called from the prefix: the call is refused.
    void* readRef(Reader& r, const GUID& expected)
    {
        const auto kind = static_cast<RefKind>(r.u8());
        if (!r.ok() || kind == RefKind::Null)
            return nullptr;
        if (kind == RefKind::Mine) {
            m_foreign = true;
            r.fail();
            return nullptr;
        }
        const uint64_t id = r.u64();
        const GUID iid = r.guid();
        const auto it = m_lent.find(id);
        void* part =
            kind == RefKind::Yours && iid == expected && it != m_lent.end() ? partOf(it->second, iid) : nullptr;
        if (!part)
            r.fail();
        return part;
    }

    void writeErrorInfo(Writer& w, int32_t hr)
    {
        void* description = nullptr;
        void* source = nullptr;
        GUID guid{};
        if (hr >= 0 || !win_take_error_info(&description, &source, &guid)) {
            w.u8(0);
            return;
        }
        w.u8(1);
        for (void* text : {description, source}) {
            w.text(static_cast<const OLECHAR*>(text), win_string_length(text), text != nullptr);
            win_free_string(text);
        }
        w.guid(guid);
    }

    void refuse(uint32_t callId, int32_t hr, bool call)
    {
        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr);
        if (call)
            w.u8(0);
        w.u8(0);
        send(w);
    }

    void create(Reader& r)
    {
        const uint32_t callId = r.u32();
        const GUID clsid = r.guid();
        const GUID iid = r.guid();
        if (!r.ok() || !r.atEnd()) {
            m_broken = true;
            return;
        }
        if (const Refused refused = refusedLibrary(clsid); refused.status != 0) {
            Writer w(FrameType::Reply);
            w.u32(callId);
            w.i32(refused.status);
            w.u8(static_cast<uint8_t>(RefKind::Null));
            w.u8(1);
            w.text(pintext::fromUtf8(refused.why)); // paths are UTF-8 on both sides
            w.text(u"comrt-wine-host");
            w.guid(GUID{});
            send(w);
            return;
        }
        win_clear_error_info();
        void* object = nullptr;
        int32_t hr = win_create(&clsid, &iid, &object);
        if (hr >= 0 && !object)
            hr = static_cast<int32_t>(0x8000FFFF); // E_UNEXPECTED
        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr);
        if (hr >= 0 && !writeRef(w, object, iid)) {
            win_release(object);
            return refuse(callId, static_cast<int32_t>(0x80004002), false); // E_NOINTERFACE
        }
        if (object)
            win_release(object); // the lent part holds its own reference
        if (hr < 0)
            w.u8(static_cast<uint8_t>(RefKind::Null));
        writeErrorInfo(w, hr);
        send(w);
    }

    void query(Reader& r)
    {
        const uint32_t callId = r.u32();
        const uint64_t id = r.u64();
        const GUID iid = r.guid();
        if (!r.ok() || !r.atEnd()) {
            m_broken = true;
            return;
        }
        int32_t hr = static_cast<int32_t>(0x80010108); // RPC_E_DISCONNECTED
        if (const auto it = m_lent.find(id); it != m_lent.end())
            hr = partOf(it->second, iid) ? 0 : static_cast<int32_t>(0x80004002);
        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr);
        send(w);
    }

    void release(Reader& r)
    {
        const uint64_t id = r.u64();
        const uint32_t count = r.u32();
        const auto it = m_lent.find(id);
        if (!r.ok() || !r.atEnd() || it == m_lent.end()) {
            m_broken = true;
            return;
        }
        it->second.remoteRefs -= std::min(count, it->second.remoteRefs);
        if (it->second.remoteRefs > 0)
            return;
        Lent gone = std::move(it->second);
        m_lent.erase(it);
        drop(gone);
    }

    // An argument as it is held for the call.
    struct Held {
        int32_t i32 = 0;
        int64_t i64 = 0;
        void* string = nullptr; // an OLE automation string of the prefix's
        std::u16string chars;
        const OLECHAR* charsPointer = nullptr;
        void* object = nullptr; // a borrowed part, or for in-out one the callee may replace (referenced)
        void* pointer = nullptr;
    };

    void call(Reader& r)
    {
        const uint32_t callId = r.u32();
        const uint64_t id = r.u64();
        const GUID iid = r.guid();
        const uint16_t slot = r.u16();
        if (!r.ok()) {
            m_broken = true;
            return;
        }
        const auto lent = m_lent.find(id);
        if (lent == m_lent.end())
            return refuse(callId, static_cast<int32_t>(0x80010108), true);
        const auto described = m_described.find(iid);
        const COMRT_METHOD* method = nullptr;
        if (described != m_described.end())
            if (const auto m = described->second.bySlot.find(slot); m != described->second.bySlot.end())
                method = &m->second;
        if (!method)
            return refuse(callId, static_cast<int32_t>(0x80004001), true); // E_NOTIMPL
        void* self = partOf(lent->second, iid);
        if (!self)
            return refuse(callId, static_cast<int32_t>(0x80004002), true);

        Held held[COMRT_MAX_ARGS];
        void* values[1 + COMRT_MAX_ARGS];
        ffi_type* types[1 + COMRT_MAX_ARGS];
        values[0] = &self;
        types[0] = &ffi_type_pointer;
        for (uint32_t i = 0; i < method->argCount; ++i) {
            Held& h = held[i];
            types[1 + i] = &ffi_type_pointer;
            switch (method->args[i].kind) {
            case COMRT_ARG_INT32: h.i32 = r.i32(), values[1 + i] = &h.i32, types[1 + i] = &ffi_type_sint32; break;
            case COMRT_ARG_INT64: h.i64 = r.i64(), values[1 + i] = &h.i64, types[1 + i] = &ffi_type_sint64; break;
            case COMRT_ARG_BSTR: {
                const auto text = r.text();
                h.string = text ? win_string(reinterpret_cast<const uint16_t*>(text->data()),
                                             static_cast<uint32_t>(text->size()))
                                : nullptr;
                values[1 + i] = &h.string;
                break;
            }
            case COMRT_ARG_STRING: {
                const auto text = r.text();
                h.chars = text.value_or(u"");
                h.charsPointer = text ? h.chars.c_str() : nullptr;
                values[1 + i] = &h.charsPointer;
                break;
            }
            case COMRT_ARG_INTERFACE: h.object = readRef(r, method->args[i].iid), values[1 + i] = &h.object; break;
            case COMRT_ARG_OUT_INT32:
                h.pointer = r.flag() ? &h.i32 : nullptr, h.i32 = r.i32(), values[1 + i] = &h.pointer;
                break;
            case COMRT_ARG_OUT_INT64:
                h.pointer = r.flag() ? &h.i64 : nullptr, h.i64 = r.i64(), values[1 + i] = &h.pointer;
                break;
            case COMRT_ARG_OUT_BSTR: h.pointer = r.flag() ? &h.string : nullptr, values[1 + i] = &h.pointer; break;
            case COMRT_ARG_INOUT_INTERFACE:
                if (r.flag()) {
                    // The callee may release what it finds: it gets a reference of its own.
                    h.object = readRef(r, method->args[i].iid);
                    if (h.object)
                        win_add_ref(h.object);
                    h.pointer = &h.object;
                }
                values[1 + i] = &h.pointer;
                break;
            }
        }
        auto cleanUp = [&] {
            for (uint32_t i = 0; i < method->argCount; ++i) {
                const uint32_t kind = method->args[i].kind;
                if (kind == COMRT_ARG_BSTR || kind == COMRT_ARG_OUT_BSTR)
                    win_free_string(held[i].string);
                if (kind == COMRT_ARG_INOUT_INTERFACE && held[i].object)
                    win_release(held[i].object);
            }
        };
        if (m_foreign) {
            m_foreign = false;
            cleanUp();
            return refuse(callId, static_cast<int32_t>(0x80004002), true); // E_NOINTERFACE
        }
        if (!r.ok() || !r.atEnd()) {
            cleanUp();
            m_broken = true;
            return;
        }
        ffi_cif cif;
        if (ffi_prep_cif(&cif, FFI_WIN64, 1 + method->argCount, &ffi_type_sint32, types) != FFI_OK) {
            cleanUp();
            return refuse(callId, static_cast<int32_t>(0x8000FFFF), true);
        }
        win_clear_error_info();
        ffi_arg result = 0;
        void* code = (*static_cast<void* const* const*>(self))[slot];
        ffi_call(&cif, FFI_FN(code), &result, values);
        const int32_t hr = static_cast<int32_t>(result);

        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr);
        w.u8(1);
        for (uint32_t i = 0; i < method->argCount; ++i) {
            Held& h = held[i];
            switch (method->args[i].kind) {
            case COMRT_ARG_OUT_INT32: w.u8(h.pointer != nullptr), w.i32(h.i32); break;
            case COMRT_ARG_OUT_INT64: w.u8(h.pointer != nullptr), w.i64(h.i64); break;
            case COMRT_ARG_OUT_BSTR:
                w.text(static_cast<const OLECHAR*>(h.string), h.string ? win_string_length(h.string) : 0,
                       h.string != nullptr);
                break;
            case COMRT_ARG_INOUT_INTERFACE:
                w.u8(h.pointer != nullptr);
                if (h.pointer && !writeRef(w, h.object, method->args[i].iid))
                    w.u8(static_cast<uint8_t>(RefKind::Null));
                break;
            default: break;
            }
        }
        writeErrorInfo(w, hr);
        send(w);
        cleanUp();
    }

    // A class's DLL that the trust rule refuses, with the status the runtime gives
    // a refused library (0: none). A DLL that passed is not asked again: Wine keeps
    // it loaded. A refused one is, so that a reinstalled connector is seen.
    struct Refused {
        int32_t status = 0;
        std::string why;
    };
    Refused refusedLibrary(const GUID& clsid)
    {
        if (m_trusted.count(clsid))
            return {};
        constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005); // E_ACCESSDENIED
        constexpr int32_t kDllNotFound = static_cast<int32_t>(0x800401F8);  // CO_E_DLLNOTFOUND
        char windows[1024], unix[4096];
        Refused refused;
        // A class the prefix does not serve is Wine's to refuse.
        if (win_class_library(&clsid, windows, sizeof windows, unix, sizeof unix)) {
            if (!unix[0]) {
                refused = {kAccessDenied, std::string(windows) + " refused: Wine gives it no Linux path to check"};
            } else if (const auto opened = comrt::registry::openTrusted(unix, comrt::registry::Want::File); !opened) {
                refused = {opened.refusal == comrt::registry::Refusal::Missing ? kDllNotFound : kAccessDenied,
                           std::string(windows) + " refused: " + opened.problem};
            }
        }
        if (refused.status == 0)
            m_trusted.insert(clsid);
        return refused;
    }

    int m_socket;
    bool m_greeted = false;
    bool m_foreign = false;
    std::set<GUID, IidLess> m_trusted;
    bool m_broken = false;
    uint64_t m_nextId = 1;
    std::map<uint64_t, Lent> m_lent;
    std::map<GUID, Described, IidLess> m_described;
    size_t m_methods = 0;
};

// The channel, handed over on the bootstrap socket by the client that started this host.
int receiveChannel(int bootstrap)
{
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    // Close-on-exec at once: the processes Wine starts must not inherit it.
    while ((n = ::recvmsg(bootstrap, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

bool fromOurClient(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == ::getppid() &&
           peer.uid == ::geteuid();
}

// Which DLL serves each class, with its Unix path and whether the trust rule lets it be used.
int query(int count, char** ids)
{
    if (win_start() != 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        const auto clsid = comrt::parseGuid(ids[i]);
        char windows[1024], unix[4096];
        if (!clsid) {
            std::printf("%s\t-\tnot a class id in braced form\n", ids[i]);
        } else if (!win_class_library(&*clsid, windows, sizeof windows, unix, sizeof unix)) {
            std::printf("%s\t-\tnot registered in this prefix\n", ids[i]);
        } else {
            std::printf("%s\t%s\t%s\n", ids[i], windows, unix);
        }
    }
    std::fflush(stdout);
    win_stop();
    return 0;
}

} // namespace

extern "C" void unix_last_words(const char* text)
{
    if (g_lastWords >= 0) [[maybe_unused]]
        ssize_t n = ::send(g_lastWords, text, std::strlen(text), MSG_NOSIGNAL);
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--query") == 0)
        return query(argc - 2, argv + 2);
    const char* given = std::getenv("COMRT_BOOTSTRAP_FD");
    if (!given) {
        std::fprintf(stderr, "comrt-wine-host: started by the component runtime, not by hand (see --query)\n");
        return 2;
    }
    g_lastWords = std::atoi(given);
    ::fcntl(g_lastWords, F_SETFD, FD_CLOEXEC);
    ::unsetenv("COMRT_BOOTSTRAP_FD");
    const int channel = receiveChannel(g_lastWords);
    if (channel < 0 || !fromOurClient(channel)) {
        unix_last_words("was refused a channel it cannot trust");
        return 1;
    }
    if (win_start() != 0) {
        unix_last_words("could not join an apartment");
        return 1;
    }
    {
        Server server(channel);
        server.serve();
    }
    ::close(channel);
    win_stop();
    return 0;
}
