/*
 * Calls the contract's operations at their fixed slots through invoke(), and judges from the bytes
 * written to the out-parameter whether the table is laid out as the tester expects. A result of
 * the wrong width goes to broken(), which reports it and throws TableBroken to end the group.
 * Objects come from create(), which works step by step in process, or through CoCreateInstance
 * once createInLocalServers() has been called. Strings that cross the boundary are labelled and
 * freed through the strings helpers.
 */
#include "Contract.h"

#include "../Protocol.h"
#include "FreedMemory.h"
#include "TrackedStrings.h"

#include <pintext/Utf.h>

#include <chrono>
#include <cstring>

namespace check {

namespace {

// Fills the 8-byte word behind an out-parameter before the call, so that an untouched word, a
// 4-byte write and an 8-byte write can be told apart. A value equal to the pattern reads as
// nothing written.
constexpr uint64_t kPattern = 0xA5A5A5A5A5A5A5A5ull;

[[noreturn]] void broken(const char* name, const std::string& what)
{
    findOnce("FAIL", kDispatchSlots, name, S_OK, what,
             "keep IDispatch's 4 slots (3 to 6) after IUnknown's 3, even unimplemented, and every operation in "
             "its place; count the table against the contract");
    throw TableBroken{what};
}

// An integer written properly leaves the upper half alone: 3 gives 0xA5A5A5A500000003, and the low
// half is the value. A changed upper half means that 8 bytes were written, as by a method that
// hands out a pointer. With nothing written, the value stays empty and the outcome still tells how
// the call went.
IntOut readInt(const char* name, uint64_t raw, Outcome outcome)
{
    IntOut out{std::nullopt, outcome};
    if (raw == kPattern)
        return out;
    if ((raw >> 32) != (kPattern >> 32)) {
        auto* text = reinterpret_cast<BSTR>(static_cast<uintptr_t>(raw));
        if (strings::stateOf(text) == strings::State::Live)
            broken(name, "answered with a string where it writes an integer: the table is shifted, so that "
                         "another method's slot is called here (are IDispatch's 4 slots, 3 to 6, in place?)");
        broken(name, "wrote 8 bytes where it writes a 4-byte integer: the table is shifted, so that another "
                     "method's slot is called here");
    }
    int32_t value;
    std::memcpy(&value, &raw, 4);
    out.value = value;
    return out;
}

} // namespace

IntOut callInt(const char* name, void* object, unsigned slot)
{
    uint64_t raw = kPattern;
    const Outcome outcome = invoke(name, object, slot, reinterpret_cast<int32_t*>(&raw));
    return readInt(name, raw, outcome);
}

// The reverse of readInt: a string pointer must replace all 8 bytes, so an intact upper half means
// that an integer was written. A null string counts as written. The caller has to free the text.
TextOut callText(const char* name, void* object, unsigned slot)
{
    uint64_t raw = kPattern;
    TextOut out;
    out.outcome = invoke(name, object, slot, reinterpret_cast<BSTR*>(&raw));
    if (raw == kPattern)
        return out;
    if ((raw >> 32) == (kPattern >> 32))
        broken(name, "wrote 4 bytes where it hands out a string: the table is shifted, so that another method's "
                     "slot is called here");
    out.written = true;
    out.text = reinterpret_cast<BSTR>(static_cast<uintptr_t>(raw));
    return out;
}

IntOut initResources(void* link) { return callInt("NorbexInterface.InitResources", link, kInitResources); }

// invoke() derives the called function's signature from the argument types, so the constants must
// be int64_t; plain literals would make the call with int parameters.
IntOut setChannel(void* link, int64_t port)
{
    uint64_t raw = kPattern;
    const Outcome outcome =
        invoke("NorbexInterface.SetChannelTerminalParam", link, kSetChannelTerminalParam, port, int64_t{115200},
               int64_t{8}, int64_t{0}, int64_t{1}, int64_t{0}, reinterpret_cast<int32_t*>(&raw));
    return readInt("NorbexInterface.SetChannelTerminalParam", raw, outcome);
}

IntOut exchange(void* link, void** request, void** response, int32_t timeout)
{
    uint64_t raw = kPattern;
    const Outcome outcome = invoke("NorbexInterface.Exchange", link, kExchange, request, response, timeout,
                                   reinterpret_cast<int32_t*>(&raw));
    return readInt("NorbexInterface.Exchange", raw, outcome);
}

Outcome freeResources(void* link) { return invoke("NorbexInterface.FreeResources", link, kFreeResources); }

std::string errorDescription(void* link)
{
    const char* name = "NorbexInterface.GetErrorDescription";
    const TextOut out = callText(name, link, kGetErrorDescription);
    // The text is copied before the string is freed below, and only read while it is still live.
    std::string text =
        out.written && out.text && strings::stateOf(out.text) == strings::State::Live ? utf8(out.text) : "";
    strings::label(out.text, std::string("the out-string of ") + name);
    strings::freeReceived(out.text, std::string("the out-string of ") + name, name);
    return text;
}

Outcome setOperationCode(void* packet, int32_t code)
{
    return invoke("ISAPacket.Set_OperationCode", packet, kSetOperationCode, code);
}

Outcome setTerminalId(void* packet, const std::u16string& id)
{
    const char* name = "ISAPacket.Set_TerminalID";
    BSTR text = SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
    strings::label(text, std::string("the in-string of ") + name);
    strings::callerOwns(text, true);
    const Outcome outcome = invoke(name, packet, kSetTerminalID, text);
    // The caller's string is the caller's to free, once the call is over.
    if (strings::stateOf(text) == strings::State::Live) {
        strings::callerOwns(text, false);
        strings::freeReceived(text, std::string("the in-string of ") + name, name);
    }
    return outcome;
}

// Calls slot 2, IUnknown's Release, and does nothing for null. Release returns a count and not an
// HRESULT, so S_OK and a time of 0 are reported.
void release(void* object, const char* name)
{
    if (!object)
        return;
    // Announced like any call: the connector's code runs here, and may free what it should not.
    call(name);
    reinterpret_cast<ULONG (*)(void*)>(vtableOf(object)[2])(object);
    done(name, S_OK, 0, '-');
}

// Calls slot 0, QueryInterface, without announcing it; create() wraps it in an Announced for that
// reason. A pointer returned carries a reference that the caller must release, and whatever was
// written on failure is dropped.
void* query(void* object, const IID& iid, HRESULT* hr)
{
    void* out = nullptr;
    const HRESULT status =
        reinterpret_cast<HRESULT (*)(void*, const IID*, void**)>(vtableOf(object)[0])(object, &iid, &out);
    if (hr)
        *hr = status;
    return SUCCEEDED(status) ? out : nullptr;
}

namespace {
// Chooses the path that create() takes for the whole process; createInLocalServers() changes it,
// and nothing here sets it back.
DWORD g_context = CLSCTX_INPROC_SERVER;
}

void registerContractMarshalling();

void createInLocalServers()
{
    registerContractMarshalling();
    g_context = CLSCTX_LOCAL_SERVER;
}

namespace {

// A call named for the crash handler and the checker; the name outlives the call.
struct Announced {
    std::string name;
    long long waitedBefore = cpuWaitMicros();
    std::chrono::steady_clock::time_point start;
    // The clock starts last, so announcing the call is not timed. There is no destructor to close
    // the step: end() must be called with the status.
    explicit Announced(std::string n) : name(std::move(n))
    {
        SetErrorInfo(0, nullptr);
        call(name.c_str());
        start = std::chrono::steady_clock::now();
    }
    void end(HRESULT status)
    {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        const ErrorInfoSeen seen = errorInfoAfter(status, name.c_str());
        done(name.c_str(), status, micros, seen.info, cpuWaitMicros() - waitedBefore, seen.description);
    }
};

// As the runtime makes an object in process, a step at a time, so that each is named: the
// library's DllGetClassObject, IClassFactory.CreateInstance (whose object is looked at before
// anything calls it), and the factory's Release.
void* createInProcess(const CLSID& clsid, const std::string& name, HRESULT& status)
{
    void* factory = nullptr;
    {
        Announced step(name + ": DllGetClassObject");
        status = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory);
        step.end(status);
    }
    if (FAILED(status) || !factory)
        return nullptr;
    void* unknown = nullptr;
    bool destroyed = false;
    {
        Announced step(name + ": IClassFactory.CreateInstance");
        freed::watch();
        status = reinterpret_cast<HRESULT (*)(void*, IUnknown*, const IID*, void**)>(vtableOf(factory)[3])(
            factory, nullptr, &IID_IUnknown, &unknown);
        // Asked while the watch is still on, and only after success, when unknown should hold an
        // object.
        destroyed = SUCCEEDED(status) && freed::wasFreed(unknown);
        step.end(status);
    }
    if (destroyed) {
        // Not called: whatever a call on it did would be the dead object's doing.
        findOnce("FAIL", kActivation, name + ": IClassFactory.CreateInstance", S_OK,
                 "handed out an object that was destroyed before it returned: its last reference went during "
                 "the call",
                 "QueryInterface must AddRef the interface it hands out; CreateInstance then releases its own "
                 "reference, and the object lives on with the caller's");
        // A null pointer keeps create() from querying or releasing the dead object, and the status
        // tells its caller why there is none.
        unknown = nullptr;
        status = kObjectDestroyed;
    }
    freed::release();
    // The factory is released whether or not it made an object; only a missing factory returns
    // earlier.
    release(factory, (name + ": IClassFactory.Release").c_str());
    return unknown;
}

} // namespace

// Returns the object as iid with one reference for the caller to release, or null. hr holds the
// status of the last step that set one. If a step reports success but hands out null, hr stays a
// success, so check the pointer as well.
void* create(const CLSID& clsid, const IID& iid, const char* name, HRESULT* hr)
{
    void* unknown = nullptr;
    HRESULT status = S_OK;
    if (g_context == CLSCTX_INPROC_SERVER) {
        unknown = createInProcess(clsid, name, status);
    } else {
        Announced step(std::string("create ") + name);
        status = CoCreateInstance(clsid, nullptr, g_context, IID_IUnknown, &unknown);
        step.end(status);
    }
    void* object = nullptr;
    if (SUCCEEDED(status) && unknown) {
        Announced step(std::string(name) + ".QueryInterface");
        object = query(unknown, iid, &status);
        step.end(status);
        // The interface from QueryInterface holds its own reference, so this one can go; if the
        // query failed, nothing is kept.
        release(unknown);
    }
    if (hr)
        *hr = status;
    return object;
}

// The length comes from the string's own prefix and not from a terminator, so embedded nulls
// survive, and the argument must be a real BSTR, not a literal.
std::string utf8(const OLECHAR* text)
{
    if (!text)
        return {};
    return pintext::toUtf8(std::u16string_view(text, SysStringLen(const_cast<BSTR>(text))));
}

} // namespace check
