/*
 * Turns descriptions of interfaces into what is needed to marshal them: a libffi call interface
 * per method and a vtable whose slots lead into the proxy code. A declaration is checked by
 * registerInterface, built by buildInterface and kept in one table for the process, where
 * findInterface and allInterfaces look it up. buildInterface itself touches no shared state, so a
 * channel can also use it for what its peer described. Names for messages live in a second table
 * and have no part in marshalling. One mutex guards both tables.
 */
#include "Interfaces.h"

#include "Proxy.h"
#include "Wire.h"

#include <map>
#include <mutex>

namespace comrt::remote {

namespace {

// Not recursive: code that holds it must not call findInterface, interfaceName or the other
// functions here that lock it.
std::mutex g_mutex;

struct Names {
    std::string interface;
    std::vector<std::string> methods; // by slot, empty where unnamed
};

// A static inside a function is made on first use, so names can be given even while other files'
// globals are still being constructed.
std::map<IID, Names, IidLess>& names()
{
    static std::map<IID, Names, IidLess> named;
    return named;
}

// The unique_ptr keeps each InterfaceInfo at a fixed address while the map grows; callers hold
// bare pointers to them after the lock is gone.
std::map<IID, std::unique_ptr<InterfaceInfo>, IidLess>& table()
{
    static std::map<IID, std::unique_ptr<InterfaceInfo>, IidLess> interfaces;
    return interfaces;
}

ffi_type* ffiTypeOf(uint32_t kind)
{
    switch (kind) {
    case COMRT_ARG_INT32: return &ffi_type_sint32;
    case COMRT_ARG_INT64: return &ffi_type_sint64;
    default: return &ffi_type_pointer;
    }
}

} // namespace

// Expects a checked description: at least 3 slots, each method's slot below slotCount, and no more
// than COMRT_MAX_ARGS arguments, since these are used as indexes. With 10 slots and one method at
// slot 8, slots 0 to 2 get the IUnknown functions, 8 gets a closure, and 3 to 7 and 9 stay
// proxyNotImplemented.
std::unique_ptr<InterfaceInfo> buildInterface(REFIID iid, uint32_t slotCount, std::span<const COMRT_METHOD> methods)
{
    auto info = std::make_unique<InterfaceInfo>();
    info->iid = iid;
    info->slotCount = slotCount;
    info->methods.assign(methods.begin(), methods.end());
    info->bySlot.assign(slotCount, nullptr);
    info->vtable.assign(slotCount, reinterpret_cast<void*>(&proxyNotImplemented));
    info->vtable[0] = reinterpret_cast<void*>(&proxyQueryInterface);
    info->vtable[1] = reinterpret_cast<void*>(&proxyAddRef);
    info->vtable[2] = reinterpret_cast<void*>(&proxyRelease);
    for (const COMRT_METHOD& m : info->methods) {
        // Allocated by itself because libffi keeps pointers to its cif and types, and the closure
        // to the whole of it: it must not move.
        auto method = std::make_unique<MethodInfo>();
        method->desc = m;
        method->types[0] = &ffi_type_pointer; // the interface pointer
        for (uint32_t i = 0; i < m.argCount; ++i)
            method->types[1 + i] = ffiTypeOf(m.args[i].kind);
        // The interface pointer counts as an argument, so a method that takes 2 is prepared with
        // 3. The result is a 32-bit HRESULT.
        if (ffi_prep_cif(&method->cif, FFI_DEFAULT_ABI, 1 + m.argCount, &ffi_type_sint32, method->types.data()) !=
            FFI_OK)
            return nullptr;
        void* code = nullptr;
        // libffi gives two addresses: `closure` to write to and to free, `code` to call. Only
        // `code` may go into the vtable.
        auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        if (!closure)
            return nullptr;
        // Recorded before it is prepared, so that the destructor frees it if the next step fails.
        info->closures.push_back(closure);
        if (ffi_prep_closure_loc(closure, &method->cif, &proxyCall, method.get(), code) != FFI_OK)
            return nullptr;
        info->vtable[m.slot] = code;
        info->bySlot[m.slot] = method.get();
        info->infos.push_back(std::move(method));
    }
    return info;
}

// Methods are matched by slot, so the order in which they are listed makes no difference.
bool sameDescription(const InterfaceInfo& info, uint32_t slotCount, std::span<const COMRT_METHOD> methods)
{
    if (info.slotCount != slotCount || info.methods.size() != methods.size())
        return false;
    for (const COMRT_METHOD& m : methods) {
        const MethodInfo* own = m.slot < info.bySlot.size() ? info.bySlot[m.slot] : nullptr;
        if (!own || own->desc.argCount != m.argCount)
            return false;
        for (uint32_t i = 0; i < m.argCount; ++i) {
            const COMRT_ARG& a = own->desc.args[i];
            const COMRT_ARG& b = m.args[i];
            // The interface id means something only for interface arguments; for other kinds it is
            // not compared.
            const bool withIid = a.kind == COMRT_ARG_INTERFACE || a.kind == COMRT_ARG_INOUT_INTERFACE;
            if (a.kind != b.kind || (withIid && a.iid != b.iid))
                return false;
        }
    }
    return true;
}

namespace {

// Call with g_mutex held. The counts are IUnknown's 3 slots, and those 3 plus IDispatch's own 4.
// With no methods given, IDispatch's slots 3 to 6 answer through proxyNotImplemented.
void addBuiltIns()
{
    // IUnknown and IDispatch need no description: nothing of theirs is marshalled but the identity.
    for (const auto& [iid, slots] : {std::pair{IUnknown::kIid, 3u}, std::pair{IDispatch::kIid, 7u}})
        if (!table().count(iid))
            table().emplace(iid, buildInterface(iid, slots, {}));
}

} // namespace

// The vtable points into these closures, so an InterfaceInfo must outlive the proxies that use its
// vtable.
InterfaceInfo::~InterfaceInfo()
{
    for (ffi_closure* c : closures)
        ffi_closure_free(c);
}

const InterfaceInfo* findInterface(REFIID iid)
{
    std::lock_guard lock(g_mutex);
    addBuiltIns();
    const auto it = table().find(iid);
    return it == table().end() ? nullptr : it->second.get();
}

// Returns a copy of the list so that the caller can go through it unlocked: describeAll calls
// findInterface for each entry, which takes the same mutex.
std::vector<const InterfaceInfo*> allInterfaces()
{
    std::lock_guard lock(g_mutex);
    std::vector<const InterfaceInfo*> all;
    for (const auto& [iid, info] : table())
        if (iid != IUnknown::kIid && iid != IDispatch::kIid)
            all.push_back(info.get());
    return all;
}

HRESULT registerInterface(REFIID iid, uint32_t slotCount, std::span<const COMRT_METHOD> methods)
{
    if (!validDescription(slotCount, methods))
        return E_INVALIDARG;
    std::lock_guard lock(g_mutex);
    addBuiltIns();
    // The first declaration stands; a later one for the same id is not compared with it.
    if (table().count(iid))
        return S_FALSE;
    auto info = buildInterface(iid, slotCount, methods);
    if (!info)
        return E_OUTOFMEMORY;
    table().emplace(iid, std::move(info));
    return S_OK;
}

void nameInterface(REFIID iid, const char* name, std::span<const char* const> methodNames)
{
    Names named{name ? name : "", {}};
    // A null name still takes its place as an empty string, so that positions go on matching
    // slots.
    for (const char* method : methodNames)
        named.methods.emplace_back(method ? method : "");
    std::lock_guard lock(g_mutex);
    names()[iid] = std::move(named);
}

std::string interfaceName(REFIID iid)
{
    std::lock_guard lock(g_mutex);
    const auto it = names().find(iid);
    return it != names().end() && !it->second.interface.empty() ? it->second.interface : toString(iid);
}

std::string callName(REFIID iid, uint32_t slot)
{
    std::lock_guard lock(g_mutex);
    const auto it = names().find(iid);
    if (it != names().end() && slot < it->second.methods.size() && !it->second.methods[slot].empty())
        return it->second.interface + "." + it->second.methods[slot];
    // Repeats the lookup of interfaceName instead of calling it, which would lock the mutex a
    // second time.
    const std::string of = it != names().end() && !it->second.interface.empty() ? it->second.interface : toString(iid);
    return "slot " + std::to_string(slot) + " of " + of;
}

} // namespace comrt::remote
