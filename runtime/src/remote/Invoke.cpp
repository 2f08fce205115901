// A method call across the channel: the proxy's side writes the arguments as
// the method's description says and applies what comes back; the server's
// side rebuilds the arguments, calls the real object's slot through libffi,
// and sends back the out-arguments and the error information.
#include "../escaped.h"
#include "Channel.h"
#include "LineRecordFile.h"
#include "Proxy.h"

#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <optional>
#include <string>

namespace comrt::remote {

namespace {

// An argument as the server's side holds it for the call.
struct Held {
    int32_t i32 = 0;
    int64_t i64 = 0;
    BSTR bstr = nullptr;
    std::u16string string;
    const OLECHAR* chars = nullptr;
    IUnknown* object = nullptr; // owned
    void* pointer = nullptr;    // what the callee receives for an out-argument
};

} // namespace

namespace {

// An out-argument as the reply carries it, applied only once the whole reply checked out.
struct Returned {
    bool present = false;
    int32_t i32 = 0;
    int64_t i64 = 0;
    std::optional<std::u16string> text;
    comrt::ComPtr<IUnknown> object;
};

// What escaped a method: "A C++ exception escaped the call (std::runtime_error: why); ...".
std::string escapedException()
{
    return "A C++ exception escaped the call (" + detail::currentException() +
           "); a method must catch it and return a failure";
}

} // namespace

HRESULT Channel::invoke(const InterfaceProxy& self, const MethodInfo& method, void** args)
{
    if (!m_lineRecord || !self.owner->followed || !onItsThread())
        return invokeOnce(self, method, args);
    // The calls go into the line record beside what the connector did during them.
    const COMRT_METHOD& m = method.desc;
    const std::string name = callName(self.info->iid, m.slot);
    noteLine(m_lineRecord.get(), COMRT_LINE_CALL_BEGAN, 0, 0, name);
    const HRESULT hr = invokeOnce(self, method, args);
    int64_t result = 0;
    uint16_t flags = 0;
    if (SUCCEEDED(hr) && m.argCount > 0 && m.args[m.argCount - 1].kind == COMRT_ARG_OUT_INT32)
        if (const int32_t* p = *static_cast<int32_t**>(args[m.argCount - 1])) {
            result = *p;
            flags = COMRT_LINE_FLAG_RESULT;
        }
    noteLine(m_lineRecord.get(), COMRT_LINE_CALL_ENDED, hr, result, name, flags);
    return hr;
}

HRESULT Channel::invokeOnce(const InterfaceProxy& self, const MethodInfo& method, void** args)
{
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    const COMRT_METHOD& m = method.desc;
    // A string the caller receives is null unless a whole reply brings one.
    for (uint32_t i = 0; i < m.argCount; ++i)
        if (m.args[i].kind == COMRT_ARG_OUT_BSTR)
            if (BSTR* p = *static_cast<BSTR**>(args[i]))
                *p = nullptr;
    // A server that died while idle is gone before the call is made.
    if (!stillThere())
        return RPC_S_SERVER_UNAVAILABLE;
    ensureDescribed(self.info->iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Call);
    w.u32(callId);
    w.u64(self.owner->remoteId);
    w.guid(self.info->iid);
    w.u16(static_cast<uint16_t>(m.slot));
    for (uint32_t i = 0; i < m.argCount; ++i) {
        void* arg = args[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_INT32: w.i32(*static_cast<int32_t*>(arg)); break;
        case COMRT_ARG_INT64: w.i64(*static_cast<int64_t*>(arg)); break;
        case COMRT_ARG_BSTR: {
            const BSTR s = *static_cast<BSTR*>(arg);
            w.text(s, SysStringLen(s), s != nullptr);
            break;
        }
        case COMRT_ARG_STRING: {
            const OLECHAR* s = *static_cast<const OLECHAR**>(arg);
            w.text(s, s ? std::char_traits<char16_t>::length(s) : 0, s != nullptr);
            break;
        }
        case COMRT_ARG_INTERFACE:
            if (!writeRef(w, *static_cast<IUnknown**>(arg), m.args[i].iid))
                return E_NOINTERFACE;
            break;
        case COMRT_ARG_OUT_INT32: {
            // The value in front goes along, so that one the callee leaves unwritten stays as it was.
            const int32_t* p = *static_cast<int32_t**>(arg);
            w.u8(p != nullptr);
            w.i32(p ? *p : 0);
            break;
        }
        case COMRT_ARG_OUT_INT64: {
            const int64_t* p = *static_cast<int64_t**>(arg);
            w.u8(p != nullptr);
            w.i64(p ? *p : 0);
            break;
        }
        case COMRT_ARG_OUT_BSTR: w.u8(*static_cast<BSTR**>(arg) != nullptr); break;
        case COMRT_ARG_INOUT_INTERFACE: {
            IUnknown** pp = *static_cast<IUnknown***>(arg);
            w.u8(pp != nullptr);
            if (pp && !writeRef(w, *pp, m.args[i].iid))
                return E_NOINTERFACE;
            break;
        }
        }
    }
    // A request the server never read whole did not run; one it read may have.
    if (!send(w.finish()))
        return m_cancelled  ? failed(RPC_E_CALL_CANCELED, "the call of " + callName(self.info->iid, m.slot))
               : m_sentPart ? failed(RPC_S_CALL_FAILED_DNE, "the call of " + callName(self.info->iid, m.slot))
                            : RPC_S_SERVER_UNAVAILABLE;
    const auto body = awaitReply(callId, {});
    if (!body)
        return failed(lost(), "the call of " + callName(self.info->iid, m.slot));

    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    const bool ran = r.flag();
    Returned returned[COMRT_MAX_ARGS];
    for (uint32_t i = 0; ran && i < m.argCount && r.ok(); ++i) {
        Returned& out = returned[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_OUT_INT32: out.present = r.flag(), out.i32 = r.i32(); break;
        case COMRT_ARG_OUT_INT64: out.present = r.flag(), out.i64 = r.i64(); break;
        case COMRT_ARG_OUT_BSTR: out.text = r.text(); break;
        case COMRT_ARG_INOUT_INTERFACE:
            if ((out.present = r.flag()))
                out.object = comrt::ComPtr<IUnknown>::attach(readRef(r, m.args[i].iid));
            break;
        default: break;
        }
    }
    const auto info = readErrorInfo(r);
    if (!readWhole(r, "a call"))
        return failed(RPC_S_CALL_FAILED, "the call of " + callName(self.info->iid, m.slot));

    for (uint32_t i = 0; ran && i < m.argCount; ++i) {
        Returned& out = returned[i];
        void* arg = args[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_OUT_INT32:
            if (int32_t* p = *static_cast<int32_t**>(arg); p && out.present)
                *p = out.i32;
            break;
        case COMRT_ARG_OUT_INT64:
            if (int64_t* p = *static_cast<int64_t**>(arg); p && out.present)
                *p = out.i64;
            break;
        case COMRT_ARG_OUT_BSTR:
            if (BSTR* p = *static_cast<BSTR**>(arg); p && out.text)
                *p = SysAllocStringLen(out.text->data(), static_cast<UINT>(out.text->size()));
            break;
        case COMRT_ARG_INOUT_INTERFACE: {
            IUnknown** pp = *static_cast<IUnknown***>(arg);
            if (!out.present || !pp)
                break;
            // As in process: the callee releases what it replaces, the caller owns what it leaves.
            if (out.object.get() != *pp) {
                if (*pp)
                    (*pp)->Release();
                *pp = out.object.detach();
            }
            break;
        }
        default: break;
        }
    }
    if (info)
        SetErrorInfo(0, info.get());
    return hr;
}

void Channel::handleCall(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    const uint16_t slot = r.u16();
    if (!r.ok())
        return broken("made a call in a malformed message");
    auto refuse = [&](HRESULT hr) { Channel::refuse(FrameType::Call, callId, hr); };
    const auto lent = m_lent.find(id);
    if (lent == m_lent.end())
        return refuse(RPC_E_DISCONNECTED);
    const InterfaceInfo* info = interfaceFor(iid);
    const MethodInfo* method = info && slot < info->slotCount ? info->bySlot[slot] : nullptr;
    if (!method)
        return refuse(E_NOTIMPL);
    IUnknown* part = partOf(lent->second, iid);
    if (!part)
        return refuse(E_NOINTERFACE);
    // Held for the call: the table may change while it runs.
    comrt::ComPtr<IUnknown> target(part);

    const COMRT_METHOD& m = method->desc;
    Held held[COMRT_MAX_ARGS];
    void* values[1 + COMRT_MAX_ARGS];
    IUnknown* self = target.get();
    values[0] = &self;
    for (uint32_t i = 0; i < m.argCount; ++i) {
        Held& h = held[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_INT32: h.i32 = r.i32(), values[1 + i] = &h.i32; break;
        case COMRT_ARG_INT64: h.i64 = r.i64(), values[1 + i] = &h.i64; break;
        case COMRT_ARG_BSTR: {
            const auto text = r.text();
            h.bstr = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
            values[1 + i] = &h.bstr;
            break;
        }
        case COMRT_ARG_STRING: {
            const auto text = r.text();
            h.string = text.value_or(u"");
            h.chars = text ? h.string.c_str() : nullptr;
            values[1 + i] = &h.chars;
            break;
        }
        case COMRT_ARG_INTERFACE: h.object = readRef(r, m.args[i].iid), values[1 + i] = &h.object; break;
        case COMRT_ARG_OUT_INT32:
            h.pointer = r.flag() ? &h.i32 : nullptr, h.i32 = r.i32();
            values[1 + i] = &h.pointer;
            break;
        case COMRT_ARG_OUT_INT64:
            h.pointer = r.flag() ? &h.i64 : nullptr, h.i64 = r.i64();
            values[1 + i] = &h.pointer;
            break;
        case COMRT_ARG_OUT_BSTR: h.pointer = r.flag() ? &h.bstr : nullptr, values[1 + i] = &h.pointer; break;
        case COMRT_ARG_INOUT_INTERFACE:
            h.pointer = nullptr;
            if (r.flag()) {
                h.object = readRef(r, m.args[i].iid);
                h.pointer = &h.object;
            }
            values[1 + i] = &h.pointer;
            break;
        }
    }
    auto cleanUp = [&] {
        for (uint32_t i = 0; i < m.argCount; ++i) {
            SysFreeString(held[i].bstr);
            if (held[i].object)
                held[i].object->Release();
        }
    };
    if (!r.ok() || !r.atEnd()) {
        cleanUp();
        return broken("made a call in a malformed message");
    }

    // What a failure publishes describes this call only.
    SetErrorInfo(0, nullptr);
    ffi_arg result = 0;
    void* code = (*reinterpret_cast<void* const* const*>(self))[slot];
    HRESULT hr;
    try {
        ffi_call(const_cast<ffi_cif*>(&method->cif), FFI_FN(code), &result, values);
        hr = static_cast<HRESULT>(static_cast<int32_t>(result));
    } catch (...) {
        // A method must not throw; as COM does, the server answers the call
        // with RPC_E_SERVERFAULT instead of ending, and says what escaped.
        hr = publishError(RPC_E_SERVERFAULT, pintext::fromUtf8(escapedException()), u"comrt");
    }

    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    w.u8(1); // it ran: the out-arguments follow
    for (uint32_t i = 0; i < m.argCount; ++i) {
        Held& h = held[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_OUT_INT32: w.u8(h.pointer != nullptr), w.i32(h.i32); break;
        case COMRT_ARG_OUT_INT64: w.u8(h.pointer != nullptr), w.i64(h.i64); break;
        case COMRT_ARG_OUT_BSTR: w.text(h.bstr, SysStringLen(h.bstr), h.bstr != nullptr); break;
        case COMRT_ARG_INOUT_INTERFACE:
            w.u8(h.pointer != nullptr);
            if (h.pointer && !writeRef(w, h.object, m.args[i].iid))
                w.u8(static_cast<uint8_t>(RefKind::Null)); // nothing the client could hold
            break;
        default: break;
        }
    }
    writeErrorInfo(w, hr);
    // The reply goes first: it may name objects whose release would reach the peer before it.
    reply(w);
    cleanUp();
}

} // namespace comrt::remote
