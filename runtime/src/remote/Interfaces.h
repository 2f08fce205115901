// The interfaces this process can marshal: what their methods take, the
// call interface (libffi) to call a real object's slot with arguments read off
// the wire, and the vtable whose slots turn a proxy's calls into messages.
#pragma once

#include <comrt/com.h>

#include <ffi.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace comrt::remote {

struct IidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct MethodInfo {
    COMRT_METHOD desc{};
    ffi_cif cif{};
    std::array<ffi_type*, 1 + COMRT_MAX_ARGS> types{};
};

struct InterfaceInfo {
    IID iid{};
    uint32_t slotCount = 0;
    std::vector<COMRT_METHOD> methods;
    std::vector<std::unique_ptr<MethodInfo>> infos;
    std::vector<const MethodInfo*> bySlot; // null where a slot has no method
    std::vector<void*> vtable;             // what a proxy of this interface points to
    std::vector<ffi_closure*> closures;

    ~InterfaceInfo();
};

// The interface this process declared as `iid` (or a built-in one); null when it declared none.
// What a peer describes never lands here: a channel keeps that for itself.
const InterfaceInfo* findInterface(REFIID iid);

// Every interface described in this process, the built-in ones left out.
std::vector<const InterfaceInfo*> allInterfaces();

// Adds a declaration of this process; S_FALSE when the interface is known already.
HRESULT registerInterface(REFIID iid, uint32_t slotCount, std::span<const COMRT_METHOD> methods);

// What marshals an interface as described; null when libffi cannot make it.
std::unique_ptr<InterfaceInfo> buildInterface(REFIID iid, uint32_t slotCount, std::span<const COMRT_METHOD> methods);

// Names an interface and its slots' methods for messages (CoNameInterface).
void nameInterface(REFIID iid, const char* name, std::span<const char* const> methodNames);
// "NorbexInterface.Exchange" where the process named them, else "slot 8 of {...}".
std::string callName(REFIID iid, uint32_t slot);
// "NorbexInterface" where the process named it, else its id.
std::string interfaceName(REFIID iid);

// Whether a description says exactly what `info` says: the same slots, kinds and interface ids.
bool sameDescription(const InterfaceInfo& info, uint32_t slotCount, std::span<const COMRT_METHOD> methods);

} // namespace comrt::remote
