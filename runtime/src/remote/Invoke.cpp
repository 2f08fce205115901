// A method call across the channel: the proxy's side writes the arguments as
// the method's description says and applies what comes back; the server's
// side rebuilds the arguments, calls the real object's slot through libffi,
// and sends back the out-arguments and the error information.
#include "Channel.h"
#include "Proxy.h"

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

HRESULT Channel::invoke(const InterfaceProxy& self, const MethodInfo& method, void** args)
{
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (m_dead)
        return RPC_E_DISCONNECTED;
    const COMRT_METHOD& m = method.desc;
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
    const auto body = ask(w, callId);
    if (!body)
        return RPC_E_SERVER_DIED;

    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    for (uint32_t i = 0; i < m.argCount && r.ok(); ++i) {
        void* arg = args[i];
        switch (m.args[i].kind) {
        case COMRT_ARG_OUT_INT32: {
            const bool present = r.u8();
            const int32_t v = r.i32();
            if (present && *static_cast<int32_t**>(arg))
                **static_cast<int32_t**>(arg) = v;
            break;
        }
        case COMRT_ARG_OUT_INT64: {
            const bool present = r.u8();
            const int64_t v = r.i64();
            if (present && *static_cast<int64_t**>(arg))
                **static_cast<int64_t**>(arg) = v;
            break;
        }
        case COMRT_ARG_OUT_BSTR: {
            const auto text = r.text();
            if (BSTR* p = *static_cast<BSTR**>(arg); p && r.ok())
                *p = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
            break;
        }
        case COMRT_ARG_INOUT_INTERFACE: {
            IUnknown** pp = *static_cast<IUnknown***>(arg);
            if (!r.u8() || !pp)
                break;
            // As in process: the callee releases what it replaces, the caller owns what it leaves.
            IUnknown* left = readRef(r);
            if (left == *pp) {
                if (left)
                    left->Release();
            } else {
                if (*pp)
                    (*pp)->Release();
                *pp = left;
            }
            break;
        }
        default: break;
        }
    }
    readErrorInfo(r);
    return readWhole(r, "a call") ? hr : RPC_E_DISCONNECTED;
}

void Channel::handleCall(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    const uint16_t slot = r.u16();
    if (!r.ok())
        return broken("the peer made a call in a malformed message");
    auto refuse = [&](HRESULT hr) {
        Writer w(FrameType::Reply);
        w.u32(callId);
        w.i32(hr);
        w.u8(0);
        reply(w);
    };
    const auto lent = m_lent.find(id);
    if (lent == m_lent.end())
        return refuse(RPC_E_DISCONNECTED);
    const InterfaceInfo* info = findInterface(iid);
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
        case COMRT_ARG_INTERFACE: h.object = readRef(r), values[1 + i] = &h.object; break;
        case COMRT_ARG_OUT_INT32:
            h.pointer = r.u8() ? &h.i32 : nullptr, h.i32 = r.i32();
            values[1 + i] = &h.pointer;
            break;
        case COMRT_ARG_OUT_INT64:
            h.pointer = r.u8() ? &h.i64 : nullptr, h.i64 = r.i64();
            values[1 + i] = &h.pointer;
            break;
        case COMRT_ARG_OUT_BSTR: h.pointer = r.u8() ? &h.bstr : nullptr, values[1 + i] = &h.pointer; break;
        case COMRT_ARG_INOUT_INTERFACE:
            h.pointer = nullptr;
            if (r.u8()) {
                h.object = readRef(r);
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
        return broken("the peer made a call in a malformed message");
    }

    // What a failure publishes describes this call only.
    SetErrorInfo(0, nullptr);
    ffi_arg result = 0;
    void* code = (*reinterpret_cast<void* const* const*>(self))[slot];
    ffi_call(const_cast<ffi_cif*>(&method->cif), FFI_FN(code), &result, values);
    const HRESULT hr = static_cast<HRESULT>(static_cast<int32_t>(result));

    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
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
