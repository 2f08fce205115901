/*
 * Serves one client over a framed channel: greets it, then answers each request in turn until the
 * client leaves, a frame breaks the protocol or the server behind a call ends. Descriptions from
 * the client say how each slot's arguments are laid out, and a call can be made only through a
 * slot described before it. Objects go out as numeric ids in a table that owns their COM
 * references, and later queries, calls and releases name those ids. A flag for a broken channel is
 * shared by the handlers: they set it and return, and the main loop stops on it.
 */
#include "Server.h"

#include "Bridge.h"
#include "SlotCall.h"

#include <remote/Wire.h>

#include <pintext/Utf.h>

#include <algorithm>
#include <utility>
#include <vector>

using namespace comrt::remote;

namespace winehost {

namespace {

// Both caps bound what a client can make this side store: one description too many, or one that
// takes the method total past its cap, ends the channel.
constexpr size_t kMaxDescriptions = 64;
constexpr size_t kMaxMethods = 4096;

constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);  // E_NOINTERFACE
constexpr int32_t kNotImpl = static_cast<int32_t>(0x80004001);      // E_NOTIMPL
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);   // E_UNEXPECTED
constexpr int32_t kDisconnected = static_cast<int32_t>(0x80010108); // RPC_E_DISCONNECTED

// IUnknown. COM gives one object the same pointer for it whichever interface is asked, so writeRef
// can use that pointer as the object's identity.
const GUID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID kDispatchIid = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// An argument as it is held for the call.
struct Server::Held {
    int32_t i32 = 0;
    int64_t i64 = 0;
    void* string = nullptr; // an OLE automation string of the Windows side's
    std::u16string chars;
    const OLECHAR* charsPointer = nullptr;
    void* object = nullptr; // a borrowed part, or for in-out one the callee may replace (referenced)
    // What an out argument passes: the address of a field above, or null where the client passed
    // null. It is also what the reply's flag is made from.
    void* pointer = nullptr;
};

// Lets go of whatever the client still held when the channel ended.
Server::~Server()
{
    for (auto& [id, lent] : m_lent)
        drop(lent);
}

void Server::serve(const std::vector<GUID>& ready)
{
    Writer greeting(FrameType::Hello);
    greeting.u32(kMagic);
    greeting.u16(kVersion);
    greeting.u32(m_peer.processId());
    send(greeting);
    // Started ahead of its first use: the class is loaded meanwhile; what fails
    // here fails again, and is answered, when the class is asked for.
    for (const GUID& clsid : ready) {
        std::string why;
        // Without an interface and an object this only loads the class. Status and reason are
        // dropped, and error information is cleared so that it can't turn up in a later reply.
        m_peer.create(clsid, nullptr, nullptr, why);
        win_clear_error_info();
    }
    std::vector<uint8_t> body;
    while (!m_broken && receive(body)) {
        // There is a first byte to read, since receive refuses a frame of length 0.
        const uint8_t type = body[0];
        Reader r = readerAfter(body, 1);
        if (!m_greeted) {
            if (!hello(type, r))
                return;
            continue;
        }
        switch (static_cast<FrameType>(type)) {
        case FrameType::Describe: describe(r); break;
        case FrameType::Create: create(r); break;
        case FrameType::Query: query(r); break;
        case FrameType::Call: call(r); break;
        case FrameType::Release: release(r); break;
        default: return; // the client speaks no other
        }
    }
}

bool Server::hello(uint8_t type, Reader& r)
{
    const uint32_t magic = r.u32();
    const uint16_t version = r.u16();
    // Read only to step over it: the client's value in the place where this side's greeting has
    // its process id.
    r.u32();
    m_greeted = static_cast<FrameType>(type) == FrameType::Hello && magic == kMagic && version == kVersion && r.ok() &&
                r.atEnd();
    return m_greeted;
}

void Server::send(Writer& w)
{
    const auto frame = w.finish();
    // An empty frame means the writer could not finish it. It counts like a failed send, as the
    // client would otherwise wait for a reply that never comes.
    if (frame.empty() || !m_peer.send(frame.data(), frame.size()))
        m_broken = true;
}

bool Server::receive(std::vector<uint8_t>& body)
{
    uint8_t prefix[4];
    if (!m_peer.receive(prefix, 4))
        return false;
    // Little-endian: bytes 05 01 00 00 give 5 + 256 = 261. The top byte is widened to unsigned
    // first, since as an int a value from 0x80 up would be shifted into the sign bit.
    const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t{prefix[3]} << 24;
    if (length == 0 || length > kMaxFrame)
        return false;
    body.resize(length);
    return m_peer.receive(body.data(), length);
}

void Server::describe(Reader& r)
{
    const auto d = readDescription(r);
    // An interface may be described once only; a second description would change slots already in
    // use. The total is checked before anything is stored: with 4000 methods held, 96 more fit and
    // 97 break the channel.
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

// Returns a borrowed pointer: the lent entry keeps the one reference until drop. A refusal is not
// remembered, so the object is asked again next time.
void* Server::partOf(Lent& lent, const GUID& iid)
{
    if (const auto it = lent.parts.find(iid); it != lent.parts.end())
        return it->second;
    void* part = nullptr;
    if (win_query(lent.identity, &iid, &part) < 0 || !part)
        return nullptr;
    return lent.parts[iid] = part;
}

void Server::drop(Lent& lent)
{
    for (auto& [iid, part] : lent.parts)
        win_release(part);
    win_release(lent.identity);
}

// Lends the object to the client, and takes references of its own, so the caller still owns the
// one it came with. On failure nothing has been written, which lets the caller write something
// else in its place.
bool Server::writeRef(Writer& w, void* object, const GUID& iid)
{
    if (!object) {
        w.u8(static_cast<uint8_t>(RefKind::Null));
        return true;
    }
    void* identity = nullptr;
    if (win_query(object, &kUnknownIid, &identity) < 0 || !identity)
        return false;
    // Ids start at 1, so 0 can stand for an object not lent yet.
    uint64_t id = 0;
    for (auto& [known, lent] : m_lent)
        if (lent.identity == identity)
            id = known;
    if (id) {
        // The entry already holds a reference to this identity; the query's extra one goes back.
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
    // One count for each time the reference is sent: an object returned twice has 2, and stays
    // lent until the client has given back both.
    ++lent.remoteRefs;
    w.u8(static_cast<uint8_t>(RefKind::Mine));
    w.u64(id);
    w.guid(iid);
    // What else it offers among the interfaces the client described, so that
    // the client's queries for them need no round trip. Not for a local server's
    // objects: each question would be a round trip to it, also for what the client never asks.
    std::vector<std::pair<GUID, bool>> offers;
    if (m_offers) {
        if (!same(iid, kDispatchIid))
            offers.emplace_back(kDispatchIid, partOf(lent, kDispatchIid) != nullptr);
        for (const auto& [known, described] : m_described)
            if (!same(known, iid))
                offers.emplace_back(known, partOf(lent, known) != nullptr);
    }
    writeOffers(w, offers);
    return true;
}

// A reference from the client to an object of ours. An object of the client's
// own cannot be called from the Windows side: the call is refused.
void* Server::readRef(Reader& r, const GUID& expected)
{
    const auto kind = static_cast<RefKind>(r.u8());
    if (!r.ok() || kind == RefKind::Null)
        return nullptr;
    if (kind == RefKind::Mine) {
        // Marks this failure as a refusal before failing the reader, so that call can tell it from
        // a malformed frame and keep the channel open.
        m_foreign = true;
        r.fail();
        return nullptr;
    }
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    const auto it = m_lent.find(id);
    // The interface must be the one the method's description names, or the callee would get a
    // pointer with another table of methods.
    void* part =
        kind == RefKind::Yours && same(iid, expected) && it != m_lent.end() ? partOf(it->second, iid) : nullptr;
    if (!part)
        r.fail();
    return part;
}

void Server::writeErrorInfo(Writer& w, int32_t hr)
{
    void* description = nullptr;
    void* source = nullptr;
    GUID guid{};
    // Error information is taken only for a failed status; after a success the client is told
    // there is none.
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

// Answers without a result. A call's reply has one byte more, 0 for a call that was not made,
// where call writes 1; the last 0 says that no error information follows.
void Server::refuse(uint32_t callId, int32_t hr, bool call)
{
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    if (call)
        w.u8(0);
    w.u8(0);
    send(w);
}

void Server::create(Reader& r)
{
    const uint32_t callId = r.u32();
    const GUID clsid = r.guid();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd()) {
        m_broken = true;
        return;
    }
    win_clear_error_info();
    void* object = nullptr;
    std::string why;
    int32_t hr = m_peer.create(clsid, &iid, &object, why);
    // One object from another process turns offers off for the rest of the connection, for all
    // objects lent afterwards.
    if (object && !m_peer.inProcess(clsid))
        m_offers = false;
    // A reason given by the host replaces the class's own error information. The client gets no
    // object then, so a status of success is turned into a failure.
    if (!why.empty()) {
        if (object)
            win_release(object);
        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr < 0 ? hr : kUnexpected);
        w.u8(static_cast<uint8_t>(RefKind::Null));
        w.u8(1);
        w.text(pintext::fromUtf8(why)); // paths are UTF-8 on both sides
        w.text(u"comrt-wine-host");
        w.guid(GUID{});
        send(w);
        return;
    }
    // A success must come with a reference, so one without an object is reported as a failure.
    if (hr >= 0 && !object)
        hr = kUnexpected;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    if (hr >= 0 && !writeRef(w, object, iid)) {
        win_release(object);
        // The reply begun above is dropped unsent, and a fresh one carries the refusal.
        return refuse(callId, kNoInterface, false);
    }
    if (object)
        win_release(object); // the lent part holds its own reference
    if (hr < 0)
        w.u8(static_cast<uint8_t>(RefKind::Null));
    writeErrorInfo(w, hr);
    send(w);
}

void Server::query(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd()) {
        m_broken = true;
        return;
    }
    int32_t hr = kDisconnected;
    // A part found here is kept for later calls, but the client's count does not change: only
    // writeRef raises it.
    if (const auto it = m_lent.find(id); it != m_lent.end())
        hr = partOf(it->second, iid) ? 0 : kNoInterface;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    send(w);
}

void Server::release(Reader& r)
{
    const uint64_t id = r.u64();
    const uint32_t count = r.u32();
    const auto it = m_lent.find(id);
    if (!r.ok() || !r.atEnd() || it == m_lent.end()) {
        m_broken = true;
        return;
    }
    // Capped so that the unsigned count can't wrap: giving back 5 of 2 leaves 0 and ends the loan.
    it->second.remoteRefs -= std::min(count, it->second.remoteRefs);
    if (it->second.remoteRefs > 0)
        return;
    // The entry leaves the table before its pointers are released, so no id leads to an object
    // that is going away.
    Lent gone = std::move(it->second);
    m_lent.erase(it);
    drop(gone);
}

// Turns the frame into machine words, calls the slot, then writes the out values in argument
// order. An unknown object, slot or interface is refused and the channel goes on; a malformed
// frame ends it. Refusing early may leave arguments unread, which does no harm as each frame has a
// body of its own.
void Server::call(Reader& r)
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
        return refuse(callId, kDisconnected, true);
    const auto described = m_described.find(iid);
    const COMRT_METHOD* method = nullptr;
    if (described != m_described.end())
        if (const auto m = described->second.bySlot.find(slot); m != described->second.bySlot.end())
            method = &m->second;
    if (!method)
        return refuse(callId, kNotImpl, true);
    // The slot number counts within this interface's table, so the call needs the pointer for
    // exactly this interface.
    void* self = partOf(lent->second, iid);
    if (!self)
        return refuse(callId, kNoInterface, true);

    // The words hold addresses into this array, so it must stay in place until the out values are
    // written.
    Held held[COMRT_MAX_ARGS];
    Word words[kMaxWords];
    size_t used = 0;
    auto word = [&](const void* p) { words[used++] = reinterpret_cast<Word>(p); };
    for (uint32_t i = 0; i < method->argCount; ++i) {
        Held& h = held[i];
        switch (method->args[i].kind) {
        // Goes through unsigned so that the upper half of a 64-bit word is zero: -1 becomes
        // 0x00000000FFFFFFFF.
        case COMRT_ARG_INT32: h.i32 = r.i32(), words[used++] = static_cast<Word>(static_cast<uint32_t>(h.i32)); break;
        case COMRT_ARG_INT64: h.i64 = r.i64(), used = putInt64(words, used, h.i64); break;
        case COMRT_ARG_BSTR: {
            const auto text = r.text();
            h.string =
                text ? win_string(reinterpret_cast<const uint16_t*>(text->data()), static_cast<uint32_t>(text->size()))
                     : nullptr;
            word(h.string);
            break;
        }
        case COMRT_ARG_STRING: {
            const auto text = r.text();
            // The copy in `chars` keeps the text alive during the call. An absent text is passed
            // as null, an empty one as a pointer to an empty string.
            h.chars = text.value_or(u"");
            h.charsPointer = text ? comrt::oleChars(h.chars.c_str()) : nullptr;
            word(h.charsPointer);
            break;
        }
        case COMRT_ARG_INTERFACE: h.object = readRef(r, method->args[i].iid), word(h.object); break;
        // The value follows the flag even for a null pointer and must be read either way, or the
        // next argument would start at the wrong byte.
        case COMRT_ARG_OUT_INT32: h.pointer = r.flag() ? &h.i32 : nullptr, h.i32 = r.i32(), word(h.pointer); break;
        case COMRT_ARG_OUT_INT64: h.pointer = r.flag() ? &h.i64 : nullptr, h.i64 = r.i64(), word(h.pointer); break;
        case COMRT_ARG_OUT_BSTR: h.pointer = r.flag() ? &h.string : nullptr, word(h.pointer); break;
        case COMRT_ARG_INOUT_INTERFACE:
            if (r.flag()) {
                // The callee may release what it finds: it gets a reference of its own.
                h.object = readRef(r, method->args[i].iid);
                if (h.object)
                    win_add_ref(h.object);
                h.pointer = &h.object;
            }
            word(h.pointer);
            break;
        default: r.fail(); break;
        }
    }
    // Frees what the call holds, including a string or object the callee put in place of the
    // first. A plain interface argument is left alone: it is borrowed from the lent table.
    auto cleanUp = [&] {
        for (uint32_t i = 0; i < method->argCount; ++i) {
            const uint32_t kind = method->args[i].kind;
            if (kind == COMRT_ARG_BSTR || kind == COMRT_ARG_OUT_BSTR)
                win_free_string(held[i].string);
            if (kind == COMRT_ARG_INOUT_INTERFACE && held[i].object)
                win_release(held[i].object);
        }
    };
    // Must come before the reader's check: readRef failed the reader too, and the refusal would
    // end the channel.
    if (m_foreign) {
        m_foreign = false;
        cleanUp();
        return refuse(callId, kNoInterface, true);
    }
    if (!r.ok() || !r.atEnd()) {
        cleanUp();
        m_broken = true;
        return;
    }
    win_clear_error_info();
    // A COM object begins with a pointer to its table of methods, and the slot is the index there;
    // 0 to 2 are IUnknown's own.
    void* code = (*static_cast<void* const* const*>(self))[slot];
    const int32_t hr = callSlot(code, self, words, used);
    if (hr < 0 && m_peer.serverEnded(hr)) {
        m_broken = true; // the call is not answered: its server is gone
        return;
    }

    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    w.u8(1);
    // Out values are sent for a failed status too; the client gets what the callee left in them.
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
            // When the object can't be lent, writeRef has written nothing, and a null reference
            // fills the place the client will read.
            if (h.pointer && !writeRef(w, h.object, method->args[i].iid))
                w.u8(static_cast<uint8_t>(RefKind::Null));
            break;
        default: break;
        }
    }
    writeErrorInfo(w, hr);
    send(w);
    // Comes last: the strings are read, and the in-out objects lent, from what this frees.
    cleanUp();
}

} // namespace winehost
